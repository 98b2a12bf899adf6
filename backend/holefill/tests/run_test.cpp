// The run up to its input movies, on a small clip folder: the entry refusals, the run folder
// and its version, filled masks, frame selection, frame rate and the crop plan.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/holefill/cleanup_run_rules.h"
#include "backend/base/clip/clip_guard.h"
#include "backend/base/clip/ffmpeg_tools.h"
#include "backend/base/core/errors.h"
#include "backend/base/jobs/progress.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/base/clip/video_array_io.h"
#include "backend/base/core/json.h"
#include "backend/base/gpu/memory_budget.h"
#include "backend/base/mattes/void_mask_utils.h"
#include "backend/base/tests/cutfs/cut_fs.h"
#include "backend/base/tests/power_cut.h"
#include "backend/holefill/run_state.h"
#include "backend/holefill/tests/test_support.h"
#include "backend/promptbench/layer.h"
#include "backend/promptbench/session.h"
#include "backend/shotdirs/cleanup.h"

namespace run_test {

using namespace holefill_test_support;
using tsy::Json;
using tsy::testing::TempDir;
namespace pb = tsy::promptbench;
namespace sm = tsy::shotmemo;

// The run's state as it stood when the movies were done, copied out of the run.
struct Seen {
    std::int64_t version = 0;
    fs::path tmp_dir, masks_dir, source_masks_dir;
    std::optional<std::int64_t> steps, seed;
    bool dump_raw_levels = false;
    std::string pipeline_name;
    std::vector<std::int64_t> indices;
    std::int64_t fps = 0;
    std::string sample_size;
    std::optional<std::array<std::int64_t, 4>> crop_box;
    std::optional<std::int64_t> ph_pass2;
    std::int64_t ph_composite = 0;
    std::string token;
    fs::path pass1_dir;
    Json plate_key = nullptr, quadmask_key = nullptr;
};

class Run : public ServiceTest {
protected:
    TempDir tmp{"tsy-void-run"};
    sm::ClipEntry clip;
    std::shared_ptr<pb::Layer> layer = std::make_shared<pb::Layer>(1, "Red Car", "#ff0000");
    std::unique_ptr<pb::Promptbench> session;
    holefill_test_support::SessionValues session_values;
    std::vector<Seen> seen;

    static constexpr int kFrames = 8;

    Run() {
        clip.name = "shot010";
        clip.root_path = tmp.path().string();
        clip.start_frame = 1001;
        const fs::path frames = tmp / "frames";
        fs::create_directories(frames);
        for (int i = 0; i < kFrames; ++i)
            cv::imwrite((frames / ("shot010." + std::to_string(1001 + i) + ".png")).string(),
                        cv::Mat(36, 64, CV_8UC3, cv::Scalar(10 * i, 80, 160)));
        clip.input_asset = sm::ClipAsset(frames.string(), sm::ASSET_SEQUENCE);
        clip.input_asset->frame_count = kFrames;
        write_masks(1001, 1001 + kFrames - 1);
        pb::PromptbenchFields fields;
        fields.layers = {layer};
        session = std::make_unique<pb::Promptbench>(std::move(fields));
        service->passes = [this](hf::detail::VoidRunState& r) {
            seen.push_back(Seen{r.next_run_idx, r.tmp_dir, r.masks_dir, r.source_masks_dir, r.args.num_inference_steps,
                                r.args.seed, r.args.dump_raw_levels, r.ctx->pipeline_name,
                                r.selected_mask_frame_indices, r.fps, r.sample_size, r.crop_box, r.ph_pass2,
                                r.ph_composite, r._token, r.pass1_raw_dump_dir, r.plate_key, r.quadmask_key});
            return r.tmp_dir;
        };
    }

    fs::path mask_dir() const { return tmp / "alpha/Hard/layer_1"; }
    void write_masks(int first, int last) {
        fs::create_directories(mask_dir());
        for (int n = first; n <= last; ++n) {
            cv::Mat m(36, 64, CV_8UC1, cv::Scalar(0));
            cv::rectangle(m, cv::Rect(20, 10, 12, 12), cv::Scalar(255), cv::FILLED);
            cv::imwrite((mask_dir() / ("layer_1." + std::to_string(n) + ".png")).string(), m);
        }
    }

