// Where a clip's plate lies and how large its frames are, with clip-like records whose
// resolver takes fewer arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/ffmpeg_tools.h"
#include "backend/base/core/errors.h"
#include "backend/base/jobs/progress.h"
#include "backend/base/tests/support.h"
#include "backend/holefill/plate.h"
#include "backend/shotmemo/clip_entry.h"

namespace plate_test {

namespace fs = std::filesystem;
namespace hf = tsy::holefill;
using tsy::Json;
using tsy::testing::TempDir;
using tsy::testing::write_file;

// Runs f and hands back the message of the filesystem_error it throws, so a caller can search that
// text. The error code is checked with EXPECT, so a wrong code fails the test yet the message is
// still returned. When f throws nothing, a failure is recorded and the empty result makes the
// caller's search fail as well; an exception of another type passes through to gtest.
std::string not_found_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        return e.what();
    }
    ADD_FAILURE() << "no failure";
    return {};
}

TEST(PlateDir, TheResolverFormsAreTriedInOrder) {
    struct Case {
        const char* name;
        bool with_progress, of_kind, bare;
        // Makes the first form throw TypeError once it has been called. The resolver takes that as
        // a form the clip does not support and moves on to the next one instead of failing.
        bool first_raises_type_error;
        std::vector<std::string> expected_calls;
    };
    const Case cases[] = {
        {"both keywords", true, true, true, false, {"kind+progress master with callback"}},
        {"kind alone", false, true, true, false, {"kind master"}},
        {"no arguments", false, false, true, false, {"bare"}},
        {"a type error inside the first form", true, true, true, true,
         {"kind+progress master with callback", "kind master"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tsy::progress::ProgressContext ctx;
        std::vector<std::string> calls;
        hf::PlateClip clip;
        // A form the row does not offer stays an empty std::function, which is how the clip shows
        // that it lacks it. The lambdas hold references to calls and c, which is sound because
        // clip dies within the same iteration.
        if (c.with_progress)
            clip.frames_dir_with_progress = [&](const std::string& kind, const hf::FolderProgress& cb) -> std::optional<std::string> {
                // The call is recorded before the throw below, so an attempt that fails still
                // counts: the last row expects two entries, the refused form and then the kind
                // alone.
                calls.push_back("kind+progress " + kind + (cb ? " with callback" : " without"));
                if (c.first_raises_type_error) throw tsy::TypeError("frames_dir() got an unexpected keyword argument");
                return "/frames/" + kind;
            };
        if (c.of_kind)
            clip.frames_dir_of_kind = [&](const std::string& kind) -> std::optional<std::string> {
                calls.push_back("kind " + kind);
                return "/frames/" + kind;
            };
        if (c.bare)
            clip.frames_dir = [&]() -> std::optional<std::string> {
                calls.push_back("bare");
                return "/frames/default";
            };
        // No kind is passed here, so the "master" in the recorded calls is the resolver's default.
        const fs::path got = hf::_resolve_plate_dir(clip, &ctx);
        EXPECT_EQ(calls, c.expected_calls);
        // The condition groups as (bare && !of_kind). It holds for the "no arguments" row alone;
        // the other three end in a form that is given the kind and so answer /frames/master.
        EXPECT_EQ(got, c.bare && !c.of_kind ? fs::path("/frames/default") : fs::path("/frames/master"));
    }
}

TEST(PlateDir, FallsBackToTheInputAssetButNeverPastAChosenInput) {
    hf::PlateClip movie;
    movie.frames_dir = [] { return std::optional<std::string>(""); };  // empty: no folder
    movie.input_asset_path = "/clips/shot/plate.mov";
    movie.name = "shot";
    EXPECT_EQ(hf::_resolve_plate_dir(movie), fs::path("/clips/shot/plate.mov"));

    // Differs from movie in model_input alone. The input asset path is still set, yet it must not
    // stand in for the input that was chosen.
    hf::PlateClip chosen = movie;
    chosen.model_input = "";
    EXPECT_NE(not_found_text([&] { hf::_resolve_plate_dir(chosen); })
                  .find("the input chosen for the models is missing in 'shot'"),
              std::string::npos);

    // With no name set, the message calls the clip 'clip', and it names the kind that was asked
    // for.
    hf::PlateClip nothing;
    EXPECT_NE(not_found_text([&] { hf::_resolve_plate_dir(nothing, nullptr, "proxy"); })
                  .find("no proxy frames or input asset available for 'clip'"),
              std::string::npos);
}

TEST(PlateDir, TheClipRecordsResolverGetsTheKindAndTheContextsCallback) {
    TempDir tmp("tsy-plate");
    const fs::path frames = tmp / "source/plate/frames";
    fs::create_directories(frames);
    tsy::shotmemo::ClipEntry clip;
    clip.name = "shot";
    clip.root_path = tmp.path().string();
    clip.input_asset = tsy::shotmemo::ClipAsset(frames.string(), tsy::shotmemo::ASSET_SEQUENCE);
    tsy::progress::ProgressContext ctx;
    EXPECT_EQ(hf::_resolve_plate_dir(hf::plate_clip_of(clip), &ctx, "master"), frames);
}

// cv::Mat takes rows before columns, hence h before w, while the sizes compared below are width
// first. A failed ASSERT leaves only this helper, not the test that called it.
void write_image(const fs::path& p, int w, int h) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(cv::imwrite(p.string(), cv::Mat(h, w, CV_16UC3, cv::Scalar(1000, 2000, 3000))));
}

TEST(PlateFrameSize, ProbeThenScanThenTheVideoRecord) {
    TempDir tmp("tsy-plate-size");
    hf::PlateClip clip;
    clip.root_path = (tmp / "clip").string();

    write_image(tmp / "ldr/0002.png", 64, 36);
    // Sorts ahead of the PNG but is not an LDR frame, so the expected 64x36 shows that the LDR
    // frame wins over path order.
    write_image(tmp / "ldr/0001.tif", 10, 10);
    EXPECT_EQ(hf::_plate_frame_size(tmp / "ldr", clip), (std::pair<std::int64_t, std::int64_t>{64, 36}));

    // No LDR frame: the first plate frame in path order that decodes.
    write_file(tmp / "hdr/0001.TIF", "broken");
    write_image(tmp / "hdr/0002.tif", 40, 30);
    // A folder named like a frame, first in path order. The scan must pass over it and over the
    // undecodable 0001.TIF to reach 0002.tif, 40x30.
    fs::create_directories(tmp / "hdr/0000.tif");
    EXPECT_EQ(hf::_plate_frame_size(tmp / "hdr", clip), (std::pair<std::int64_t, std::int64_t>{40, 30}));

    // Nothing on disk: the clip's video record, when its size is whole.
    EXPECT_EQ(hf::_plate_frame_size(tmp / "missing", clip), (std::pair<std::int64_t, std::int64_t>{0, 0}));
    tsy::ffmpeg_tools::write_video_metadata(tmp / "clip", Json{{"width", 1920}, {"height", 1080}});
    EXPECT_EQ(hf::_plate_frame_size(tmp / "missing", clip), (std::pair<std::int64_t, std::int64_t>{1920, 1080}));
    // A zero width, a missing height and a width that is no number. Each gives {0, 0} as a whole,
    // never a half-known size such as 1920 by 0, and none of them throws.
    for (const Json& record : {Json{{"width", 0}, {"height", 1080}}, Json{{"width", 1920}}, Json{{"width", "wide"}, {"height", 1}}}) {
        SCOPED_TRACE(record.dump());
        tsy::ffmpeg_tools::write_video_metadata(tmp / "clip", record);
        EXPECT_EQ(hf::_plate_frame_size(tmp / "missing", clip), (std::pair<std::int64_t, std::int64_t>{0, 0}));
    }
    // Without a root path there is no folder to look for a record in, and the answer is again {0,
    // 0} rather than an error.
    hf::PlateClip rootless;
    EXPECT_EQ(hf::_plate_frame_size(tmp / "missing", rootless), (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

}  // namespace plate_test
