// The streamed-mask handler on a small mask tree: records, write filter, guarded publish.
#include <gtest/gtest.h>

#include "backend/base/core/logging.h"
#include "backend/base/tests/support.h"
#include "backend/masktrack/track_state.h"
#include "backend/masktrack/tests/publish_fixtures.h"

namespace frame_masks_test {

namespace fs = std::filesystem;
using namespace tsy;
using namespace tsy::masktrack;
using namespace publish_fixtures;
using tsy::testing::TempDir;

// Feeds the mask handler one message at a time and checks what it leaves in the run state, on disk
// and with the viewer callback. Track builds the session, the context and the state and joins them
// by pointer. A test first puts a flat mask into the in-flight folder, then hands over a message
// for the same object and frame. That order matters, because the published pixels come from the
// file and not from the text in the message. Results are read back from the state's maps, the
// composite image and the emitted list.
struct Emitted {
    std::int64_t frame;
    std::int64_t layer;
    std::string mask;
    bool operator==(const Emitted&) const = default;
};

// A session with one layer of two members (ids 1 and 2), and the state a propagation runs
// the handler with.
struct Track {
    // Declared first and so destroyed last: the folder outlives the state and the context.
    TempDir tmp;
    promptbench::Promptbench session;
    progress::ProgressContext ctx;
    TrackRunState state;
    std::vector<Emitted> emitted;
    std::int64_t layer = 0, second = 0;