    hf::RunVoidCleanupOptions options() {
        return {.clip = &clip, .session = session_values.of(*session), .layer_id = 1, .prompt = "empty street",
                .crop_to_layer = false};
    }
    fs::path layer_dir() const { return tmp / "cleanup/Cleanup/layer_1"; }
    std::vector<std::string> run_folders() const {
        std::vector<std::string> out;
        std::error_code ec;
        if (!fs::is_directory(layer_dir(), ec)) return out;
        for (const auto& e : fs::directory_iterator(layer_dir()))
            if (e.is_directory() && e.path().filename().string()[0] == 'v') out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    template <class E>
    std::string refusal(const hf::RunVoidCleanupOptions& o) {
        try {
            service->run_void_cleanup(o);
        } catch (const E& e) {
            return e.what();
        }
        return "(accepted)";
    }
};

TEST_F(Run, EntryRefusalsLeaveNoRunFolderAndTheClipUnchanged) {
    struct Case {
        const char* name;
        std::function<void(hf::RunVoidCleanupOptions&)> setup;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"no input asset", [&](auto&) { clip.input_asset.reset(); }, "Clip 'shot010' has no input asset for VOID"},
        {"no session", [&](auto& o) { o.session = nullptr; }, "VOID needs a segmentation session for clip 'shot010'"},
        {"no layer", [&](auto& o) { o.layer_id = 9; }, "Layer 9 not found in session for clip 'shot010'"},
        {"a blank prompt", [&](auto& o) { o.prompt = "  "; },
         "VOID: the prompt is empty; describe what the cleaned area should show (for example \"empty street\")"},
        {"crop with a movie input",
         [&](auto& o) {
             clip.input_asset = sm::ClipAsset((tmp / "in.mov").string(), sm::ASSET_VIDEO);
             o.crop_to_layer = true;
         },
         "VOID crop requires an extracted frame sequence; extract frames first or disable Crop to layer ROI."},
        {"no mask folder", [&](auto&) { fs::remove_all(mask_dir()); }, "No Hard on layer 1 \u2014 run Track first"},
        {"no PNG in the mask folder",
         [&](auto&) {
             fs::remove_all(mask_dir());
             fs::create_directories(mask_dir() / "sub");
             tsy::testing::write_file(mask_dir() / "layer_1.1001.jpg", "x");
             tsy::testing::write_file(mask_dir() / "sub/layer_1.1001.png", "x");
         },
         "No mask PNGs in " + mask_dir().string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const sm::ClipEntry before = clip;
        auto o = options();
        c.setup(o);
        const sm::Shotmemo state = clip.state;
        EXPECT_EQ(refusal<tsy::RuzevuzidError>(o), c.text);
        EXPECT_FALSE(fs::exists(tmp / "cleanup"));
        EXPECT_EQ(clip.state, state);
        clip = before;
        write_masks(1001, 1001 + kFrames - 1);
    }
    EXPECT_TRUE(seen.empty());

    // Without a card the GPU refusal comes before the missing input.
    gpu->cuda = false;
    service = std::make_unique<Service>();  // the device is settled once per service
    service->set_client_factories(fakes.factories());
    clip.input_asset.reset();
    EXPECT_EQ(refusal<tsy::GPURequiredError>(options()),
              "VOID Cleanup needs a CUDA GPU, and this machine has none that Tessaly can use.");
    EXPECT_FALSE(fs::exists(tmp / "cleanup"));
}

TEST_F(Run, OnlyNoneIsReplacedAndTheRunReachesItsMoviesInItsFirstVersion) {
    auto o = options();
    o.seed = 0;
    o.num_inference_steps = 0;
    tsy::progress::ProgressContext ctx;
    o.ctx = &ctx;
    EXPECT_EQ(service->run_void_cleanup(o), layer_dir() / "v001");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].seed, 0);
    EXPECT_EQ(seen[0].steps, 0);
    EXPECT_TRUE(seen[0].dump_raw_levels);
    EXPECT_EQ(seen[0].pipeline_name, "VOID");
    EXPECT_EQ(seen[0].indices, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(seen[0].masks_dir, mask_dir());
    EXPECT_EQ(seen[0].token, "Red_Car");
    EXPECT_EQ(seen[0].pass1_dir, layer_dir() / "v001/frames");
    EXPECT_EQ(seen[0].ph_pass2, std::nullopt);
    EXPECT_EQ(seen[0].ph_composite, 4);
    EXPECT_TRUE(fs::is_directory(layer_dir() / "v001/input"));

    // Defaults, a named context kept, Pass 2's phases.
    ctx.pipeline_name = "Cleanup job";
    o = options();
    o.ctx = &ctx;
    o.enable_pass2 = true;
    service->run_void_cleanup(o);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].version, 2);
    EXPECT_EQ(seen[1].steps, 10);
    EXPECT_EQ(seen[1].seed, tsy::cleanup_run_rules::VOID_SEED_DEFAULT);
    EXPECT_EQ(seen[1].pipeline_name, "Cleanup job");
    EXPECT_EQ(seen[1].ph_pass2, 4);
    EXPECT_EQ(seen[1].ph_composite, 5);
}

TEST_F(Run, CoverageAndLengthFailuresTakeNoVersion) {
    fs::remove(mask_dir() / "layer_1.1004.png");
    EXPECT_EQ(refusal<tsy::RuzevuzidError>(options()),
              "Layer 1 has no mask on 1 of 8 frame(s) (first missing: frame 1004). Track the layer over the whole "
              "range, or turn on Fill missing masks.");
    write_masks(1004, 1004);
    clip.in_out_range = sm::InOutRange{2, 4};
    EXPECT_EQ(refusal<tsy::RuzevuzidError>(options()),
              "the In/Out range holds 3 frame(s); object removal needs at least 5. Widen the In/Out range.");
    EXPECT_FALSE(fs::exists(layer_dir()));
    EXPECT_EQ(tsy::shotdirs::next_cleanup_run(layer_dir()), 1);
}

