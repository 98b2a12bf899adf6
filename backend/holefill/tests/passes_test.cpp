// The run from its movies on, on a small clip folder: the engine passes through the real
// object-removal server on the cpu engine (its model folder written by the setup program),
// the failures and the Pass 2 fallback, the placement of a Pass 2 result, the preview, the
// run record and the clip's state; the roads a real engine cannot be made to take go
// through the recording fake client.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <limits>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/jpeg_proxy.h"
#include "backend/base/clip/plate_codecs.h"
#include "backend/base/clip/plate_stills.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "backend/base/core/json_state.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/startup.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/gpu/void_vram_estimate.h"
#include "backend/base/jobs/progress.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/base/mattes/void_mask_utils.h"
#include "backend/clients/void_client.h"
#include "backend/base/tests/icc_profiles.h"
#include "backend/holefill/tests/exr_read.h"
#include "backend/project/clip_meta.h"
#include "backend/holefill/tests/test_support.h"
#include "backend/holefill/unfinished_run.h"
#include "backend/promptbench/layer.h"
#include "backend/promptbench/session.h"
#include "backend/shotdirs/cleanup.h"
#include "backend/shotdirs/tree.h"
#include "engines/erase_cpu/names.h"

namespace passes_test {

using namespace holefill_test_support;
using tsy::Json;
using tsy::testing::ScopedEnv;
using tsy::testing::TempDir;
namespace cl = tsy::clients;
namespace ec = tsy::erase_cpu;
namespace pb = tsy::promptbench;
namespace sm = tsy::shotmemo;
namespace pt = tsy::progress_texts;
using ActiveModel = tsy::weightbook::detail::ActiveModel;

// Before any codec runs: the delivered frames are OpenEXR.
[[maybe_unused]] const bool process_ready = (tsy::startup::init_process(), true);

constexpr int kFrames = 8;
constexpr int kWidth = 64, kHeight = 36;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// `count` EXR frames named as the engine names a delivery.
void write_delivery(const fs::path& dir, const std::string& stem, std::int64_t first, std::int64_t count,
                    float level = 0.5f) {
    fs::create_directories(dir);
    for (std::int64_t i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "_%06lld.exr", static_cast<long long>(first + i));
        cv::imwrite((dir / (stem + name)).string(), cv::Mat(16, 32, CV_32FC3, cv::Scalar(level, level, level)));
    }
}

class Engine : public ServiceTest {
protected:
    TempDir tmp{"tsy-void-passes"};
    fs::path install = tmp / "install";
    // The server's warped-noise and prompt caches and its logs go to the test's own folder,
    // not to the user's.
    ScopedEnv env{{"TESSALY_MODELS_ROOTS", install.string()},
                  {"TESSALY_MODELS_PATH", std::nullopt},
                  {"XDG_DATA_HOME", (tmp / "data").string()}};
    sm::ClipEntry clip;
    std::shared_ptr<pb::Layer> layer = std::make_shared<pb::Layer>(1, "Red Car", "#ff0000");
    std::unique_ptr<pb::Promptbench> session;
    holefill_test_support::SessionValues session_values;
    tsy::progress::ProgressContext ctx{{.clip_name = "shot010"}};
    std::vector<std::string> warnings;
    std::vector<tsy::progress::ProgressReport> reports;
    std::function<void(const tsy::progress::ProgressReport&)> on_report{};
    std::map<std::string, std::string> server_env;
    int clients_made = 0;

    Engine() {
        clip.name = "shot010";
        clip.root_path = tmp.path().string();
        clip.start_frame = 1001;
        const fs::path frames = tmp / "frames";
        fs::create_directories(frames);
        for (int i = 0; i < kFrames; ++i) {
            cv::Mat f(kHeight, kWidth, CV_8UC3, cv::Scalar(40, 90, 160));
            cv::rectangle(f, cv::Rect(20 + i, 10, 12, 12), cv::Scalar(0, 0, 255), cv::FILLED);
            cv::imwrite((frames / ("shot010." + std::to_string(1001 + i) + ".png")).string(), f);
        }
        clip.input_asset = sm::ClipAsset(frames.string(), sm::ASSET_SEQUENCE);
        clip.input_asset->frame_count = kFrames;
        write_masks(1001, 1001 + kFrames - 1);
        pb::PromptbenchFields fields;
        fields.layers = {layer};
        session = std::make_unique<pb::Promptbench>(std::move(fields));
        ctx.on_warning = [this](const std::string& w) { warnings.push_back(w); };
        ctx.on_progress = [this](const tsy::progress::ProgressReport& r) {
            reports.push_back(r);
            if (on_report) on_report(r);
        };
    }

    fs::path mask_dir() const { return tmp / "alpha/Hard/layer_1"; }
    void write_masks(int first, int last) {
        fs::create_directories(mask_dir());
        for (int n = first; n <= last; ++n) {
            cv::Mat m(kHeight, kWidth, CV_8UC1, cv::Scalar(0));
            cv::rectangle(m, cv::Rect(18 + (n - 1001), 8, 16, 16), cv::Scalar(255), cv::FILLED);
            cv::imwrite((mask_dir() / ("layer_1." + std::to_string(n) + ".png")).string(), m);
        }
    }
    fs::path layer_dir() const { return tmp / "cleanup/Cleanup/layer_1"; }
    fs::path backbone() const { return install / "models" / std::string(ec::BACKBONE_REL); }
    fs::path pass2_weights() const { return install / "models" / std::string(ec::PASS2_REL); }

    // The residency makes real clients of the server.
    void use_server() {
        if (!fs::exists(install / "models")) {
            const auto r = tsy::subprocess::run({.argv = {TSY_SETUP_MODELS, (install / "models").string()}});
            ASSERT_EQ(r.exit_code, 0) << r.err;
        }
        auto f = fakes.factories();
        f.void_wrapper = [this](const fs::path&) -> std::shared_ptr<cl::VoidWrapper> {
            ++clients_made;
            cl::VoidClientOptions o;
            o.root = install;
            o.extra_env = server_env;
            o.tuning.stop_grace_sec = 0.2;
            return std::make_shared<cl::VoidClient>(std::move(o));
        };
        f.void_wrapper_runs_on_cpu = true;
        service->set_client_factories(f);
    }

    hf::RunVoidCleanupOptions options() {
        return {.clip = &clip, .ctx = &ctx, .session = session_values.of(*session), .layer_id = 1, .prompt = "empty street",
                .fps = 12, .sample_size = "32x64", .num_inference_steps = 2, .crop_to_layer = false};
    }

    std::vector<std::string> run_folders() const {
        std::vector<std::string> out;
        for (const auto& n : names_in(layer_dir()))
            if (n[0] == 'v') out.push_back(n);
        return out;
    }
    Json record(const fs::path& run) const { return *tsy::json_state::read(run / "params.json"); }

    template <class E>
    std::string failure(const hf::RunVoidCleanupOptions& o) {
        try {
            service->run_void_cleanup(o);
        } catch (const E& e) {
            return e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "another failure: " << tsy::describe_exception(e);
            return {};
        }
        ADD_FAILURE() << "no failure";
        return {};
    }

    // The phases the bar went through, in order, each once.
    std::vector<std::string> phases_seen() const {
        std::vector<std::string> out;
        for (const auto& r : reports) {
            const std::string phase = r.stage.substr(0, r.stage.find(':'));
            if (phase.empty()) continue;
            if (out.empty() || out.back() != phase) out.push_back(phase);
        }
        return out;
    }
};

// --- Through the real server ------------------------------------------------------------

