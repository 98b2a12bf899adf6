// The end of one layer of a per-object MEMatte run: the stamp and sync of its alpha
// folder, the progress a layer costs after its frames, and the brush run's frames put in
// place of their smoothed copies before R is remade on them.
#include <gtest/gtest.h>

#include "backend/alphaflow/trimap/layer_publish.h"
#include "backend/alphaflow/tests/smooth_fixture.h"
#include "backend/base/jobs/trimap_brush_work.h"
#include "backend/base/mattes/layer_artifacts.h"

namespace layer_publish_test {

namespace af = tsy::alphaflow;
namespace fs = std::filesystem;
using smooth_fixture::ClipTree;
using tsy::Json;
using tsy::progress::ProgressContext;
using Disks = std::vector<std::int64_t>;

int value_at(const fs::path& file) {
    const cv::Mat m = cv::imread(file.string(), cv::IMREAD_UNCHANGED);
    if (m.empty()) return -1;
    return m.depth() == CV_16U ? m.at<std::uint16_t>(3, 3) / 257 : m.at<std::uint8_t>(3, 3);
}

TEST(OneStageTail, ALayerPublishedSmoothedCostsSmoothingAndARemake) {
    struct Case {
        const char* what;
        Json radius;  // null: no review
        bool fast_frame;
        std::pair<int, int> tail;
    };
    const Case cases[] = {
        {"radius 3", 3, false, {10, 5}},
        {"radius 0", 0, false, {0, 1}},
        {"no review", nullptr, false, {0, 1}},
        {"a radius that cannot be read", "wide", false, {0, 1}},
        {"the brush's one-frame run, even when smoothed", 3, true, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClipTree t;
        if (!c.radius.is_null()) t.review(Json{{"temporal_smoothing", c.radius}});
        ProgressContext ctx;
        if (c.fast_frame) ctx.trimap_brush_params = Json{{std::string(tsy::trimap_brush_work::FAST_FRAME), true}};
        EXPECT_EQ(af::_one_stage_tail(t.clip, tsy::promptbench::Layer(1, "Hair", std::nullopt), &ctx), c.tail);
    }
}

// Frames 10..12 of layer 1: raw MEMatte at 200, smoothed copies at 90, a mix for R.
struct BrushFrame : ::testing::Test {
    ClipTree t;
    tsy::promptbench::Layer layer{1, "Hair", std::nullopt};
    ProgressContext ctx{{.clip_name = "shot"}};

    void SetUp() override {
        t.plates(10, 12);
        t.mattes(10, 12, 200);
        fs::create_directories(t.smoothed_dir());
        for (int d = 10; d <= 12; ++d)
            cv::imwrite((t.smoothed_dir() / ClipTree::frame(t.alpha_dir(), d).filename()).string(),
                        smooth_fixture::flat(90));
        ctx.trimap_brush_params = Json{{std::string(tsy::trimap_brush_work::FAST_FRAME), true}};
    }
    void published(std::int64_t radius) { t.review(Json{{"temporal_smoothing", radius}}, true); }
    fs::path copy(std::int64_t d) const { return t.smoothed_dir() / ClipTree::frame(t.alpha_dir(), d).filename(); }
    bool any_r() const { return fs::exists(t.r_dir()) && !tsy::testing::names_in(t.r_dir()).empty(); }
};

TEST_F(BrushFrame, RadiusZeroWritesNothingAndRemakesR) {
    published(0);
    fs::remove_all(t.smoothed_dir());
    t.service._publish_brush_frame(t.clip, layer, {10, 11}, &ctx, nullptr);
    EXPECT_FALSE(fs::exists(t.smoothed_dir()));
    EXPECT_EQ(tsy::testing::names_in(t.r_dir()).size(), 2u);
}

TEST_F(BrushFrame, TheStrokedFramesReplaceTheirSmoothedCopiesUntilAnUnreadableFrame) {
    published(3);
    tsy::testing::write_file(ClipTree::frame(t.alpha_dir(), 12), "not a picture");
    try {
        t.service._publish_brush_frame(t.clip, layer, {10, 11, 12}, &ctx, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const tsy::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "Unreadable brush alpha: " + ClipTree::frame(t.alpha_dir(), 12).string());
    }
    EXPECT_EQ(value_at(copy(10)), 200);
    EXPECT_EQ(value_at(copy(11)), 200);
    EXPECT_EQ(value_at(copy(12)), 90) << "its copy stays as it was";
    EXPECT_EQ(tsy::testing::names_in(t.smoothed_dir()).size(), 3u) << "replaced in place, no second name";
    EXPECT_FALSE(any_r()) << "R is not remade after a failure";
}

TEST_F(BrushFrame, FailuresNameTheFrame) {
    published(2);
    // A frame whose copy cannot be written: a folder stands where the file would go.
    fs::remove(copy(11));
    fs::create_directories(t.smoothed_dir() / tsy::names::seq_name(t.smoothed_dir(), 11, "png"));
    try {
        t.service._publish_brush_frame(t.clip, layer, {10, 11}, &ctx, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const tsy::ValueError& e) {
        EXPECT_STREQ(e.what(), "Could not publish brush frame 11");
    }
    EXPECT_EQ(value_at(copy(10)), 200) << "frames before the failure stay published";
    EXPECT_THROW(t.service._publish_brush_frame(t.clip, layer, {13}, &ctx, nullptr), tsy::KeyError);
    EXPECT_FALSE(any_r());
}

TEST_F(BrushFrame, EachFrameIsPublishedUnderTheLeaseWhileItIsCurrent) {
    published(1);
    tsy::edit_history::EditLine line;
    auto lease = line.begin_edit();
    t.service._publish_brush_frame(t.clip, layer, {12}, &ctx, lease);
    EXPECT_EQ(value_at(copy(12)), 200);
    EXPECT_EQ(tsy::testing::names_in(t.r_dir()).size(), 1u);

    fs::remove_all(t.smoothed_dir());
    t.service._publish_brush_frame(t.clip, layer, {}, &ctx, lease);
    EXPECT_TRUE(fs::is_directory(t.smoothed_dir())) << "made even for no frame";

    ctx.edit_lease = lease;
    line.begin_edit();  // a newer stroke
    EXPECT_THROW(t.service._publish_brush_frame(t.clip, layer, {10}, &ctx, lease), tsy::edit_history::SupersededEdit);
    EXPECT_FALSE(fs::exists(copy(10)));
}

// Records the folders it is asked to sync; fails when told to.
class RecordingIO : public tsy::net_localize::LocalizedClipIO {
public:
    RecordingIO(const fs::path& root, bool fail) : LocalizedClipIO(root), fail_(fail) {}
    std::vector<std::string> synced;
    void sync(const std::string& relative) override {
        if (fail_) throw std::runtime_error("storage gone");
        synced.push_back(relative);
    }

private:
    bool fail_;
};

TEST(PublishLayerAlpha, StampsTheLocalFolderThenSyncsTheLayersFolder) {
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "a failing sync" : "a sync");
        ClipTree t;
        const tsy::promptbench::Layer layer(4, "Coat", std::nullopt);
        RecordingIO io(t.root, fail);
        const fs::path base = t.tmp / "local/alpha";
        fs::create_directories(base / "layer_4");
        if (fail)
            EXPECT_THROW(af::_publish_layer_alpha(io, layer, "mematte", base), std::runtime_error);
        else
            af::_publish_layer_alpha(io, layer, "mematte", base);
        EXPECT_TRUE(tsy::layer_artifacts::artifact_identity_matches(
            base / "layer_4", {.object_id = 4, .artifact_uid = layer.artifact_uid}, "mematte"))
            << "the stamp stays in the local folder either way";
        EXPECT_EQ(io.synced, fail ? std::vector<std::string>{}
                                  : std::vector<std::string>{tsy::shotdirs::alpha_layer_subdir("mematte", 4)});
    }
}

}  // namespace layer_publish_test