TEST_F(Run, FilledMasksAreReadFromTheRunsInputFolder) {
    fs::remove(mask_dir() / "layer_1.1003.png");
    fs::remove(mask_dir() / "layer_1.1004.png");
    auto o = options();
    o.fill_missing_masks = true;
    service->run_void_cleanup(o);
    ASSERT_EQ(seen.size(), 1u);
    const fs::path filled = layer_dir() / "v001/input/masks";
    EXPECT_EQ(seen[0].masks_dir, filled);
    EXPECT_EQ(seen[0].source_masks_dir, mask_dir());
    EXPECT_EQ(seen[0].indices, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    // 1003 takes its nearer neighbour 1002, 1004 the tie's earlier one... 1005 is nearer.
    EXPECT_TRUE(fs::exists(filled / "layer_1.1003.png"));
    EXPECT_TRUE(fs::exists(filled / "layer_1.1004.png"));
}

TEST_F(Run, FillingWithoutAKnownRangeRemovesTheFolderAndTheNumberStaysTaken) {
    clip.input_asset->frame_count = 0;  // no expected range
    auto o = options();
    o.fill_missing_masks = true;
    EXPECT_EQ(refusal<tsy::RuzevuzidError>(o), "Cannot fill missing masks without a known frame range");
    EXPECT_TRUE(run_folders().empty());
    o.fill_missing_masks = false;
    EXPECT_EQ(service->run_void_cleanup(o), layer_dir() / "v002");
}

TEST_F(Run, AFailureAfterTheClaimRemovesTheRunFolder) {
    service->passes = nullptr;  // the fake engine delivers no frames: the run fails there
    EXPECT_THROW(service->run_void_cleanup(options()), tsy::RuzevuzidError);
    EXPECT_TRUE(run_folders().empty());
    EXPECT_EQ(tsy::shotdirs::next_cleanup_run(layer_dir()), 2);
}

TEST_F(Run, TwoRunsOfOneLayerStartedTogetherGetDifferentVersions) {
    std::mutex m;
    service->passes = [&](hf::detail::VoidRunState& r) {
        std::lock_guard lock(m);
        seen.push_back(Seen{r.next_run_idx, r.tmp_dir});
        // A finished run's record: a version folder without one is a dead run's, which the
        // next run sweeps.
        std::ofstream(r.tmp_dir / "params.json") << "{}";
        return r.tmp_dir;
    };
    // Two services over one project folder, as two workers would be.
    auto other = std::make_unique<Service>();
    other->set_client_factories(fakes.factories());
    other->passes = service->passes;
    std::thread a([&] { for (int i = 0; i < 4; ++i) service->run_void_cleanup(options()); });
    std::thread b([&] { for (int i = 0; i < 4; ++i) other->run_void_cleanup(options()); });
    a.join();
    b.join();
    std::set<std::int64_t> versions;
    for (const auto& s : seen) versions.insert(s.version);
    EXPECT_EQ(versions.size(), 8u);
    EXPECT_EQ(run_folders().size(), 8u);
}

TEST_F(Run, TheFrameRateIsTheCallersElseTheClipsRoundedHalfToEvenElse12) {
    struct Case {
        const char* name;
        std::optional<Json> metadata;
        std::optional<std::int64_t> fps;
        std::int64_t expected;
        const char* line;  // an info line, or with "!" first a warning
    };
    const Case cases[] = {
        {"29.97", Json{{"fps", 29.97}}, 0, 30, "VOID: auto-detected fps=30 from clip metadata"},
        {"23.976", Json{{"fps", 23.976}}, std::nullopt, 24, "VOID: auto-detected fps=24 from clip metadata"},
        {"12.5", Json{{"fps", 12.5}}, -3, 12, "VOID: auto-detected fps=12 from clip metadata"},
        {"no record", std::nullopt, 0, 12, "VOID: no clip fps metadata, falling back to fps=12"},
        {"fps zero", Json{{"fps", 0}}, 0, 12, "VOID: no clip fps metadata, falling back to fps=12"},
        {"unreadable fps", Json{{"fps", "fast"}}, 0, 12, "!VOID: fps auto-detect failed"},
        {"the caller's", Json{{"fps", 29.97}}, 25, 25, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        fs::remove(tmp.path() / std::string(tsy::ffmpeg_tools::VIDEO_METADATA_FILE));
        if (c.metadata) tsy::ffmpeg_tools::write_video_metadata(tmp.path(), *c.metadata);
        auto o = options();
        o.fps = c.fps;
        service->run_void_cleanup(o);
        EXPECT_EQ(seen.back().fps, c.expected);
        if (!c.line) continue;
        const bool warning = c.line[0] == '!';
        const auto got = lines(warning ? tsy::logging::Level::warning : tsy::logging::Level::info);
        const std::string want = warning ? c.line + 1 : c.line;
        EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const std::string& l) { return l.rfind(want, 0) == 0; }))
            << want;
    }
}

TEST_F(Run, TheCropPlanCutsToTheLayerAndAFailingPlanKeepsTheAskedSize) {
    layer->constraint_bbox = {0.25, 0.25, 0.75, 0.75};
    auto o = options();
    o.crop_to_layer = true;
    o.sample_size = "64x64";
    service->run_void_cleanup(o);
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_TRUE(seen[0].crop_box);
    EXPECT_EQ(seen[0].crop_box, (std::array<std::int64_t, 4>{16, 8, 32, 20}));  // the crop rule's grid
    const auto info = lines(tsy::logging::Level::info);
    EXPECT_TRUE(std::any_of(info.begin(), info.end(), [](const std::string& l) {
        return l.rfind("VOID: layer 1 crop (16, 8, 32, 20) input ", 0) == 0 &&
               l.find("(asked 64x64, constraint_bbox=(0.25, 0.25, 0.75, 0.75), effect_rects=0)") != std::string::npos;
    }));

    // An unextracted movie cannot be probed: the plan fails, the asked size stays.
    logs.clear();
    tsy::void_mask_utils::build_plate_mp4_from_frames(
        tmp / "frames", tmp / "in.mp4",
        {.fps = 24, .frame_paths = tsy::void_mask_utils::_list_sorted_frames(tmp / "frames")});
    clip.input_asset = sm::ClipAsset((tmp / "in.mp4").string(), sm::ASSET_VIDEO);
    clip.input_asset->frame_count = kFrames;
    o.crop_to_layer = false;
    service->run_void_cleanup(o);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].sample_size, "64x64");
    EXPECT_FALSE(seen[1].crop_box);
    const auto warn = lines(tsy::logging::Level::warning);
    EXPECT_TRUE(std::any_of(warn.begin(), warn.end(),
                            [](const std::string& l) { return l.rfind("VOID: crop plan failed: ", 0) == 0; }));
}

// A plate whose frame the size probe refuses as a link is no plate to plan without: the
// run fails naming the frame, never going on uncropped at the asked size as if the plate
// had been read.
TEST_F(Run, APlateFrameRefusedAsALinkFailsTheRunRatherThanItsCrop) {
    const fs::path first = tmp / "frames" / "shot010.1001.png";
    fs::rename(first, tmp / "kept.png");
    fs::create_symlink(tmp / "kept.png", first);
    auto o = options();
    o.crop_to_layer = true;
    const std::string said = refusal<tsy::clip_guard::LeadsOut>(o);
    EXPECT_NE(said.find(first.string()), std::string::npos) << said;
    EXPECT_TRUE(seen.empty()) << "no pass ran";
    const auto warn = lines(tsy::logging::Level::warning);
    EXPECT_FALSE(std::any_of(warn.begin(), warn.end(),
                             [](const std::string& l) { return l.rfind("VOID: crop plan failed: ", 0) == 0; }));
}

TEST_F(Run, ASelectionTooShortForTheModelCarriesTheAdvice) {
    // The expected range is covered, but the in/out cut leaves masks for 3 frames only...
    // covered by the clip-range check first; without a known range the selection decides.
    clip.input_asset->frame_count = 0;
    for (int n = 1004; n < 1001 + kFrames; ++n) fs::remove(mask_dir() / ("layer_1." + std::to_string(n) + ".png"));
    EXPECT_EQ(refusal<tsy::RuzevuzidError>(options()),
              "the clip holds 3 frame(s); object removal needs at least 5.\n\nWhat to do: the model denoises time in "
              "windows and cannot form one on a shorter range.");
    EXPECT_TRUE(run_folders().empty());
}

// --- The two movies ---------------------------------------------------------------------