TEST_F(Engine, APassOneRunDeliversItsFramesWritesItsRecordAndReadiesTheClip) {
    use_server();
    const fs::path run = service->run_void_cleanup(options());
    EXPECT_EQ(run, layer_dir() / "v001");

    const std::string stem = "TSY_void_Red_Car_v001";
    std::vector<std::string> frames;
    for (int n = 1001; n <= 1008; ++n) frames.push_back(stem + "_00" + std::to_string(n) + ".exr");
    EXPECT_EQ(names_in(run / "frames"), frames);
    // An 8-bit plate is delivered in its own code values, as the engine wrote them.
    const exr_read::Image first = exr_read::read(run / "frames" / frames.front());
    EXPECT_FLOAT_EQ(first.at("R", 2, 2), 160.0f / 255.0f);
    EXPECT_FLOAT_EQ(first.at("G", 2, 2), 90.0f / 255.0f);
    EXPECT_FLOAT_EQ(first.at("B", 2, 2), 40.0f / 255.0f);
    const auto preview = names_in(run / "proxy");
    ASSERT_EQ(preview.size(), static_cast<std::size_t>(kFrames));
    EXPECT_EQ(preview.front(), stem + "_001001.jpg");
    const cv::Mat shown = cv::imread((run / "proxy" / preview.front()).string());
    EXPECT_EQ(shown.size(), cv::Size(kWidth, kHeight));
    EXPECT_FALSE(fs::exists(run / "pass1"));
    EXPECT_FALSE(fs::exists(run / "pass2"));

    const Json r = record(run);
    EXPECT_EQ(tsy::testing::keys_of(r),
              (std::vector<std::string>{"engine", "clip", "layer_id", "layer_name", "layer_uid", "model_artifact_uid",
                                        "run_idx", "version", "run_dir", "delivery", "prompt", "params", "elapsed_sec",
                                        "wall_elapsed_sec"}));
    EXPECT_EQ(r["engine"], "void");
    EXPECT_EQ(r["clip"], "shot010");
    EXPECT_EQ(r["layer_id"], 1);
    EXPECT_EQ(r["layer_name"], "Red Car");
    EXPECT_EQ(r["layer_uid"], layer->artifact_uid);
    EXPECT_EQ(r["run_idx"], 1);
    EXPECT_EQ(r["version"], 1);
    EXPECT_EQ(r["run_dir"], run.string());
    EXPECT_EQ(r["delivery"], (Json{{"stem", stem}, {"first", 1001}, {"last", 1008}}));
    EXPECT_EQ(r["prompt"], "empty street");
    EXPECT_GE(r["elapsed_sec"].get<double>(), 0.0);
    const Json& p = r["params"];
    EXPECT_EQ(tsy::testing::keys_of(p),
              (std::vector<std::string>{"input", "dilate_px", "fps", "gpu_memory_mode", "sample_size",
                                        "sample_size_asked", "sample_effective_wh", "plate_wh", "plate_encoding",
                                        "num_inference_steps",
                                        "guidance_scale", "temporal_window_size", "max_video_length", "seed",
                                        "grow_edge_px", "fill_missing_masks", "crop_box", "crop_scale",
                                        "crop_aspect_delta", "input_aspect_mismatch", "frame_range", "layer_ids",
                                        "raw_dump_pass", "dump_raw_levels", "effect_rects_norm"}));
    EXPECT_EQ(p["input"], nullptr);
    EXPECT_EQ(p["plate_wh"], Json::array({kWidth, kHeight}));
    EXPECT_EQ(p["plate_encoding"], "srgb");
    EXPECT_EQ(p["fps"], 12);
    EXPECT_EQ(p["sample_size_asked"], "32x64");
    EXPECT_EQ(p["num_inference_steps"], 2);
    EXPECT_EQ(p["guidance_scale"], 1.0);
    EXPECT_EQ(p["temporal_window_size"], 13);  // fitted to 8 frames
    EXPECT_EQ(p["max_video_length"], 197);
    EXPECT_EQ(p["grow_edge_px"], nullptr);
    EXPECT_EQ(p["frame_range"], nullptr);
    EXPECT_EQ(p["layer_ids"], Json::array({1}));
    EXPECT_EQ(p["raw_dump_pass"], "pass1");
    EXPECT_EQ(p["dump_raw_levels"], true);
    EXPECT_EQ(p["effect_rects_norm"], nullptr);
    EXPECT_EQ(clip.state, sm::Shotmemo::READY);
    EXPECT_TRUE(warnings.empty()) << warnings.front();

    EXPECT_EQ(phases_seen(),
              (std::vector<std::string>{std::string(pt::PACKING_PLATE), std::string(pt::MARKING_ERASE),
                                        std::string(pt::WARMING_ERASER), "Pass 1", std::string(pt::BUILDING_PREVIEW)}));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().current, 100);
    EXPECT_EQ(reports.back().total, 100);
    const auto info = lines(tsy::logging::Level::info);
    EXPECT_TRUE(std::any_of(info.begin(), info.end(), [](const std::string& l) {
        return l == "VOID: shrinking temporal_window_size 85 -> 13 (n_real=8)";
    }));

    // The next run of the layer takes the next version; the client stays resident.
    EXPECT_EQ(service->run_void_cleanup(options()), layer_dir() / "v002");
    EXPECT_EQ(clients_made, 1);
}

// The delivered frames (the engine's, rewritten here with their encoding) and their
// previews reach the disk together, under their own names, before the record that says the
// run is done: the run's frame and preview folders are flushed once each, not once a file.
TEST_F(Engine, ARunFlushesItsFramesAndPreviewsTogetherBeforeItsRecord) {
    use_server();
    struct Flush {
        tsy::durable::detail::Flush kind;
        fs::path path;
    };
    std::mutex mutex;
    std::vector<Flush> flushes;
    tsy::durable::detail::set_trace([&](tsy::durable::detail::Flush kind, int fd) {
        char at[4096];
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), at, sizeof at - 1);
        std::lock_guard hold(mutex);
        flushes.push_back({kind, n > 0 ? fs::path(std::string(at, static_cast<std::size_t>(n))) : fs::path()});
    });
    fs::path run;
    try {
        run = service->run_void_cleanup(options());
    } catch (...) {
        tsy::durable::detail::set_trace({});
        throw;
    }
    tsy::durable::detail::set_trace({});
    const auto folder_flushes = [&](const fs::path& folder) {
        return std::count_if(flushes.begin(), flushes.end(), [&](const Flush& f) {
            return f.kind == tsy::durable::detail::Flush::folder && f.path == folder;
        });
    };
    EXPECT_EQ(folder_flushes(run / "frames"), 1);
    EXPECT_EQ(folder_flushes(run / "proxy"), 1);
    // Each frame and preview flushed under its own name before the record's first flush.
    const auto record_at = std::find_if(flushes.begin(), flushes.end(), [&](const Flush& f) {
        return f.path.parent_path() == run && f.path.filename() != "frames" && f.path.filename() != "proxy" &&
               f.path.filename().string().find("params") != std::string::npos;
    });
    ASSERT_NE(record_at, flushes.end()) << "the record was never flushed";
    for (const char* folder : {"frames", "proxy"}) {
        const std::vector<std::string> names = names_in(run / folder);
        ASSERT_EQ(names.size(), static_cast<std::size_t>(kFrames)) << folder;
        for (const std::string& name : names)
            EXPECT_TRUE(std::any_of(flushes.begin(), record_at, [&](const Flush& f) {
                return f.kind == tsy::durable::detail::Flush::file && f.path == run / folder / name;
            })) << folder << "/" << name << " was not flushed before the record";
    }
}