    Track() {
        layer = session.create_layer("hero")->object_id;
        second = session.add_instance(layer)->sam3_obj_id;
        // The state holds the addresses of sibling members and the callback below captures this,
        // so a Track has to stay where it was built. A copy or a move would leave them pointing at
        // the old object.
        state.session = &session;
        state.ctx = &ctx;
        state.masks_base_dir = tmp.path() / "Hard";
        state._inflight_dir = state.masks_base_dir / "_inflight" / "job1";
        state.start_frame = 1001;
        // The layer's id doubles as the id of its first member, so this reads as layer 1 with
        // objects 1 and 2.
        state._members_by_layer = {{layer, {layer, second}}};
        ctx.on_frame_mask = [this](std::int64_t f, std::int64_t l, const std::string& m) { emitted.push_back({f, l, m}); };
        mask_publish::detail::forget_member_pictures();
    }
    // The mask text is no picture, it only names its object, such as b64-1, so the emitted list
    // shows which message an entry came from.
    Json message(std::int64_t obj, std::int64_t frame, Json bbox = nullptr, Json confidence = 0.9) {
        return Json{{"frame_index", frame}, {"obj_id", obj},        {"mask_b64", "b64-" + std::to_string(obj)},
                    {"confidence", confidence}, {"bbox", bbox}};
    }
    fs::path composite(std::int64_t frame) const {
        return mask_publish::layer_frame_path(state.masks_base_dir, layer, frame, state.start_frame);
    }
};

TEST(HandleFrameMask, MembersOfALayerArriveInTurn) {
    Track t;
    // The first member covers 4 by 4 pixels and the second lies clear of it, so the composite goes
    // from 16 to 16 + 16 = 32. A member lost from the union would show in the count.
    write_flat(t.state._inflight_dir, t.layer, 3, square(0, 0, 4));
    t.state._handle_frame_mask(t.message(t.layer, 3, Json::array({0.1, 0.2, 0.3, 0.4})));
    EXPECT_EQ(pixels_of(t.composite(3)), 16) << "the first member alone";
    write_flat(t.state._inflight_dir, t.second, 3, square(8, 4, 4));
    t.state._handle_frame_mask(t.message(t.second, 3, Json::array({0.2, 0.1, 0.5, 0.3}), 0.5));
    EXPECT_EQ(pixels_of(t.composite(3)), 32) << "then the union";

    EXPECT_EQ(t.state._confidence_map.at(Json(3)), (std::vector<double>{0.9, 0.5}));
    // The layer's box is the smallest one round both members: of (0.1, 0.2, 0.3, 0.4) and (0.2,
    // 0.1, 0.5, 0.3), the lower starts are 0.1 and 0.1 and the higher ends 0.5 and 0.4. With a
    // single frame seen, the accumulated box is the same.
    EXPECT_EQ(t.state._layer_bbox_frames.at(t.layer).at(3), (NormBox{0.1, 0.1, 0.5, 0.4}));
    EXPECT_EQ(t.state._layer_bbox_acc.at(t.layer), (NormBox{0.1, 0.1, 0.5, 0.4}));
    EXPECT_EQ(t.state.streamed_frames_by_layer.at(t.layer), FrameSet{3});
    EXPECT_EQ(t.state.run_streamed_frames_by_layer.at(t.layer), FrameSet{3});
    // Published frames are kept per layer and object, streamed ones per layer only.
    EXPECT_EQ(t.state.run_published.at({t.layer, t.layer}), FrameSet{3});
    EXPECT_EQ(t.state.run_published.at({t.layer, t.second}), FrameSet{3});
    EXPECT_TRUE(t.state._failed_publishes.empty());
    // Both entries carry the layer's id, though the second message came from object 2.
    EXPECT_EQ(t.emitted, (std::vector<Emitted>{{3, t.layer, "b64-1"}, {3, t.layer, "b64-2"}}));
}

TEST(HandleFrameMask, IncompleteMessagesRecordLittleOrNothing) {
    Track t;
    write_flat(t.state._inflight_dir, t.layer, 4, square(0, 0, 2));
    t.state._handle_frame_mask(Json{{"frame_index", 4}, {"obj_id", t.layer}, {"confidence", 0.7}});
    EXPECT_TRUE(t.state._confidence_map.empty()) << "no mask: not even the confidence";
    // Without obj_id the confidence can still be filed under its frame, but there is no layer to
    // credit with the mask.
    t.state._handle_frame_mask(Json{{"frame_index", 4}, {"mask_b64", "x"}, {"confidence", 0.7}});
    EXPECT_EQ(t.state._confidence_map.at(Json(4)), std::vector<double>{0.7});
    EXPECT_TRUE(t.state.streamed_frames_by_layer.empty());
    // A box of three entries or none is dropped while the mask itself still counts. Both rounds
    // use frame 4, which the sets below hold once.
    for (const Json& bbox : {Json::array({0.1, 0.2, 0.3}), Json::array()}) {
        t.state._handle_frame_mask(t.message(t.layer, 4, bbox));
        EXPECT_TRUE(t.state._layer_bbox_acc.empty());
        EXPECT_TRUE(t.state._layer_bbox_frames.empty());
    }
    EXPECT_EQ(t.state.streamed_frames_by_layer.at(t.layer), FrameSet{4});
    EXPECT_EQ(t.state.run_published.at({t.layer, t.layer}), FrameSet{4});
    // An object the session has no record of counts for the layer of its own id.
    t.state._handle_frame_mask(t.message(77, 4));
    EXPECT_EQ(t.state.streamed_frames_by_layer.at(77), FrameSet{4});
    EXPECT_TRUE(t.state._failed_publishes.count({77, 4})) << "no flat mask: not published";
    EXPECT_THROW(t.state._handle_frame_mask(t.message(t.layer, 4, Json::array({0.1, "x", 0.3, 0.4}))), std::exception)
        << "a box entry that is not a number reaches the caller";
}

TEST(HandleFrameMask, ARefusedMaskLosesItsFlatFileAndSidecarAndReachesNoOne) {
    Track t;
    // Frame 5 is the one frame listed for the layer, so the mask for frame 6 is refused.
    t.state._writes = track_writes::TrackWrites(std::map<std::int64_t, std::set<std::int64_t>>{{t.layer, {5}}});
    const fs::path flat = write_flat(t.state._inflight_dir, t.layer, 6, square(0, 0, 2));
    const std::string sidecar = write_transport(t.state._inflight_dir, t.layer, 6, "d");
    Json m = t.message(t.layer, 6);
    m["support_name"] = sidecar;
    t.state._handle_frame_mask(m);
    EXPECT_FALSE(fs::exists(flat));
    EXPECT_FALSE(fs::exists(t.state._inflight_dir / support_io::TRANSPORT_SUBDIR / sidecar));
    EXPECT_EQ(t.state.streamed_frames_by_layer.at(t.layer), FrameSet{6}) << "still counted as streamed";
    // A refused mask leaves an entry without frames, whereas a failed publish leaves no entry at
    // all. The ASSERT keeps at() from throwing on a missing key.
    ASSERT_TRUE(t.state.run_published.count({t.layer, t.layer}));
    EXPECT_TRUE(t.state.run_published.at({t.layer, t.layer}).empty());
    EXPECT_TRUE(t.emitted.empty());
    EXPECT_FALSE(fs::exists(t.composite(6)));
    EXPECT_TRUE(t.state._failed_publishes.empty());
}

TEST(HandleFrameMask, AFailedPublishIsQueuedAndALaterSuccessClearsIt) {
    Track t;
    // The other member's raw mask on frame 2 has another size: the composite write raises.
    write_png(mask_publish::raw_member_path(t.state.masks_base_dir, t.second, 2, t.state.start_frame),
              cv::Mat::zeros(4, 4, CV_8U));
    write_flat(t.state._inflight_dir, t.layer, 2, square(0, 0, 3));
    logging::LogCapture logs;
    t.state._handle_frame_mask(t.message(t.layer, 2));
    const auto warnings = logs.messages("backend.masktrack", logging::Level::warning);
    ASSERT_EQ(warnings.size(), 1u);
    // With position 0, rfind matches only at the start of the line, which leaves the exception's
    // own text after the colon open.
    EXPECT_EQ(warnings[0].rfind("incremental publish raised for obj 1 frame 2; queued for replay from _raw: ", 0), 0u)
        << warnings[0];
    EXPECT_EQ(t.state._failed_publishes, (std::set<std::pair<std::int64_t, std::int64_t>>{{t.layer, 2}}));
    EXPECT_EQ(t.emitted.size(), 1u) << "the viewer still gets the mask";
    EXPECT_FALSE(t.state.run_published.count({t.layer, t.layer}));
    // The raw mask is written even though the composite failed: 3 by 3 = 9 pixels. The later
    // success builds on it.
    EXPECT_EQ(pixels_of(mask_publish::raw_member_path(t.state.masks_base_dir, t.layer, 2, t.state.start_frame)), 9)
        << "the mask waits in the raw store";

    // The bad member is replaced; the next mask of that layer frame publishes and clears it.
    write_png(mask_publish::raw_member_path(t.state.masks_base_dir, t.second, 2, t.state.start_frame),
              square(8, 8, 2));
    write_flat(t.state._inflight_dir, t.second, 2, square(8, 8, 2));
    t.state._handle_frame_mask(t.message(t.second, 2));
    // Object 1 caused the entry and a mask of object 2 clears it, so the queue goes by layer and
    // frame, not by object.
    EXPECT_TRUE(t.state._failed_publishes.empty());
    // 9 pixels from the first member's raw mask, which was not sent again, plus 2 by 2 = 4 from
    // the second.
    EXPECT_EQ(pixels_of(t.composite(2)), 13);
}

}  // namespace frame_masks_test