std::vector<cv::Mat> movie_frames(const fs::path& movie, bool grey = false) {
    return tsy::video_array_io::read_frames(movie, {.grey = grey});
}

class Movies : public Run {
protected:
    // How many movies the input cache handed out again since the last clear.
    int reused() const {
        int n = 0;
        for (const auto& r : logs.records())
            if (r.logger == "backend.cleanup_input_cache" && r.message.rfind("reused the cached", 0) == 0) ++n;
        return n;
    }
    fs::path input(std::size_t run) const { return seen.at(run).tmp_dir / "input"; }
    // The movies in the layer's input cache (not the records of their sizes).
    std::vector<std::string> cached() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(layer_dir() / ".input_cache", ec))
            if (e.path().extension() != ".size") out.push_back(e.path().filename().string());
        return out;
    }
};

// Five rounds of a re-track (the plate's frames linked into the track's view again, which
// moves their change time, and the masks written again) and a removal: the plate's movie
// is reused each time, one entry of the cache and one file with every version's movie;
// the cache keeps to its bound; and once the versions are deleted the cache alone holds
// the movies it kept, no more than its bound.
TEST_F(Movies, ReTracksAndRemovalsKeepThePlatesMovieOnceAndTheCacheWithinItsBound) {
    constexpr std::size_t bound = 4;  // the plate and the mask of the last two different inputs
    const auto o = options();
    for (std::size_t round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const fs::path view = tmp / ("track_view_" + std::to_string(round));
        fs::create_directories(view);
        for (const auto& e : fs::directory_iterator(tmp / "frames")) fs::create_hard_link(e.path(), view / e.path().filename());
        write_masks(1001, 1001 + kFrames - 1);
        logs.clear();
        service->run_void_cleanup(o);
        EXPECT_EQ(reused(), round == 0 ? 0 : 1) << "the plate's movie, not the mask's";
        const fs::path plate = input(round) / "plate.mp4";
        std::size_t plate_entries = 0;
        for (const std::string& name : cached())
            plate_entries += fs::equivalent(layer_dir() / ".input_cache" / name, plate);
        EXPECT_EQ(plate_entries, 1u);
        EXPECT_LE(cached().size(), bound);
        // Every version's movie still on disk and the entry: one file. (A version this
        // fixture leaves unfinished is removed by the next removal.)
        std::size_t versions = 0;
        for (std::size_t e = 0; e <= round; ++e)
            if (fs::exists(input(e) / "plate.mp4")) {
                ++versions;
                EXPECT_TRUE(fs::equivalent(input(e) / "plate.mp4", plate)) << e;
            }
        EXPECT_GE(versions, 1u);
        EXPECT_EQ(fs::hard_link_count(plate), versions + 1);
    }
    EXPECT_EQ(cached().size(), bound);

    for (const std::string& version : run_folders()) fs::remove_all(layer_dir() / version);
    std::uintmax_t kept = 0;
    for (const std::string& name : cached()) {
        const fs::path entry = layer_dir() / ".input_cache" / name;
        EXPECT_EQ(fs::hard_link_count(entry), 1u) << name;
        kept += fs::file_size(entry);
    }
    EXPECT_EQ(cached().size(), bound);
    EXPECT_GT(kept, 0u);
    // The next removal still takes the cached plate.
    logs.clear();
    service->run_void_cleanup(o);
    EXPECT_EQ(reused(), 2);
}

// The run's folders as a colleague on a shared project would act on them: each swapped for
// a link to a folder outside as the encoder starts, or a link planted ahead of the run at a
// name it writes. A swap is refused, naming the folder; links at the movies' names are
// replaced, never written through; and nothing outside the project changes in any row.
TEST_F(Movies, NoFolderOrNameTheRunWritesLeadsItsMoviesOrItsCacheOutside) {
    enum class When { as_the_encoder_starts, ahead };
    struct Case {
        const char* name;
        std::string folder;  // below the layer folder; "" the layer folder itself
        When when;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"the run's input folder swapped", "v001/input", When::as_the_encoder_starts, true},
        {"the layer folder swapped", "", When::as_the_encoder_starts, true},
        {"the input cache a link", ".input_cache", When::ahead, true},
        {"links at the movies' names", "v001/input/plate.mp4", When::as_the_encoder_starts, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp / "cleanup");
        const fs::path outside = tmp.path().parent_path() / (tmp.path().filename().string() + "-outside");
        fs::remove_all(outside);
        fs::create_directories(outside);
        tsy::testing::write_file(outside / "plate.mp4", "theirs");
        tsy::testing::write_file(outside / "quadmask.mp4", "theirs too");
        const fs::path at = c.folder.empty() ? layer_dir() : layer_dir() / c.folder;
        const fs::path wrapper = tmp / "ffmpeg-colleague";
        const fs::path mark = tmp / "acted";
        fs::remove_all(mark);
        std::string act;
        if (c.refused)
            act = "mv '" + at.string() + "' '" + at.string() + ".aside' && ln -s '" + outside.string() + "' '" +
                  at.string() + "'";
        else
            act = "for m in plate quadmask; do ln -sf '" + outside.string() + "/'$m.mp4 '" + at.parent_path().string() +
                  "/'$m.mp4; done";
        tsy::testing::write_file(wrapper, "#!/bin/sh\nif mkdir '" + mark.string() + "' 2>/dev/null; then " + act +
                                              "; fi\nexec ffmpeg \"$@\"\n");
        ::chmod(wrapper.c_str(), 0755);
        if (c.when == When::ahead) {
            fs::create_directories(at.parent_path());
            fs::create_directory_symlink(outside, at);
        }
        const auto before = [&] {
            std::map<std::string, std::string> out;
            for (const auto& e : fs::recursive_directory_iterator(outside))
                out[e.path().filename().string()] = e.is_regular_file() ? tsy::testing::read_file(e.path()) : "/";
            return out;
        };
        const auto outside_before = before();
        std::string refusal = "(completed)";
        {
            tsy::testing::ScopedEnv env(tsy::video_array_io::FFMPEG_EXE_ENV, wrapper.string());
            try {
                service->run_void_cleanup(options());
            } catch (const std::exception& e) {
                refusal = e.what();
            }
        }
        EXPECT_EQ(before(), outside_before) << refusal;
        if (c.refused) {
            const std::string named = c.when == When::ahead ? at.string() : (layer_dir() / "v001/input").string();
            EXPECT_NE(refusal.find(named), std::string::npos) << refusal;
        } else {
            EXPECT_EQ(refusal, "(completed)");
            for (const char* name : {"plate.mp4", "quadmask.mp4"}) {
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(input(seen.size() - 1) / name))) << name;
                EXPECT_EQ(movie_frames(input(seen.size() - 1) / name).size(), static_cast<std::size_t>(kFrames)) << name;
            }
        }
        fs::remove_all(outside);
    }
}