TEST_F(Engine, PassTwoReplacesTheDeliveryAndKeepsPassOne) {
    use_server();
    auto o = options();
    o.enable_pass2 = true;
    const fs::path run = service->run_void_cleanup(o);
    const auto delivered = names_in(run / "frames");
    EXPECT_EQ(delivered.size(), static_cast<std::size_t>(kFrames));
    EXPECT_EQ(names_in(run / "pass1"), delivered);
    EXPECT_FALSE(fs::exists(run / "pass2"));
    // The delivery holds Pass 2's own frames, not a copy of Pass 1's.
    EXPECT_NE(tsy::testing::read_file(run / "frames" / delivered[3]),
              tsy::testing::read_file(run / "pass1" / delivered[3]));
    const Json r = record(run);
    EXPECT_EQ(r["params"]["raw_dump_pass"], "pass2");
    // The record describes Pass 1's settings.
    EXPECT_EQ(r["params"]["guidance_scale"], 1.0);
    EXPECT_EQ(r["params"]["num_inference_steps"], 2);
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    const auto phases = phases_seen();
    ASSERT_EQ(phases.size(), 6u);
    EXPECT_EQ(phases[4], "Pass 2");
    EXPECT_EQ(reports.back().current, 100);
}

// A plate of float or 16-bit frames, imported as a sequence is (its stills kept, an 8-bit
// master recoded from them): the removal reads the master, and its delivery gives back
// the plate's own values away from the hole (a float highlight above 1.0 included, a
// 16-bit ramp without the master's 8-bit steps) and says their encoding; delivered at
// half the plate's size, the plate's values averaged over each 2x2 block. A DPX whose
// header says its lines are stored bottom to top, under a master made as they are stored
// (its recipe, written before recipes said so, says nothing of orientation), is read as
// that master was made, so that its values lie under the masks drawn on it. An EXR's
// windows place the frames delivered at its own pixels: an overscan is delivered as the
// plate holds it around the display window, windows away from the origin stay there; a
// resized delivery lies at the origin, and the log says an overscan is left out. Delivered
// in display values, the frames say what the plate's header says as well.
TEST_F(Engine, APlateIsDeliveredInItsOwnValuesOutsideTheHole) {
    use_server();
    constexpr int w = 128, h = 32;
    struct Plate {
        const char* what;
        const char* ext;
        int depth;
        const char* encoding;
        cv::Point display_at{};     // an EXR's display window's top-left corner
        int margin_x = 0, margin_y = 0;  // its overscan around the display window
        bool linear_profile = false;     // a PNG whose ICC profile says its values are linear light
    };
    for (const Plate kind : {Plate{"linear float EXR", "exr", CV_32F, "linear"}, Plate{"16-bit PNG", "png", CV_16U, "srgb"},
                             Plate{"16-bit DPX stored bottom to top", "dpx", CV_16U, "srgb"},
                             Plate{"linear float EXR with overscan", "exr", CV_32F, "linear", {}, 8, 6},
                             Plate{"linear float EXR away from the origin", "exr", CV_32F, "linear", {100, 50}},
                             Plate{"16-bit PNG in a linear-light profile", "png", CV_16U, "srgb", {}, 0, 0, true}}) {
        SCOPED_TRACE(kind.what);
        const bool linear = kind.depth == CV_32F;
        const int mx = kind.margin_x, my = kind.margin_y;
        const tsy::plate_stills::Box display{kind.display_at.x, kind.display_at.y, kind.display_at.x + w - 1,
                                             kind.display_at.y + h - 1};
        const tsy::plate_stills::Box data{display.x_min - mx, display.y_min - my, display.x_max + mx, display.y_max + my};
        // The plate's values in 0..1 (as the delivery holds them); a 16-bit plate holds them
        // scaled to its codes.
        const cv::Vec3f background = linear ? cv::Vec3f(0.04f, 0.171f, 0.05f) : cv::Vec3f(0.3f, 0.45f, 0.2f);
        const cv::Vec3f highlight(2.5f, 3.0f, 3.0f);
        const cv::Rect lit(100, 26, 6, 6);
        const tsy::plate_codecs::ExrColour acescg{
            .chromaticities = std::array<float, 8>{0.713f, 0.293f, 0.165f, 0.830f, 0.128f, 0.044f, 0.32168f, 0.33767f}};
        // A float plate's NaN and infinite pixels far from the hole: delivered as they are at
        // the plate's size, and averaged down from the finite values beside them alone.
        const float inf = std::numeric_limits<float>::infinity();
        const std::vector<std::pair<cv::Point, float>> non_finite = {
            {{90, 3}, std::numeric_limits<float>::quiet_NaN()}, {{100, 2}, inf}, {{113, 28}, -inf}};
        const fs::path stills = tmp / tsy::shotdirs::original_subdir();
        const fs::path master = tmp / tsy::shotdirs::frames_subdir();
        fs::remove_all(stills);
        fs::remove_all(master);
        fs::create_directories(stills);
        std::vector<cv::Mat> plate, overscan;  // the display window's pixels, and the data window's
        for (int i = 0; i < kFrames; ++i) {
            cv::Mat f(h, w, CV_32FC3, cv::Scalar(background[0], background[1], background[2]));
            cv::rectangle(f, cv::Rect(20 + i, 10, 12, 12), cv::Scalar(0.02, 0.02, 0.8), cv::FILLED);
            if (linear) f(lit).setTo(cv::Scalar(highlight[0], highlight[1], highlight[2]));
            // A gentle gradient, so that no two columns hold the same values: on a 16-bit plate,
            // steps far finer than the master's.
            for (int x = 0; x < w; ++x) f.col(x) += cv::Scalar(0.001 * x, 0.0, 0.0005 * x);
            // A plate stored bottom to top differs from its rows turned over.
            if (std::string(kind.ext) == "dpx")
                for (int y = 0; y < h; ++y) f.row(y) += cv::Scalar(0.0, 0.0005 * y, 0.0);
            if (linear)
                for (const auto& [at, value] : non_finite) f.at<cv::Vec3f>(at)[1] = value;
            const fs::path file = stills / ("shot010." + std::to_string(1001 + i) + "." + kind.ext);
            if (linear) {
                // The overscan holds a picture of its own around the display window's, in each
                // frame another.
                cv::Mat around(h + 2 * my, w + 2 * mx, CV_32FC3);
                for (int y = 0; y < around.rows; ++y)
                    for (int x = 0; x < around.cols; ++x)
                        around.at<cv::Vec3f>(y, x) = cv::Vec3f(6.0f + i, 0.01f * (y % 5), 0.1f * (x % 9));
                f.copyTo(around(cv::Rect(mx, my, w, h)));
                overscan.push_back(around);
                // Pixels twice as wide as high, as an anamorphic plate's, in ACEScg primaries.
                ASSERT_TRUE(tsy::frame_io::write_exr_frame(
                    file, around,
                    {.pixel_aspect = 2.0f, .colour = acescg,
                     .placement = tsy::plate_codecs::ExrPlacement{
                         .data_x = data.x_min, .data_y = data.y_min, .display_x_min = display.x_min,
                         .display_y_min = display.y_min, .display_x_max = display.x_max,
                         .display_y_max = display.y_max}}));
            } else {
                cv::Mat codes;
                f.convertTo(codes, CV_16U, 65535.0);
                if (std::string(kind.ext) == "dpx") {
                    const fs::path png = tmp / ".stored.png";
                    ASSERT_TRUE(cv::imwrite(png.string(), codes));
                    const auto made = tsy::subprocess::run({.argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i",
                                                                     png.string(), "-pix_fmt", "rgb48be", file.string()},
                                                            .search_path = true});
                    if (made.exit_code != 0) GTEST_SKIP() << "ffmpeg cannot write 16-bit DPX here";
                    std::string bytes = tsy::testing::read_file(file);
                    bytes[768] = 0;  // big-endian orientation 2: bottom to top
                    bytes[769] = 2;
                    tsy::testing::write_file(file, bytes);
                } else if (kind.linear_profile) {
                    tsy::testing::write_file(file, tsy::testing::icc::png_with(tsy::testing::icc::encoded(".png", codes),
                                                                               tsy::testing::icc::linear_srgb()));
                } else {
                    ASSERT_TRUE(cv::imwrite(file.string(), codes));
                }
                codes.convertTo(f, CV_32F, 1.0 / 65535.0);  // the values the plate really holds
                // In sRGB, as its profile brings them there.
                if (kind.linear_profile)
                    f.forEach<cv::Vec3f>([](cv::Vec3f& v, const int*) {
                        for (int ch = 0; ch < 3; ++ch)
                            v[ch] = v[ch] <= 0.0031308f ? 12.92f * v[ch] : 1.055f * std::pow(v[ch], 1.0f / 2.4f) - 0.055f;
                    });
            }
            plate.push_back(f);
        }
        const bool as_stored = std::string(kind.ext) == "dpx";
        tsy::jpeg_proxy::ensure_png_master(
            {.clip_root = tmp.path(), .source = stills, .frame_number_start = 1001, .master_dir = master,
             .recipe = as_stored ? std::optional(tsy::import_recipe::ImportRecipe{.orientation = "as_stored"})
                                 : std::nullopt});
        if (as_stored) {
            tsy::testing::write_file(master / std::string(tsy::jpeg_proxy::MASTER_RECIPE_FILE),
                                     R"({"version": 1, "float_transfer": "srgb"})");
            // The clip's record of where its sequence came from, as such an import kept it.
            tsy::project::detail::_set_clip_meta(tmp.path(), "source",
                                         Json{{"type", "sequence"}, {"original_path", stills.string()}, {"copied", false}});
        }
        clip.input_asset = sm::ClipAsset(master.string(), sm::ASSET_SEQUENCE);
        clip.input_asset->frame_count = kFrames;
        const auto hole = [](int i) { return cv::Rect(18 + i, 8, 16, 16); };
        for (int i = 0; i < kFrames; ++i) {
            cv::Mat m(h, w, CV_8UC1, cv::Scalar(0));
            cv::rectangle(m, hole(i), cv::Scalar(255), cv::FILLED);
            cv::imwrite((mask_dir() / ("layer_1." + std::to_string(1001 + i) + ".png")).string(), m);
        }

        struct Case {
            const char* sample_size;
            int scale;  // plate pixels along each side of one delivered pixel
            bool display_values = false;
        };
        for (const Case c : {Case{"32x128", 1}, Case{"16x64", 2}, Case{"32x128", 1, true}}) {
            SCOPED_TRACE(fmt::format("{}{}", c.sample_size, c.display_values ? " in display values" : ""));
            auto o = options();
            o.sample_size = c.sample_size;
            o.display_values = c.display_values;
            tsy::logging::LogCapture log;
            const fs::path run = service->run_void_cleanup(o);
            const std::string encoding = c.display_values ? "srgb" : kind.encoding;
            EXPECT_EQ(record(run)["params"]["plate_encoding"], encoding);
            EXPECT_EQ(log.contains(fmt::format("holds {} non-finite pixel(s) (NaN or infinite) over the {} delivered frame(s)",
                                                 3 * kFrames, kFrames)),
                      linear && !c.display_values);
            const int s = c.scale;
            // At the plate's own pixels in its own values, the delivery covers the plate's data
            // window too, the display window's pixels at (ox, oy) in it; else the display
            // window alone, the log saying an overscan is left out.
            const bool whole = s == 1 && !c.display_values;
            const int ox = whole ? mx : 0, oy = whole ? my : 0;
            EXPECT_EQ(log.contains("holds pixels outside its display window"), mx > 0 && !whole);
            const auto delivered = names_in(run / "frames");
            ASSERT_EQ(delivered.size(), static_cast<std::size_t>(kFrames));
            for (int i = 0; i < kFrames; ++i) {
                SCOPED_TRACE(delivered[static_cast<std::size_t>(i)]);
                const exr_read::Image got = exr_read::read(run / "frames" / delivered[static_cast<std::size_t>(i)]);
                ASSERT_EQ(got.width, w / s + 2 * ox);
                ASSERT_EQ(got.height, h / s + 2 * oy);
                EXPECT_EQ(tsy::plate_codecs::exr_pixel_aspect(run / "frames" / delivered[static_cast<std::size_t>(i)]),
                          linear ? 2.0f : 1.0f);
                // Every frame's header says what the plate's did of its values, and their
                // encoding as the record does, and lies where the plate lay when it is the
                // plate's own pixels.
                const fs::path frame = run / "frames" / delivered[static_cast<std::size_t>(i)];
                EXPECT_EQ(tsy::plate_codecs::exr_colour(frame), linear ? acescg : tsy::plate_codecs::ExrColour{});
                EXPECT_EQ(tsy::frame_io::exr_string_attribute(frame, "plate_encoding"), encoding);
                const std::optional<tsy::plate_stills::ExrWindows> windows = tsy::plate_stills::exr_windows(frame);
                ASSERT_TRUE(windows);
                const tsy::plate_stills::Box at_origin{0, 0, w / s - 1, h / s - 1};
                EXPECT_EQ(windows->display, s == 1 ? display : at_origin);
                EXPECT_EQ(windows->data, whole ? data : s == 1 ? display : at_origin);
                if (c.display_values) {
                    // The master's display values: the highlight is white, not the plate's 3.0.
                    if (linear) {
                        EXPECT_NEAR(got.at("G", lit.x + 2, lit.y + 2), 1.0, 1e-6);
                    }
                    continue;
                }
                // Around the display window, the plate's overscan as it holds it.
                for (int y = 0; y < got.height; ++y)
                    for (int x = 0; x < got.width; ++x) {
                        if (cv::Rect(ox, oy, w / s, h / s).contains({x, y})) continue;
                        const cv::Vec3f want = overscan[static_cast<std::size_t>(i)].at<cv::Vec3f>(y, x);
                        ASSERT_EQ(got.at("R", x, y), want[2]) << x << "," << y;
                        ASSERT_EQ(got.at("G", x, y), want[1]) << x << "," << y;
                        ASSERT_EQ(got.at("B", x, y), want[0]) << x << "," << y;
                    }
                // Beyond the engine's reach around the hole (the quad mask's 16-pixel blocks, then
                // the engine's growth and blend in delivered pixels): the plate itself. The
                // display window's pixel (x, y) of the delivery.
                const auto shown = [&got, ox, oy](const char* ch, int x, int y) { return got.at(ch, x + ox, y + oy); };
                const cv::Rect object = hole(i);
                const int x0 = object.x / 16 * 16 / s, x1 = (object.br().x + 15) / 16 * 16 / s;
                const cv::Rect reach(x0 - 14, 0, x1 - x0 + 28, h / s);
                int compared = 0;
                for (int y = 0; y < h / s; ++y)
                    for (int x = 0; x < w / s; ++x) {
                        if (reach.contains({x, y})) continue;
                        const cv::Rect block(x * s, y * s, s, s);
                        const cv::Mat own_block = plate[static_cast<std::size_t>(i)](block);
                        if (!cv::checkRange(own_block)) {
                            const cv::Point at = non_finite[0].first.inside(block)   ? non_finite[0].first
                                                 : non_finite[1].first.inside(block) ? non_finite[1].first
                                                                                     : non_finite[2].first;
                            const float value = plate[static_cast<std::size_t>(i)].at<cv::Vec3f>(at)[1];
                            const float g = shown("G", x, y);
                            if (s == 1) {
                                EXPECT_TRUE(std::isnan(value) ? std::isnan(g) : g == value) << x << "," << y << " " << g;
                            } else {
                                // The finite values of the block alone: the three beside it.
                                double sum = 0;
                                for (int yy = block.y; yy < block.br().y; ++yy)
                                    for (int xx = block.x; xx < block.br().x; ++xx)
                                        if (cv::Point(xx, yy) != at)
                                            sum += plate[static_cast<std::size_t>(i)].at<cv::Vec3f>(yy, xx)[1];
                                EXPECT_NEAR(g, sum / 3.0, 1e-5) << x << "," << y;
                            }
                            EXPECT_NEAR(shown("R", x, y), cv::mean(own_block)[2], 1e-5);
                            ++compared;
                            continue;
                        }
                        const cv::Scalar own = cv::mean(own_block);
                        // A float's last bit apart for a DPX (FFmpeg decodes it), far finer than
                        // a 16-bit step (1.5e-5) or a row turned over.
                        // A profile's values within its transform's precision, far finer than
                        // the stored values' distance (0.3 against 0.58).
                        const double tolerance = kind.linear_profile ? 2e-4
                                                 : s == 1           ? (as_stored ? 1e-7 : 0.0)
                                                                    : 1e-5 * std::max(1.0, own[1]);
                        ASSERT_NEAR(shown("R", x, y), own[2], tolerance) << x << "," << y;
                        ASSERT_NEAR(shown("G", x, y), own[1], tolerance) << x << "," << y;
                        ASSERT_NEAR(shown("B", x, y), own[0], tolerance) << x << "," << y;
                        ++compared;
                    }
                EXPECT_GT(compared, w / s * (h / s) / 3);
                if (linear) {
                    EXPECT_NEAR(shown("G", (lit.x + 2) / s, (lit.y + 2) / s), 3.0, 1e-6);
                }
                // No pixel but the plate's own non-finite ones is other than finite.
                for (int y = 0; y < got.height; ++y)
                    for (int x = 0; x < got.width; ++x) {
                        bool theirs = false;
                        for (const auto& nf : non_finite) theirs = theirs || (s == 1 && linear && nf.first == cv::Point(x - ox, y - oy));
                        if (theirs) continue;
                        for (const char* ch : {"R", "G", "B"})
                            ASSERT_TRUE(std::isfinite(got.at(ch, x, y))) << x << "," << y << " " << ch;
                    }
            }
        }
    }
}

