// Frame-by-frame removal of a layer's mask files.
#include <gtest/gtest.h>

#include <algorithm>

#include "backend/base/clip/deletion.h"
#include "backend/base/mattes/layer_artifacts.h"
#include "backend/base/tests/support.h"

namespace deletion_frames_test {

namespace fs = std::filesystem;
namespace del = tsy::deletion;
using tsy::testing::write_file;

std::vector<std::string> planned_names(const del::FramePlan& plan) {
    std::vector<std::string> out;
    for (const auto& f : plan.planned) out.push_back(f.path.filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class FrameRemoval : public ::testing::Test {
protected:
    tsy::testing::TempDir tmp;
    fs::path hard = tmp / "alpha" / "Hard";
    fs::path raw = hard / "_raw";
    del::CollectFramesOptions options{
        .frames = {1001, 1002},
        .clip_range = std::pair<std::int64_t, std::int64_t>{1000, 1009},
        .live_obj_ids = {9},
        .member_obj_ids = {{3, {3, 7}}},
        .stores = {"alpha/Hard", "alpha/Hard/_raw"},
        .bases = {{"alpha/Hard", hard}, {"alpha/Hard/_raw", raw}},
        .exts = {"png"},
    };

    void SetUp() override {
        for (int f : {1000, 1001, 1002, 1050}) write_file(hard / "layer_3" / ("layer_3." + std::to_string(f) + ".png"), "m");
        write_file(hard / "layer_3" / "layer_3.1001.exr", "m");      // not a PNG
        write_file(hard / "layer_4" / "layer_4.1001.png", "m");      // another layer
        write_file(raw / "obj_7.1001.png", "m");                     // a member, flat in the store
        write_file(raw / "obj_7" / "obj_7.1002.png", "m");           // a member, in its own folder
        write_file(raw / "obj_3.1005.png", "m");                     // in the clip, outside the window
        write_file(raw / "obj_9.1001.png", "m");                     // an object of a live layer
        write_file(raw / "obj_5.1001.png", "m");                     // no object of this layer
    }
};

TEST_F(FrameRemoval, PlansTheWindowAndWhatLiesPastTheClip) {
    const auto plan = del::collect_frames(hard, {{.object_id = 3, .artifact_uid = "abc"}}, {"def", ""}, options);
    EXPECT_EQ(planned_names(plan), (std::vector<std::string>{"layer_3.1001.png", "layer_3.1002.png",
                                                             "layer_3.1050.png", "obj_7.1001.png", "obj_7.1002.png"}));
    EXPECT_TRUE(plan.kept.empty());

    const auto result = del::unlink_planned(plan);
    EXPECT_EQ(result.count, 5);
    EXPECT_TRUE(result.failed.empty());
    EXPECT_TRUE(fs::exists(hard / "layer_3" / "layer_3.1000.png"));
    EXPECT_FALSE(fs::exists(hard / "layer_3" / "layer_3.1050.png"));
    // A file that went in the meantime is neither counted nor a failure.
    EXPECT_EQ(del::unlink_planned(plan).count, 0);
}

TEST_F(FrameRemoval, KeepsLiveLayersLinksAndReportsWhatWouldNotGo) {
    // A live object listed as a member is kept, with the reason.
    options.member_obj_ids[3] = {3, 7, 9};
    // The folder is stamped for another layer that is still alive: kept whole.
    tsy::layer_artifacts::stamp_artifact_identity(hard / "layer_3", {3, "def"}, "sam");
    auto plan = del::collect_frames(hard, {{.object_id = 3, .artifact_uid = "abc"}}, {"def"}, options);
    EXPECT_EQ(planned_names(plan), (std::vector<std::string>{"obj_7.1001.png", "obj_7.1002.png"}));
    ASSERT_EQ(plan.kept.size(), 2u);
    EXPECT_EQ(plan.kept[0].path, hard / "layer_3");
    EXPECT_EQ(plan.kept[1].path, raw / "obj_9.1001.png");

    // A layer without a uid: the stamp of a live layer still keeps the folder; an empty
    // uid among the live ones names no layer.
    plan = del::collect_frames(hard, {{.object_id = 3, .artifact_uid = ""}}, {"", "def"}, options);
    EXPECT_EQ(planned_names(plan).size(), 2u);
    plan = del::collect_frames(hard, {{.object_id = 3, .artifact_uid = ""}}, {""}, options);
    EXPECT_EQ(planned_names(plan).size(), 5u);

    // A file that would not go is reported with the system's text and not counted.
    del::detail::ScopedFrameRemoveOverride stuck([](const fs::path& p, std::error_code& ec) {
        if (p.filename() == "obj_7.1001.png") {
            ec = std::make_error_code(std::errc::device_or_resource_busy);
            return false;
        }
        return fs::remove(p, ec);
    });
    const auto result = del::unlink_planned(plan);
    EXPECT_EQ(result.count, 4);
    ASSERT_EQ(result.failed.size(), 1u);
    EXPECT_EQ(result.failed[0].first, raw / "obj_7.1001.png");
}

TEST_F(FrameRemoval, NeverThroughALink) {
    // The raw store is a link to a folder elsewhere: nothing in it is planned.
    const fs::path outside = tmp / "outside_raw";
    fs::rename(raw, outside);
    fs::create_directory_symlink(outside, raw);
    // A linked frame file inside a layer folder stays too.
    write_file(tmp / "elsewhere.png", "m");
    fs::remove(hard / "layer_3" / "layer_3.1002.png");
    fs::create_symlink(tmp / "elsewhere.png", hard / "layer_3" / "layer_3.1002.png");

    const auto plan = del::collect_frames(hard, {{.object_id = 3}}, {}, options);
    EXPECT_EQ(planned_names(plan), (std::vector<std::string>{"layer_3.1001.png", "layer_3.1050.png"}));
    ASSERT_EQ(plan.kept.size(), 2u);
    EXPECT_EQ(plan.kept[0].path, hard / "layer_3" / "layer_3.1002.png");
    EXPECT_EQ(plan.kept[1].path, raw);
    EXPECT_EQ(plan.kept[1].reason, del::KEPT_REPARSE);
    del::unlink_planned(plan);
    EXPECT_TRUE(fs::exists(outside / "obj_7.1001.png"));
    EXPECT_TRUE(fs::exists(tmp / "elsewhere.png"));
}

}  // namespace deletion_frames_test