// A received project whose mask is a link to a picture outside any project: the removal
// reads none of it, refuses naming the mask, and packs no movie from it.
TEST_F(Movies, AMaskThatIsALinkOutOfTheProjectIsRefusedNamingIt) {
    const fs::path outside = tmp.path().parent_path() / (tmp.path().filename().string() + "-picture.png");
    ASSERT_TRUE(cv::imwrite(outside.string(), cv::Mat(36, 64, CV_8UC1, cv::Scalar(255))));
    const fs::path mask = mask_dir() / "layer_1.1003.png";
    fs::remove(mask);
    fs::create_symlink(outside, mask);
    std::string refusal = "(completed)";
    try {
        service->run_void_cleanup(options());
    } catch (const std::exception& e) {
        refusal = e.what();
    }
    fs::remove(outside);
    EXPECT_NE(refusal.find(mask.string() + " is a link"), std::string::npos) << refusal;
    EXPECT_TRUE(seen.empty());
}

TEST_F(Movies, ASecondRunReusesBothMoviesUntilAMaskOrASettingChanges) {
    auto o = options();
    o.fps = 24;
    service->run_void_cleanup(o);
    EXPECT_EQ(reused(), 0);
    for (const char* name : {"plate.mp4", "quadmask.mp4"}) {
        SCOPED_TRACE(name);
        const Json probe = tsy::ffmpeg_tools::probe_video(input(0) / name);
        EXPECT_DOUBLE_EQ(probe["fps"].get<double>(), 24.0);
        EXPECT_EQ(movie_frames(input(0) / name).size(), static_cast<std::size_t>(kFrames));
    }
    service->run_void_cleanup(o);
    EXPECT_EQ(reused(), 2);
    EXPECT_TRUE(fs::exists(input(1) / "plate.mp4"));
    EXPECT_TRUE(fs::exists(input(1) / "quadmask.mp4"));

    // A rewritten mask: the plate is reused, the quad mask made afresh.
    logs.clear();
    write_masks(1003, 1003);
    service->run_void_cleanup(o);
    EXPECT_EQ(reused(), 1);
    // Another halo: the same.
    logs.clear();
    o.dilate_px = 4;
    service->run_void_cleanup(o);
    EXPECT_EQ(reused(), 1);
    // Another frame rate: both afresh.
    logs.clear();
    o.fps = 12;
    service->run_void_cleanup(o);
    EXPECT_EQ(reused(), 0);
}

TEST_F(Movies, TheQuadMaskCarriesTheLevelsOnTheGrid) {
    auto o = options();
    o.dilate_px = 3;
    service->run_void_cleanup(o);
    const auto frames = movie_frames(input(0) / "quadmask.mp4", /*grey=*/true);
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
    const cv::Mat q = tsy::void_mask_utils::snap_quad_levels(frames[0]);
    EXPECT_EQ(q.at<std::uint8_t>(15, 25), tsy::void_mask_utils::QUAD_REMOVE);    // inside the mask
    EXPECT_EQ(q.at<std::uint8_t>(15, 18), tsy::void_mask_utils::QUAD_AFFECTED);  // the halo
    EXPECT_EQ(q.at<std::uint8_t>(2, 17), tsy::void_mask_utils::QUAD_AFFECTED);   // its block of 16
    EXPECT_EQ(q.at<std::uint8_t>(30, 60), tsy::void_mask_utils::QUAD_KEEP);
}

TEST_F(Movies, TheQuadMaskKeyWithoutAndWithACropAndWithEdgeGrowth) {
    service->run_void_cleanup(options());
    const std::string uid = layer->artifact_uid;
    EXPECT_EQ(tsy::json::dumps(seen[0].quadmask_key),
              "{\"kind\": \"quadmask_stream_v1\", \"fps\": 12, \"range\": null, \"crop\": null, \"size\": null, "
              "\"start_frame\": 1001, \"layer_uid\": \"" + uid + "\", \"fill_missing\": false, \"dilate\": 0, "
              "\"ref_long_side\": 64, \"grow_edge\": null, \"edge\": null, \"rects\": [], \"animated_rects\": null}");
    EXPECT_EQ(tsy::json::dumps(seen[0].plate_key),
              "{\"kind\": \"rgb_plate_v1\", \"fps\": 12, \"crop\": null, \"size\": null}");

    layer->constraint_bbox = {0.25, 0.25, 0.75, 0.75};
    auto o = options();
    o.crop_to_layer = true;
    o.sample_size = "64x64";
    o.grow_edge_px = 0;
    clip.in_out_range = sm::InOutRange{1, 6};
    service->run_void_cleanup(o);
    const Json& k = seen[1].quadmask_key;
    ASSERT_TRUE(seen[1].crop_box);
    const auto& c = *seen[1].crop_box;
    EXPECT_EQ(k["crop"], Json::array({c[0], c[1], c[2], c[3]}));
    EXPECT_EQ(k["size"], seen[1].plate_key["size"]);
    EXPECT_FALSE(k["size"].is_null());
    EXPECT_EQ(k["range"], Json::array({1, 6}));
    EXPECT_EQ(k["grow_edge"], 0);
    // Growth 0 still reads the layer's edge data: one stamp per selected frame.
    EXPECT_EQ(k["edge"], Json::array({Json::array({1002, nullptr}), Json::array({1003, nullptr}),
                                      Json::array({1004, nullptr}), Json::array({1005, nullptr}),
                                      Json::array({1006, nullptr}), Json::array({1007, nullptr})}));
    // The movie frames are the sample size of the plan.
    const auto frames = movie_frames(input(1) / "quadmask.mp4", true);
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_EQ(Json::array({frames[0].cols, frames[0].rows}), k["size"]);
}