// A rectangle beside the object: the crop holds both, so the object is removed; a run
// whose crop holds nothing to remove fails saying so, before the engine runs.
TEST_F(Engine, AnEffectRectangleBesideTheObjectStillRemovesIt) {
    use_server();
    layer->effect_rects = {pb::Box{0.75, 0.1, 0.85, 0.3}};
    auto o = options();
    o.crop_to_layer = true;
    const fs::path run = service->run_void_cleanup(o);
    const Json p = record(run)["params"];
    ASSERT_TRUE(p["crop_box"].is_array()) << p;
    const double x = p["crop_box"][0].get<double>(), y = p["crop_box"][1].get<double>();
    const double w = p["crop_box"][2].get<double>(), h = p["crop_box"][3].get<double>();
    // Every mask (x 18..41, y 8..24) and the rectangle (x 48..54, y 4..11) lie inside it.
    EXPECT_LE(x, 18.0);
    EXPECT_LE(y, 4.0);
    EXPECT_GE(x + w, 54.0);
    EXPECT_GE(y + h, 24.0);
    const auto preview = names_in(run / "proxy");
    ASSERT_EQ(preview.size(), static_cast<std::size_t>(kFrames));
    for (std::size_t i = 0; i < preview.size(); ++i) {
        SCOPED_TRACE(i);
        const cv::Mat shown = cv::imread((run / "proxy" / preview[i]).string());
        // The red object's middle shows the background again.
        const cv::Vec3b at = shown.at<cv::Vec3b>(16, 26 + static_cast<int>(i));
        EXPECT_LT(at[2], 200) << at;
        EXPECT_GT(at[0], 20) << at;
    }

    for (int n = 1001; n <= 1000 + kFrames; ++n)
        cv::imwrite((mask_dir() / ("layer_1." + std::to_string(n) + ".png")).string(),
                    cv::Mat(kHeight, kWidth, CV_8UC1, cv::Scalar(0)));
    const std::size_t before = run_folders().size();
    const std::string text = failure<tsy::RuzevuzidError>(o);
    EXPECT_NE(text.find("VOID: layer 1 has nothing to remove: none of the 8 mask frame(s) in "), std::string::npos)
        << text;
    EXPECT_NE(text.find("has a pixel to remove inside the crop ("), std::string::npos) << text;
    EXPECT_EQ(run_folders().size(), before);
}

TEST_F(Engine, PassTwoWithoutItsWeightsOrFailingKeepsPassOneWithOneWarning) {
    struct Case {
        const char* name;
        bool weights;
        std::string warning;
    };
    use_server();
    // The cpu engine fails a pass at its third step: Pass 1 takes two, Pass 2 four.
    tsy::testing::write_file(backbone() / std::string(ec::OOM_MARKER), "3\n");
    const Case cases[] = {
        {"weights missing", false, "Pass 2 weights not found -- skipping refinement"},
        {"the pass fails", true, "Pass 2 failed (ServerError) -- using Pass 1 output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.weights) fs::rename(pass2_weights(), tmp / "away.safetensors");
        if (c.weights && !fs::exists(pass2_weights())) fs::rename(tmp / "away.safetensors", pass2_weights());
        service = std::make_unique<Service>();
        use_server();
        warnings.clear();
        logs.clear();
        auto o = options();
        o.enable_pass2 = true;
        o.pass2_num_inference_steps = 4;
        const fs::path run = service->run_void_cleanup(o);
        EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
        EXPECT_EQ(record(run)["params"]["raw_dump_pass"], "pass1");
        EXPECT_EQ(names_in(run / "frames").size(), static_cast<std::size_t>(kFrames));
        EXPECT_FALSE(fs::exists(run / "pass1"));
        EXPECT_EQ(lines(c.weights ? tsy::logging::Level::error : tsy::logging::Level::warning).size(), 1u);
        // A failed Pass 2 keeps the client.
        EXPECT_NE(service->_void_wrapper.get(), nullptr);
    }
}

TEST_F(Engine, OutOfMemoryInPassOneGivesTheHintDropsTheClientAndRemovesTheFolder) {
    use_server();
    tsy::testing::write_file(backbone() / std::string(ec::OOM_MARKER), "1\n");
    struct Case {
        std::string mode;
        std::string hint;
    };
    const Case cases[] = {
        {"model_cpu_offload_and_qfloat8", "Lower the Resolution or choose Sequential."},
        {tsy::void_vram_estimate::MODE_SEQUENTIAL, "Lower the Resolution."},
    };
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        auto o = options();
        o.gpu_memory_mode = c.mode;
        const std::string text = failure<tsy::RuzevuzidError>(o);
        const std::string head = "VOID ran out of GPU memory processing 'shot010'. " + c.hint + " (";
        EXPECT_EQ(text.rfind(head, 0), 0u) << text;
        EXPECT_NE(text.find("CUDA out of memory"), std::string::npos) << text;
        EXPECT_EQ(text.back(), ')');
        EXPECT_EQ(service->_void_wrapper.get(), nullptr);
        EXPECT_EQ(service->_active_model.load(), ActiveModel::NONE);
        EXPECT_TRUE(run_folders().empty());
        // Every run starts a fresh client.
        EXPECT_EQ(clients_made, ++made);
    }
    EXPECT_EQ(tsy::shotdirs::next_cleanup_run(layer_dir()), 3);
}