TEST_F(Movies, WhereTheDisturbedRegionComesFromIsLogged) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"no rectangles", [] {}, "VOID: layer 1 no effect rects -- falling back to 0-px dilation halo"},
        {"still rectangles",
         [&] {
             layer->effect_rects = {{0.1, 0.1, 0.2, 0.2}, {0.3, 0.3, 0.4, 0.4}, {0.5, 0.5, 0.6, 0.6}};
             layer->effect_rect_keyframes.clear();
         },
         "VOID: layer 1 using 3 user-drawn effect rect(s) for affected region"},
        {"animated rectangles",
         [&] {
             layer->effect_rects = {{0.1, 0.1, 0.2, 0.2}, {0.3, 0.3, 0.4, 0.4}, {0.5, 0.5, 0.6, 0.6}};
             layer->effect_rect_keyframes.clear();
             layer->set_effect_rect_keyframe(0, 0, {0.1, 0.1, 0.3, 0.3});
             layer->set_effect_rect_keyframe(0, 5, {0.2, 0.2, 0.4, 0.4});
             layer->set_effect_rect_keyframe(2, 3, {0.5, 0.5, 0.7, 0.7});
         },
         "VOID: layer 1 animated effect rects (2 track(s), 3 total keyframes, 8 frames)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        c.setup();
        service->run_void_cleanup(options());
        const auto info = lines(tsy::logging::Level::info);
        EXPECT_NE(std::find(info.begin(), info.end(), c.line), info.end());
    }
}

TEST_F(Movies, FilledMasksAreEncodedWhileTheCacheKeysTheLayersOwnMasks) {
    fs::remove(mask_dir() / "layer_1.1008.png");
    auto o = options();
    o.fill_missing_masks = true;
    service->run_void_cleanup(o);
    EXPECT_EQ(movie_frames(input(0) / "quadmask.mp4", true).size(), static_cast<std::size_t>(kFrames));
    EXPECT_EQ(seen[0].quadmask_key["fill_missing"], true);
    // The filled copy differs from run to run (its own folder); the layer's masks do not.
    service->run_void_cleanup(o);
    EXPECT_EQ(reused(), 2);
}

TEST_F(Movies, ThePlateOfAFrameFolderIsCutToTheInOutRange) {
    // Masks beyond the clip's frames, so that the ranges pass the mask checks.
    write_masks(1001, 1030);
    struct Case {
        const char* name;
        sm::InOutRange range;
        std::size_t frames;
        double first_blue;
    };
    for (const Case& c : {Case{"inside", {2, 6}, 5, 20.0}, Case{"past the end", {3, 20}, 5, 30.0}}) {
        SCOPED_TRACE(c.name);
        clip.in_out_range = c.range;
        service->run_void_cleanup(options());
        const auto frames = movie_frames(seen.back().tmp_dir / "input/plate.mp4");
        ASSERT_EQ(frames.size(), c.frames);
        EXPECT_NEAR(cv::mean(frames[0])[2], c.first_blue, 2.0);  // RGB: blue last
    }
}

TEST_F(Movies, AMovieInputIsEncodedOverTheExpectedRange) {
    tsy::void_mask_utils::build_plate_mp4_from_frames(
        tmp / "frames", tmp / "in.mp4",
        {.fps = 24, .frame_paths = tsy::void_mask_utils::_list_sorted_frames(tmp / "frames")});
    clip.input_asset = sm::ClipAsset((tmp / "in.mp4").string(), sm::ASSET_VIDEO);
    clip.input_asset->frame_count = kFrames;
    clip.in_out_range = sm::InOutRange{1, 5};
    service->run_void_cleanup(options());
    const auto frames = movie_frames(input(0) / "plate.mp4");
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_NEAR(cv::mean(frames[0])[2], 10.0, 2.0);
    EXPECT_TRUE(seen[0].plate_key.is_null());  // no cache on this road
}

TEST_F(Movies, AnExrOnlyFolderUsesItsJpegMirror) {
    auto exr_only = [&] {
        fs::remove_all(tmp / "frames");
        fs::remove_all(tmp / "proxy");
        fs::remove_all(tmp / "FramesJpeg");
        fs::create_directories(tmp / "frames");
        for (int i = 0; i < kFrames; ++i)
            tsy::testing::write_file(tmp / "frames" / ("shot010." + std::to_string(1001 + i) + ".exr"), "exr");
    };
    auto mirror = [&](const char* folder, const char* ext) {
        fs::create_directories(tmp / folder);
        for (int i = 0; i < kFrames; ++i)
            cv::imwrite((tmp / folder / ("shot010." + std::to_string(1001 + i) + ext)).string(),
                        cv::Mat(36, 64, CV_8UC3, cv::Scalar(200, 80, 160)));
    };
    const std::string refused =
        "Clip 'shot010': the frame folder has only EXR and no JPEG mirror (checked proxy/ and legacy FramesJpeg/ next "
        "to it) \u2014 VOID needs an LDR sequence or mp4 input.";
    struct Case {
        const char* name;
        std::function<void()> setup;
        const char* used;  // the mirror folder, or none for a refusal
    };
    const std::vector<Case> cases = {
        {"proxy", [&] { mirror("proxy", ".jpg"); mirror("FramesJpeg", ".jpg"); }, "proxy"},
        {"only FramesJpeg", [&] { mirror("FramesJpeg", ".jpg"); }, "FramesJpeg"},
        {"proxy without jpg", [&] { mirror("proxy", ".png"); mirror("FramesJpeg", ".jpg"); }, "FramesJpeg"},
        {"only .jpeg mirrors", [&] { mirror("proxy", ".jpeg"); mirror("FramesJpeg", ".jpeg"); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        exr_only();
        c.setup();
        if (!c.used) {
            EXPECT_EQ(refusal<tsy::RuzevuzidError>(options()), refused);
            continue;
        }
        service->run_void_cleanup(options());
        const auto info = lines(tsy::logging::Level::info);
        EXPECT_EQ(std::count(info.begin(), info.end(),
                             "VOID: legacy EXR clip -- using JPG mirror at " + (tmp / c.used).string()),
                  1);
        const auto frames = movie_frames(seen.back().tmp_dir / "input/plate.mp4");
        ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
        EXPECT_NEAR(cv::mean(frames[0])[2], 200.0, 3.0);
    }

    // PNG frames beside EXR frames: the folder as it is, no mirror looked for.
    logs.clear();
    fs::remove_all(tmp / "proxy");
    fs::remove_all(tmp / "FramesJpeg");
    mirror("frames", ".png");
    service->run_void_cleanup(options());
    const auto info = lines(tsy::logging::Level::info);
    EXPECT_TRUE(std::none_of(info.begin(), info.end(),
                             [](const std::string& l) { return l.find("legacy EXR clip") != std::string::npos; }));
}

TEST_F(Movies, ACancelAfterThePlateEndsTheRunAndRemovesItsFolder) {
    tsy::progress::ProgressContext ctx;
    const fs::path plate = layer_dir() / "v001/input/plate.mp4";
    ctx.cancel_source = [&] { return fs::exists(plate); };
    auto o = options();
    o.ctx = &ctx;
    EXPECT_THROW(service->run_void_cleanup(o), tsy::JobCancelledError);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(run_folders().empty());
    // The plate stays in the layer's cache for the next run.
    logs.clear();
    ctx.cancel_source = nullptr;
    service->run_void_cleanup(o);
    EXPECT_EQ(reused(), 1);
    EXPECT_EQ(seen.at(0).version, 2);
}

// Packing a movie grows with the shot: each one moves its phase on the bar frame by frame
// as its frames are prepared and encoded, and a cancel stops it between two frames.
TEST_F(Movies, EachMovieIsPackedWithProgressAndACancelStopsIt) {
    const std::string phases[] = {std::string(tsy::progress_texts::PACKING_PLATE),
                                  std::string(tsy::progress_texts::MARKING_ERASE)};
    std::map<std::string, int> said;
    tsy::progress::ProgressContext ctx;
    ctx.on_status = [&](const std::string& text) {
        for (const std::string& phase : phases)
            if (text.find("\u00b7 " + phase) != std::string::npos) ++said[phase];
    };
    auto o = options();
    o.ctx = &ctx;
    service->run_void_cleanup(o);
    for (const std::string& phase : phases)
        EXPECT_GE(said[phase], kFrames) << phase << ": a line for each frame prepared at least";

    // A cancel in the middle of the plate: the run ends there, nothing of it stays, and no
    // half-made plate is kept for the next run.
    o.fps = 24;  // not the cached plate
    said.clear();
    ctx.cancel_source = [&] { return said[phases[0]] >= 4; };
    EXPECT_THROW(service->run_void_cleanup(o), tsy::JobCancelledError);
    EXPECT_LT(said[phases[0]], kFrames);
    EXPECT_EQ(said[phases[1]], 0);
    const auto left = run_folders();
    EXPECT_EQ(std::count(left.begin(), left.end(), "v002"), 0) << "the cancelled run's folder stays";
    ctx.cancel_source = nullptr;
    logs.clear();
    service->run_void_cleanup(o);
    EXPECT_EQ(reused(), 0);
    EXPECT_EQ(movie_frames(input(1) / "plate.mp4").size(), static_cast<std::size_t>(kFrames));
}

// --- The two movies packed side by side ----------------------------------------------

// The budgets read from a tree of the test's own, whatever the machine: memory for both
// encoders, and no pids limit or one with room for all a run starts.
class SideBySide : public Movies {
protected:
    TempDir groups{"tsy-void-groups"};

    SideBySide() { budget(/*pids_limit=*/false); }
    ~SideBySide() override { tsy::memory_budget::detail::set_sources({"", "", ""}); }

    void budget(bool pids_limit) {
        const fs::path mount = groups / "cg";
        fs::create_directories(mount / "a/b");
        tsy::testing::write_file(groups / "cgroup", "0::/a/b\n");
        tsy::testing::write_file(groups / "mountinfo",
                                 "30 24 0:26 / " + mount.string() + " rw - cgroup2 cgroup2 rw\n");
        tsy::testing::write_file(groups / "meminfo", "MemTotal: 67108864 kB\nMemAvailable: 67108864 kB\n");
        tsy::testing::write_file(mount / "a/b/pids.max", pids_limit ? "100000\n" : "max\n");
        tsy::testing::write_file(mount / "a/b/pids.current", "10\n");
        tsy::memory_budget::detail::set_sources({groups / "cgroup", groups / "mountinfo", groups / "meminfo"});
    }

    // The files of the run's input folder with "quadmask" in their name.
    std::vector<std::string> mask_files(std::int64_t version) const {
        std::vector<std::string> out;
        std::error_code ec;
        const fs::path input = layer_dir() / fmt_version(version) / "input";
        if (!fs::is_directory(input, ec)) return out;
        for (const auto& e : fs::directory_iterator(input, ec))
            if (e.path().filename().string().find("quadmask") != std::string::npos)
                out.push_back(e.path().filename().string());
        return out;
    }
    static std::string fmt_version(std::int64_t v) {
        char text[8];
        std::snprintf(text, sizeof text, "v%03lld", static_cast<long long>(v));
        return text;
    }
    static std::string bytes_of(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

// The mask's packing begins while the plate is still packed (its first frame handed over,
// the plate held there until the mask's movie shows), unless a pids limit sizes the room
// for one encoder at a time. Either way the movies are the same bytes and the mask's
// phase says each of its frames after the plate's.
TEST_F(SideBySide, TheMaskIsPackedWhileThePlateIsUnlessALimitSizesTheRoomForOne) {
    const std::string plate_phase(tsy::progress_texts::PACKING_PLATE), mask_phase(tsy::progress_texts::MARKING_ERASE);
    std::map<std::string, std::string> bytes;  // of the first run's movies
    for (const bool limited : {false, true}) {
        SCOPED_TRACE(limited ? "under a pids limit" : "no limit");
        budget(limited);
        fs::remove_all(layer_dir() / ".input_cache");
        const std::int64_t version = static_cast<std::int64_t>(seen.size()) + 1;
        std::vector<std::string> order;  // the phase of each status line
        bool mask_during_plate = false;
        tsy::progress::ProgressContext ctx;
        ctx.on_status = [&](const std::string& text) {
            const bool plate = text.find("\u00b7 " + plate_phase) != std::string::npos;
            order.push_back(plate ? plate_phase : text.find("\u00b7 " + mask_phase) != std::string::npos ? mask_phase : "");
            // The phase is entered twice (planned, then begun); its next line is the plate's
            // first frame handed over: the mask's movie shows beside it, or not.
            if (!plate || std::count(order.begin(), order.end(), plate_phase) != 3) return;
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limited ? 200 : 20000);
            while (!mask_during_plate && std::chrono::steady_clock::now() < until) {
                mask_during_plate = !mask_files(version).empty();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        };
        auto o = options();
        o.ctx = &ctx;
        service->run_void_cleanup(o);
        EXPECT_EQ(mask_during_plate, !limited);
        const auto first_mask = std::find(order.begin(), order.end(), mask_phase);
        EXPECT_EQ(std::find(first_mask, order.end(), plate_phase), order.end()) << "the phases in order";
        EXPECT_GE(std::count(order.begin(), order.end(), mask_phase), kFrames);
        EXPECT_EQ(mask_files(version), std::vector<std::string>{"quadmask.mp4"}) << "nothing else of the mask stays";
        EXPECT_EQ(reused(), 0);
        for (const char* name : {"plate.mp4", "quadmask.mp4"}) {
            const std::string b = bytes_of(input(seen.size() - 1) / name);
            ASSERT_FALSE(b.empty()) << name;
            if (!limited) bytes[name] = b;
            else EXPECT_EQ(b, bytes[name]) << name << ": the same bytes either way";
        }
    }
}

// A failure of either packing ends the run, the plate's first when both fail: nothing of
// the run stays, and the cache keeps the plate only when it was made.
TEST_F(SideBySide, AFailureOfEitherPackingIsRaisedThePlatesFirst) {
    const fs::path bad_plate = tmp / "frames/shot010.1005.png";
    const fs::path bad_mask = mask_dir() / "layer_1.1004.png";
    struct Case {
        const char* name;
        bool plate, mask;  // which source is broken
        fs::path named;    // the file the error names
    };
    const Case cases[] = {
        {"the plate", true, false, bad_plate},
        {"the mask", false, true, bad_mask},
        {"both", true, true, bad_plate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(layer_dir());
        if (c.plate) tsy::testing::write_file(bad_plate, std::string(64, 'x'));
        if (c.mask) tsy::testing::write_file(bad_mask, std::string(64, 'x'));
        std::string error = "(none)";
        try {
            service->run_void_cleanup(options());
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_NE(error.find(c.named.filename().string()), std::string::npos) << error;
        EXPECT_TRUE(seen.empty());
        EXPECT_TRUE(run_folders().empty());
        const auto kept = cached();
        EXPECT_EQ(kept.size(), c.plate ? 0u : 1u) << "the plate's entry alone, when it was made";
        cv::imwrite(bad_plate.string(), cv::Mat(36, 64, CV_8UC3, cv::Scalar(40, 80, 160)));
        write_masks(1004, 1004);
    }
}

// A cancel while the mask's phase tells its packing ends the run there, and the mask,
// made though it may be, is not kept: the next run packs it again and takes the plate.
TEST_F(SideBySide, ACancelInTheMasksPhaseKeepsNoMask) {
    const std::string mask_phase(tsy::progress_texts::MARKING_ERASE);
    int said = 0;
    tsy::progress::ProgressContext ctx;
    ctx.on_status = [&](const std::string& text) {
        if (text.find("\u00b7 " + mask_phase) != std::string::npos) ++said;
    };
    ctx.cancel_source = [&] { return said >= 3; };
    auto o = options();
    o.ctx = &ctx;
    EXPECT_THROW(service->run_void_cleanup(o), tsy::JobCancelledError);
    EXPECT_LT(said, kFrames);
    EXPECT_TRUE(run_folders().empty());
    EXPECT_EQ(cached().size(), 1u);
    ctx.cancel_source = nullptr;
    logs.clear();
    service->run_void_cleanup(o);
    EXPECT_EQ(reused(), 1);
}


// --- A power cut after the movies ----------------------------------------------------

// The run's input folder as it stood once the run said its movies were made, against what
// a power cut right after leaves of it, under both models of the disk, the mask packed
// beside the plate and after it: both movies whole, and neither the mask's hidden name nor
// a staging folder back. Over the cuts at every rename of the runs, a movie put on disk is
// never empty there.
TEST_F(SideBySide, BothMoviesAndNothingElseOfTheirMakingOutliveACutRightAfterTheRun) {
    if (const std::string why = tsy::testing::CutFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
    // The fixture's clip, moved aside and laid out afresh below a mount at its own path for
    // each model.
    TempDir stash{"tsy-void-cut"};
    for (const auto& e : fs::directory_iterator(tmp.path())) fs::rename(e.path(), stash / e.path().filename());
    for (const bool lenient : {false, true}) {
        SCOPED_TRACE(lenient ? "folders ordered by a journal" : "strict");
        const fs::path backing = stash / (lenient ? "lenient" : "strict");
        fs::create_directories(backing);
        for (const char* part : {"frames", "alpha"})
            fs::copy(stash / part, backing / part, fs::copy_options::recursive);
        const fs::path cuts = stash / (lenient ? "cuts-lenient" : "cuts-strict");
        tsy::testing::CutFs disk(backing, tmp.path(), {.lenient = lenient, .cuts_at_renames = cuts});
        for (const bool limited : {false, true}) {
            SCOPED_TRACE(limited ? "the mask after the plate" : "the mask beside the plate");
            budget(limited);
            fs::remove_all(layer_dir() / ".input_cache");  // the mask packed afresh
            seen.clear();
            service->run_void_cleanup(options());
            ASSERT_EQ(seen.size(), 1u);
            const fs::path in = input(0);
            const auto before = tsy::testing::tree_contents({in});
            std::vector<std::string> names;
            for (const auto& e : fs::directory_iterator(in)) names.push_back(e.path().filename().string());
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, (std::vector<std::string>{"plate.mp4", "quadmask.mp4"}));
            disk.cut();
            EXPECT_EQ(tsy::testing::tree_changes(before, tsy::testing::tree_contents({in})), "");
            EXPECT_EQ(tsy::testing::emptied_at_cuts(cuts, tmp.path(), before), "");
        }
    }
}

}  // namespace run_test