TEST_F(Engine, ACancellationFromACallbackInEitherPassStopsTheEngineAndRemovesTheFolder) {
    use_server();
    auto o = options();
    o.enable_pass2 = true;
    std::string pass;
    int version = 1;
    for (const char* p : {"Pass 1", "Pass 2"}) {
        SCOPED_TRACE(p);
        pass = p;
        // A context of its own per job: a cancelled one stays cancelled.
        tsy::progress::ProgressContext fresh{{.clip_name = "shot010"}};
        fresh.on_progress = ctx.on_progress;
        o.ctx = &fresh;
        on_report = [&](const tsy::progress::ProgressReport& r) {
            if (r.stage.rfind(pass, 0) == 0) fresh.request_cancel();
        };
        failure<tsy::JobCancelledError>(o);
        EXPECT_EQ(service->_void_wrapper.get(), nullptr);
        EXPECT_EQ(service->_active_model.load(), ActiveModel::NONE);
        EXPECT_TRUE(run_folders().empty());
        EXPECT_EQ(tsy::shotdirs::next_cleanup_run(layer_dir()), ++version);
    }
    EXPECT_EQ(clients_made, 2);
}

// The clean plate is dreamt through reads, flow, carries, steps and writes whose time
// grows with the shot: Pass 1's dreaming moves the bar in many small steps over its whole
// stretch, however the clip is cut into windows and however many steps it takes, and a
// cancel is seen between two of them.
TEST_F(Engine, PassOneDreamsTheCleanPlateInManySmallMovesAndACancelStopsIt) {
    use_server();
    const std::string dreaming = "Pass 1: " + std::string(pt::DREAMING_PLATE);
    const std::string writing = "Pass 1: " + std::string(pt::WRITING_FRAMES);
    struct Case {
        const char* name;
        std::int64_t window;
        std::int64_t steps;
    };
    const Case cases[] = {
        {"one window, two steps", 85, 2},
        {"windows of five, one step", 5, 1},
        {"windows of five, six steps", 5, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        auto o = options();
        o.temporal_window_size = c.window;
        o.num_inference_steps = c.steps;
        service->run_void_cleanup(o);
        // The stretch runs from where the dreaming begins to where the writing begins. The
        // first report of a part names it where the part before left the bar; the next one
        // stands at the part's start (the writing reports nothing more of its own).
        std::vector<std::int64_t> at;
        std::optional<std::int64_t> end;
        for (const auto& r : reports) {
            if (r.stage == dreaming) at.push_back(r.current);
            if (r.stage == writing) end = r.current;
        }
        ASSERT_GE(at.size(), 2u);
        ASSERT_TRUE(end);
        at.erase(at.begin());
        const std::int64_t begin = at.front(), span = *end - begin;
        ASSERT_GE(span, 10) << "the stretch is too short to tell";
        std::int64_t widest = 0;
        for (std::size_t i = 1; i < at.size(); ++i) {
            EXPECT_GT(at[i], at[i - 1]) << "a report that does not move the bar, or moves it back";
            widest = std::max(widest, at[i] - at[i - 1]);
        }
        widest = std::max(widest, *end - at.back());
        // A frame handed on is the dearest piece: at least a move for each frame, and none
        // wider than a fifth of the stretch.
        EXPECT_GE(at.size(), static_cast<std::size_t>(kFrames)) << at.size() << " positions over " << span;
        EXPECT_LE(widest * 5, span) << "a move of " << widest << " of " << span;
    }

    // A cancel a few moves into the dreaming ends the run there.
    tsy::progress::ProgressContext fresh{{.clip_name = "shot010"}};
    fresh.on_progress = ctx.on_progress;
    int moves = 0;
    on_report = [&](const tsy::progress::ProgressReport& r) {
        if (r.stage == dreaming && ++moves == 4) fresh.request_cancel();
        EXPECT_NE(r.stage, writing) << "the run went on past the cancel";
    };
    auto o = options();
    o.ctx = &fresh;
    failure<tsy::JobCancelledError>(o);
    on_report = nullptr;
    EXPECT_EQ(moves, 4);
    EXPECT_EQ(service->_void_wrapper.get(), nullptr);
    EXPECT_EQ(run_folders(), (std::vector<std::string>{"v001", "v002", "v003"}));
}

TEST_F(Engine, AJobStoppedThroughTheResidencyEndsCancelledNotFailed) {
    // Every request waits a while in the server before it runs, with nothing to report:
    // the stop can only come from outside, by ending the child.
    server_env = {{"TESSALY_ERASEHOST_TEST_STALL_MS", "1500"}};
    use_server();
    std::atomic<bool> stop{false};
    ctx.cancel_source = [&stop] { return stop.load(); };
    std::thread stopper;
    on_report = [&](const tsy::progress::ProgressReport& r) {
        if (r.stage.rfind("Pass 1", 0) != 0 || stopper.joinable()) return;
        stopper = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            stop = true;
            service->abort_active_engine(tsy::workline::JobType::VOID_CLEANUP);
        });
    };
    failure<tsy::JobCancelledError>(options());
    stopper.join();
    EXPECT_EQ(service->_void_wrapper.get(), nullptr);
    EXPECT_TRUE(run_folders().empty());
    EXPECT_EQ(tsy::shotdirs::next_cleanup_run(layer_dir()), 2);
}

// --- Through the recording fake client ----------------------------------------------------

class Faked : public Engine {
protected:
    // What the fake's Pass 1 delivers: the asked count plus this.
    int pass1_extra = 0;
    int pass2_extra = 0;
    std::function<void(const Json& params)> during_pass1{};

    Faked() {
        fakes.setup_void = [this](tsy::clients::testing::FakeVoidWrapper& w) {
            w.on_call = [this](const tsy::clients::testing::Call& c) -> Json {
                const bool one = c.op == "void.predict", two = c.op == "void.predict_pass2";
                if (!one && !two) return Json::object();
                const Json& d = c.params["delivery"];
                if (one && during_pass1) during_pass1(c.params);
                write_delivery(d["dir"].get<std::string>(), d["stem"].get<std::string>(), d["first"].get<std::int64_t>(),
                               d["count"].get<std::int64_t>() + (one ? pass1_extra : pass2_extra));
                return Json{{"elapsed_sec", 2.5}};
            };
        };
        service->set_client_factories(fakes.factories());
    }
    std::size_t calls(const char* op) const { return fakes.log->count(op); }
};

TEST_F(Faked, AHoleInTheMasksIsRefusedBeforeTheEngine) {
    for (int n : {1004, 1005}) fs::remove(mask_dir() / ("layer_1." + std::to_string(n) + ".png"));
    clip.input_asset->frame_count = 0;  // no expected range: the selection decides
    EXPECT_EQ(failure<tsy::RuzevuzidError>(options()),
              "VOID: masks for layer 1 jump from frame 1003 to 1006. A cleanup covers one unbroken range -- track or "
              "paint the missing frames, or set IN/OUT to a range that has them all.");
    EXPECT_EQ(calls("void.predict"), 0u);
    EXPECT_TRUE(run_folders().empty());
}

TEST_F(Faked, AMissingPlateFrameIsRefusedBeforeTheEngineNamingIt) {
    fs::remove(tmp / "frames" / "shot010.1004.png");
    const std::string text = failure<tsy::RuzevuzidError>(options());
    EXPECT_NE(text.find("clip 'shot010' has no plate frame 1004 in " + (tmp / "frames").string()), std::string::npos)
        << text;
    EXPECT_NE(text.find((mask_dir() / "layer_1.1004.png").string()), std::string::npos) << text;
    EXPECT_EQ(calls("void.predict"), 0u);
    EXPECT_TRUE(run_folders().empty());
}

// The record tells the plate's format beside the size the engine delivered, and a plate
// whose shape the delivered size does not keep is said to be so.
TEST_F(Faked, TheRecordGivesThePlateSizeAndWhetherTheDeliveryKeepsItsShape) {
    struct Case {
        int width, height;
        const char* sample_size;
        bool crop;
        bool mismatch;
    };
    const Case cases[] = {
        {202, 150, "432x592", false, true},  // delivered 592x432: 1.370 against 1.347
        {128, 64, "32x64", false, false},
        {64, 36, "32x64", true, false},      // the crop grows to the sample's shape
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        for (int i = 0; i < kFrames; ++i) {
            cv::Mat f(c.height, c.width, CV_8UC3, cv::Scalar(40, 90, 160));
            cv::imwrite((tmp / "frames" / ("shot010." + std::to_string(1001 + i) + ".png")).string(), f);
            cv::Mat m(c.height, c.width, CV_8UC1, cv::Scalar(0));
            cv::rectangle(m, cv::Rect(c.width / 3, c.height / 3, c.width / 4, c.height / 4), cv::Scalar(255),
                          cv::FILLED);
            cv::imwrite((mask_dir() / ("layer_1." + std::to_string(1001 + i) + ".png")).string(), m);
        }
        layer->constraint_bbox = c.crop ? pb::Box{0.25, 0.25, 0.75, 0.75} : pb::FULL_FRAME_BOX;
        auto o = options();
        o.sample_size = c.sample_size;
        o.crop_to_layer = c.crop;
        const Json p = record(service->run_void_cleanup(o))["params"];
        EXPECT_EQ(p["plate_wh"], Json::array({c.width, c.height}));
        EXPECT_EQ(p["input_aspect_mismatch"], c.mismatch) << p;
    }
}

// A Pass 2 that fails after writing some of its frames leaves none of them: the run is
// Pass 1's, whole, and its folder holds nothing half-written.
TEST_F(Faked, AFailedPassTwoLeavesNoneOfItsFrames) {
    fakes.setup_void = [this](tsy::clients::testing::FakeVoidWrapper& w) {
        w.on_call = [](const tsy::clients::testing::Call& c) -> Json {
            const bool one = c.op == "void.predict", two = c.op == "void.predict_pass2";
            if (!one && !two) return Json::object();
            const Json& d = c.params["delivery"];
            write_delivery(d["dir"].get<std::string>(), d["stem"].get<std::string>(), d["first"].get<std::int64_t>(),
                           two ? 3 : d["count"].get<std::int64_t>());
            if (two) throw tsy::ServerError("the server went away");
            return Json{{"elapsed_sec", 2.5}};
        };
    };
    service->set_client_factories(fakes.factories());
    auto o = options();
    o.enable_pass2 = true;
    const fs::path run = service->run_void_cleanup(o);
    EXPECT_EQ(record(run)["params"]["raw_dump_pass"], "pass1");
    EXPECT_EQ(names_in(run / "frames").size(), static_cast<std::size_t>(kFrames));
    EXPECT_FALSE(fs::exists(run / "pass2"));
}

// A run that was killed leaves its version folder without a record; the next run of the
// layer removes it at once, however young, and passes over a folder a live run holds and a
// finished run.
TEST_F(Faked, TheNextRunSweepsTheFolderOfAKilledRun) {
    const fs::path finished = service->run_void_cleanup(options());  // v001
    fs::create_directories(layer_dir() / "v002" / "frames");
    write_delivery(layer_dir() / "v002" / "frames", "TSY_void_Red_Car_v002", 1001, 5);
    fs::create_directories(layer_dir() / "v003");
    const int held = ::open((layer_dir() / "v003").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const fs::path next = service->run_void_cleanup(options());
    ::close(held);
    EXPECT_EQ(next, layer_dir() / "v004");
    EXPECT_EQ(run_folders(), (std::vector<std::string>{"v001", "v003", "v004"}));
    EXPECT_TRUE(fs::exists(finished / "params.json"));
}

TEST_F(Faked, AWrongDeliveredCountFailsTheRun) {
    for (int extra : {-1, 1}) {
        SCOPED_TRACE(extra);
        pass1_extra = extra;
        EXPECT_EQ(failure<tsy::RuzevuzidError>(options()),
                  "VOID wrote " + std::to_string(kFrames + extra) + " frame(s) for a 8-frame run");
        EXPECT_TRUE(run_folders().empty());
    }
}

TEST_F(Faked, APassTwoResultThatIsNotWholeIsNotPlaced) {
    pass2_extra = -1;
    auto o = options();
    o.enable_pass2 = true;
    const fs::path run = service->run_void_cleanup(o);
    EXPECT_EQ(warnings, std::vector<std::string>{"Pass 2 result is incomplete -- using Pass 1 output"});
    EXPECT_EQ(lines(tsy::logging::Level::warning),
              std::vector<std::string>{"VOID Pass 2 for 'shot010' layer 1 did not leave the run's 8 frame(s) -- keeping Pass 1"});
    EXPECT_EQ(names_in(run / "pass2").size(), static_cast<std::size_t>(kFrames - 1));
    EXPECT_FALSE(fs::exists(run / "pass1"));
    EXPECT_EQ(record(run)["params"]["raw_dump_pass"], "pass1");
}

TEST_F(Faked, PassTwoRunsWhenAskedOrForLongEnoughRuns) {
    struct Case {
        bool enable;
        std::optional<std::int64_t> min_frames;
        bool runs;
    };
    const Case cases[] = {{true, 100, true}, {false, std::nullopt, false}, {false, kFrames, true}, {false, kFrames + 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.enable) + " " + std::to_string(c.min_frames.value_or(-1)));
        fakes.log->clear();
        auto o = options();
        o.enable_pass2 = c.enable;
        o.pass2_min_frames = c.min_frames;
        const fs::path run = service->run_void_cleanup(o);
        EXPECT_EQ(calls("void.predict_pass2"), c.runs ? 1u : 0u);
        EXPECT_EQ(record(run)["params"]["raw_dump_pass"], c.runs ? "pass2" : "pass1");
    }
}

TEST_F(Faked, ALengthLimitBelowTheRunIsRaisedForBothPassesAndNeverLowered) {
    struct Case {
        std::int64_t limit;
        std::int64_t sent;  // eight frames need 13: 4k + 1 with k odd
        bool logged;
    };
    const Case cases[] = {{5, 13, true}, {13, 13, false}, {197, 197, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        fakes.log->clear();
        logs.clear();
        auto o = options();
        o.enable_pass2 = true;
        o.max_video_length = c.limit;
        const fs::path run = service->run_void_cleanup(o);
        int passes = 0;
        for (const auto& call : fakes.log->calls()) {
            if (call.op != "void.predict" && call.op != "void.predict_pass2") continue;
            ++passes;
            EXPECT_EQ(call.params["max_video_length"], c.sent) << call.op;
        }
        EXPECT_EQ(passes, 2);
        EXPECT_EQ(record(run)["params"]["max_video_length"], c.sent);
        const auto info = lines(tsy::logging::Level::info);
        const std::string line = "VOID: raising max_video_length " + std::to_string(c.limit) + " -> 13 (n_real=8)";
        EXPECT_EQ(std::count(info.begin(), info.end(), line), c.logged ? 1 : 0);
    }
}

TEST_F(Faked, AFailingPreviewWarnsOnceAndTheRecordIsStillWritten) {
    // A file where the preview folder goes, whether or not the run has made the folder by
    // then (the previews made ahead may have).
    during_pass1 = [](const Json& p) {
        const fs::path proxy = fs::path(p["raw_dump_dir"].get<std::string>()).parent_path() / "proxy";
        std::error_code ec;
        fs::remove_all(proxy, ec);
        tsy::testing::write_file(proxy, "x");
    };
    const fs::path run = service->run_void_cleanup(options());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("could not build the run preview: ", 0), 0u) << warnings[0];
    EXPECT_TRUE(fs::exists(run / "params.json"));
    EXPECT_EQ(record(run)["elapsed_sec"], 2.5);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().current, 100);
}

TEST_F(Faked, AClipThatCannotBecomeReadyWarnsAndTheRunStillCompletes) {
    clip.state = sm::Shotmemo::EXTRACTING;
    const fs::path run = service->run_void_cleanup(options());
    EXPECT_EQ(run, layer_dir() / "v001");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("State transition after VOID: Clip 'shot010': ", 0), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find("EXTRACTING -> READY"), std::string::npos) << warnings[0];
    EXPECT_EQ(clip.state, sm::Shotmemo::EXTRACTING);
    EXPECT_TRUE(fs::exists(run / "params.json"));
}

TEST_F(Faked, ACropRunRecordsItsCropFiguresAndItsPreviewKeepsThePlateSize) {
    layer->constraint_bbox = {0.25, 0.25, 0.75, 0.75};
    auto o = options();
    o.crop_to_layer = true;
    o.source_layer_ids = std::vector<std::int64_t>{1};
    const fs::path run = service->run_void_cleanup(o);
    const Json p = record(run)["params"];
    ASSERT_TRUE(p["crop_box"].is_array());
    const double cw = p["crop_box"][2].get<double>(), ch = p["crop_box"][3].get<double>();
    const double sw = p["sample_effective_wh"][0].get<double>(), sh = p["sample_effective_wh"][1].get<double>();
    EXPECT_DOUBLE_EQ(p["crop_scale"]["x"].get<double>(), cw / sw);
    EXPECT_DOUBLE_EQ(p["crop_scale"]["y"].get<double>(), ch / sh);
    EXPECT_DOUBLE_EQ(p["crop_aspect_delta"].get<double>(), std::abs(cw / ch - sw / sh));
    EXPECT_EQ(p["input_aspect_mismatch"], false);
    const auto preview = names_in(run / "proxy");
    ASSERT_EQ(preview.size(), static_cast<std::size_t>(kFrames));
    const cv::Mat shown = cv::imread((run / "proxy" / preview[0]).string());
    EXPECT_EQ(shown.size(), cv::Size(kWidth, kHeight));
    // The delivered grey lies inside the crop box; outside it the plate stays.
    const int x = static_cast<int>(p["crop_box"][0].get<double>());
    const int y = static_cast<int>(p["crop_box"][1].get<double>());
    EXPECT_NEAR(shown.at<cv::Vec3b>(y + 1, x + 1)[1], 128, 4);
    EXPECT_NEAR(shown.at<cv::Vec3b>(0, 0)[1], 90, 4);
}

TEST_F(Faked, AFailedPassOfAJobAskedToStopIsACancellation) {
    fakes.setup_void = [this](tsy::clients::testing::FakeVoidWrapper& w) {
        w.on_call = [this](const tsy::clients::testing::Call& c) -> Json {
            if (c.op != "void.predict") return Json::object();
            ctx.request_cancel();
            throw tsy::ServerError("VOID cancelled");
        };
    };
    service->set_client_factories(fakes.factories());
    failure<tsy::JobCancelledError>(options());
    EXPECT_EQ(calls("void.cancel"), 1u);
    EXPECT_EQ(service->_void_wrapper.get(), nullptr);
    EXPECT_EQ(service->_active_model.load(), ActiveModel::NONE);
    EXPECT_TRUE(run_folders().empty());

    // Without the stop request the same failure is the run's own, and the client stays.
    fakes.setup_void = [](tsy::clients::testing::FakeVoidWrapper& w) {
        w.on_call = [](const tsy::clients::testing::Call& c) -> Json {
            if (c.op == "void.predict") throw tsy::ServerError("video_path not found: /x");
            return Json::object();
        };
    };
    service = std::make_unique<Service>();
    service->set_client_factories(fakes.factories());
    tsy::progress::ProgressContext fresh{{.clip_name = "shot010"}};
    auto o = options();
    o.ctx = &fresh;
    EXPECT_EQ(failure<tsy::RuzevuzidError>(o), "VOID failed for 'shot010' layer 1: video_path not found: /x")
        << "the failure names the engine, the clip and the layer";
    EXPECT_NE(service->_void_wrapper.get(), nullptr);
}

TEST_F(Faked, APassTwoThatFailsOnceTheJobWasAskedToStopEndsTheRunCancelled) {
    // Pass 1 delivers; the stop ends the child during Pass 2. Taken for an ordinary Pass 2
    // failure, the run would complete on Pass 1's frames and the job count as done.
    fakes.setup_void = [this](tsy::clients::testing::FakeVoidWrapper& w) {
        w.on_call = [this](const tsy::clients::testing::Call& c) -> Json {
            if (c.op == "void.predict") {
                const Json& d = c.params["delivery"];
                write_delivery(d["dir"].get<std::string>(), d["stem"].get<std::string>(),
                               d["first"].get<std::int64_t>(), d["count"].get<std::int64_t>());
                return Json{{"elapsed_sec", 1.0}};
            }
            if (c.op != "void.predict_pass2") return Json::object();
            ctx.request_cancel();
            throw tsy::ServerError("VOID server stopped");
        };
    };
    service->set_client_factories(fakes.factories());
    auto o = options();
    o.enable_pass2 = true;
    failure<tsy::JobCancelledError>(o);
    EXPECT_EQ(calls("void.cancel"), 1u);
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    EXPECT_EQ(service->_void_wrapper.get(), nullptr);
    EXPECT_EQ(service->_active_model.load(), ActiveModel::NONE);
    EXPECT_TRUE(run_folders().empty());
}

TEST_F(Faked, APassOneDeliveryThatCannotBeListedFailsWithItsFolderAndTheCause) {
    fs::path dir;
    fakes.setup_void = [&dir](tsy::clients::testing::FakeVoidWrapper& w) {
        w.on_call = [&dir](const tsy::clients::testing::Call& c) -> Json {
            if (c.op != "void.predict") return Json::object();
            // The engine said it finished, but its delivery folder is not there.
            dir = c.params["delivery"]["dir"].get<std::string>();
            fs::remove_all(dir);
            return Json{{"elapsed_sec", 1.0}};
        };
    };
    service->set_client_factories(fakes.factories());
    try {
        service->run_void_cleanup(options());
        ADD_FAILURE() << "no failure";
    } catch (const tsy::RuzevuzidError& e) {
        EXPECT_EQ(std::string(e.what()), "VOID finished but left no frames in " + dir.string());
        bool caused_by_the_listing = false;
        try {
            std::rethrow_if_nested(e);
        } catch (const fs::filesystem_error&) {
            caused_by_the_listing = true;
        } catch (...) {
        }
        EXPECT_TRUE(caused_by_the_listing);
    }
    EXPECT_EQ(calls("void.predict_pass2"), 0u);
    // Not an engine fault: the client stays for the next run.
    EXPECT_EQ(calls("void.cancel"), 0u);
    EXPECT_NE(service->_void_wrapper.get(), nullptr);
    EXPECT_TRUE(run_folders().empty());
}

}  // namespace passes_test
