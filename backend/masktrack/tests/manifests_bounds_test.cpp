// Support manifests certified against the masks on disk; layer bounds from the stream.
#include <gtest/gtest.h>

#include "backend/base/core/logging.h"
#include "backend/base/tests/support.h"
#include "backend/masktrack/masktrack.h"
#include "backend/masktrack/tests/publish_fixtures.h"

namespace manifests_bounds_test {

namespace fs = std::filesystem;
using namespace tsy;
using namespace tsy::masktrack;
using namespace publish_fixtures;
using tsy::testing::TempDir;

// Checks the steps that turn a run's stream into lasting records: support manifests, layer bounds,
// the merged record of streamed frames and the release of frames kept by the tracker. The manifest
// test builds several layers on disk, each with a different reason to be certified, passed over or
// failed, and certifies them in one call. The bounds tests pass boxes straight to the commit and
// compare the returned boxes with what the session holds afterwards. Log lines are part of the
// checked result throughout, so a capture is opened before the calls it has to cover.
promptbench::LayerPtr layer_of(std::int64_t id, std::vector<std::int64_t> members = {}) {
    auto layer = std::make_shared<promptbench::Layer>(id, "layer " + std::to_string(id), std::string("#ff0000"));
    layer->member_obj_ids = members.empty() ? std::vector<std::int64_t>{id} : std::move(members);
    return layer;
}

// A promoted sidecar of (obj, disk frame) in the layer's logits folder, stamped with `digest`.
void promoted_sidecar(const fs::path& base, std::int64_t layer, std::int64_t obj, std::int64_t disk,
                      const std::string& digest, const std::string& run_id = "run00001") {
    support_io::ObjFrameRecord record;
    record.digest = digest;
    record.run_id = run_id;
    // The logits are a 2 by 2 block of zeros, since the tests turn on the record and the file
    // name, not on the values.
    support_io::write_obj_frame(support_io::logits_dir(support_io::support_dir_for_layer(base, layer)), obj, disk,
                                cv::Mat(2, 2, CV_32F, cv::Scalar(0.0)), record);
}

Json manifest_of(const fs::path& base, std::int64_t layer) {
    return json::loads(
        tsy::testing::read_file(support_io::support_dir_for_layer(base, layer) / support_io::SUPPORT_JSON_NAME));
}

TEST(WriteSupportManifests, CertifiesOnlySidecarsOfTheMasksOnDisk) {
    TempDir tmp;
    const fs::path base = tmp.path();
    // The two squares lie apart, so a, b and a | b are three different pictures with three
    // different digests.
    const cv::Mat a = square(0, 0, 3), b = square(4, 4, 3);
    // Layer 1: objects 1 and 2 on disk frame 5; object 2's raw mask was replaced after capture.
    write_png(mask_publish::raw_member_path(base, 1, 5), a);
    write_png(mask_publish::raw_member_path(base, 2, 5), b);
    write_png(mask_publish::layer_frame_path(base, 1, 5), a | b);
    promoted_sidecar(base, 1, 1, 5, support_io::mask_digest(a), "run-old");
    // Object 2 has b on disk but its sidecar is stamped with the digest of a, so the two disagree
    // and object 2 must be missing from the manifest.
    promoted_sidecar(base, 1, 2, 5, support_io::mask_digest(a));
    // A sidecar whose record names another object than its file, and a stray name.
    promoted_sidecar(base, 1, 3, 5, support_io::mask_digest(a));
    fs::rename(support_io::logits_dir(support_io::support_dir_for_layer(base, 1)) / support_io::obj_frame_name(3, 5),
               support_io::logits_dir(support_io::support_dir_for_layer(base, 1)) / support_io::obj_frame_name(1, 6));
    // Object 1 gets a raw mask on frame 6 that matches the digest in the renamed sidecar. The
    // digest alone would therefore let it through; what gives it away is the record, which still
    // names object 3 and frame 5.
    write_png(mask_publish::raw_member_path(base, 1, 6), a);
    tsy::testing::write_file(support_io::logits_dir(support_io::support_dir_for_layer(base, 1)) / "notes.sup", "x");
    // Layer 2: dirty. Layer 3: no logits folder. Layer 4: a sidecar without run_id fails it.
    // Layer 5: nothing certifiable, an earlier manifest stays as it was.
    promoted_sidecar(base, 2, 2, 5, support_io::mask_digest(b));
    support_io::mark_dirty(support_io::support_dir_for_layer(base, 2));
    // Written by hand because promoted_sidecar always stamps a run_id. The digest fits the raw
    // mask saved below, so the missing run_id is what is wrong with this sidecar.
    tsy::testing::write_file(
        support_io::logits_dir(support_io::support_dir_for_layer(base, 4)) / support_io::obj_frame_name(4, 5),
        "TSYSUP1\n{\"obj_id\": 4, \"frame\": 5, \"digest\": \"" + support_io::mask_digest(a) + "\"}\n");
    write_png(mask_publish::raw_member_path(base, 4, 5), a);
    // Layer 5 has no raw mask at all, so there is nothing this digest could match.
    promoted_sidecar(base, 5, 5, 5, "stale");
    tsy::testing::write_file(support_io::support_dir_for_layer(base, 5) / support_io::SUPPORT_JSON_NAME, "{\"old\": 1}");

    // Stores a digest for the raw mask ahead of the call. The check near the end, after the file
    // has been replaced, depends on the certification having dropped it.
    support_io::note_mask_file_digest(mask_publish::raw_member_path(base, 1, 5),
                                      file_identity::file_key(mask_publish::raw_member_path(base, 1, 5)),
                                      support_io::mask_digest(a));
    const std::vector<promptbench::LayerPtr> layers = {layer_of(1, {1, 2}), layer_of(2), layer_of(3), layer_of(4),
                                                       layer_of(5)};
    logging::LogCapture logs;
    const auto failed = _write_support_manifests(base, layers, "run-new", /*complete=*/true);
    // Only layer 4 is reported as failed. The dirty layer 2 was refused, and layers 3 and 5 had
    // nothing to certify, which does not count as a failure.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], layers[3]);

    const Json m = manifest_of(base, 1);
    EXPECT_EQ(m["run_id"], "run-new");
    EXPECT_EQ(m["complete"], true);
    // Entries are keyed by disk frame and then by object, both as text. Of all the sidecars of
    // layer 1, the one for object 1 on frame 5 is left.
    EXPECT_EQ(tsy::testing::keys_of(m["entries"]), std::vector<std::string>{"5"});
    EXPECT_EQ(tsy::testing::keys_of(m["entries"]["5"]), std::vector<std::string>{"1"});
    EXPECT_EQ(m["entries"]["5"]["1"]["run_id"], "run-old") << "entries keep the capturing run";
    // The digest kept per frame is that of the layer's composite, here a | b, and not of a
    // member's raw mask.
    EXPECT_EQ(m["mask_digests"]["5"], support_io::mask_digest(a | b));
    EXPECT_FALSE(fs::exists(support_io::support_dir_for_layer(base, 2) / support_io::SUPPORT_JSON_NAME));
    EXPECT_FALSE(fs::exists(support_io::support_dir_for_layer(base, 4) / support_io::SUPPORT_JSON_NAME));
    // With nothing to certify the old manifest is left alone; it is neither emptied nor deleted.
    EXPECT_EQ(tsy::testing::read_file(support_io::support_dir_for_layer(base, 5) / support_io::SUPPORT_JSON_NAME),
              "{\"old\": 1}");

    const auto lines = logs.messages("backend.masktrack");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "support layer 2 is dirty; certification refused");
    EXPECT_EQ(lines[1].rfind("support manifest write failed for layer <Layer 4 'layer 4'>: ", 0), 0u) << lines[1];
    // The 5 counts the layers passed in, including those refused or failed, while the 1 counts
    // certified sidecars. The time taken varies, so only the start of the line is compared.
    EXPECT_EQ(lines[2].rfind("Support certified: 1 sidecar(s) over 5 layer(s) in ", 0), 0u) << lines[2];

    // The noted digest was forgotten: a replaced file can no longer pass for the noted one.
    support_io::DigestCache cache;
    write_png(mask_publish::raw_member_path(base, 1, 5), b);
    EXPECT_EQ(support_io::mask_file_digest(mask_publish::raw_member_path(base, 1, 5), cache), support_io::mask_digest(b));

    // A partial save writes the same manifest as incomplete.
    write_png(mask_publish::raw_member_path(base, 1, 5), a);
    EXPECT_TRUE(_write_support_manifests(base, {layers[0]}, "run-new", false).empty());
    EXPECT_EQ(manifest_of(base, 1)["complete"], false);

    logs.clear();
    // An empty list of layers still produces the closing line, with both counts at 0.
    EXPECT_TRUE(_write_support_manifests(base, {}, "r", true).empty());
    ASSERT_EQ(logs.messages("backend.masktrack").size(), 1u);
    EXPECT_EQ(logs.messages("backend.masktrack")[0].rfind("Support certified: 0 sidecar(s) over 0 layer(s) in ", 0), 0u);
}

struct BoundsCase {
    const char* what;
    // Number of masks on disk per layer; without a value it stands for a run that did not finish.
    std::optional<std::map<std::int64_t, std::int64_t>> on_disk;
    std::map<std::int64_t, std::set<std::int64_t>> streamed;
    // The layer's previous rectangle, set on it before the commit.
    layer_masks::NormBox rect;
    layer_masks::NormBox expected;
};

// The widening rule: a layer keeps its previous rectangle inside its new box when the
// stream did not see all its masks on disk, or the run did not finish; a whole-frame
// rectangle never widens.
TEST(CommitLayerBounds, WideningRule) {
    const layer_masks::NormBox stream{0.4, 0.4, 0.5, 0.5};
    // The stream box grown by 0.02 on each side: 0.4 becomes 0.38 and 0.5 becomes 0.52.
    const layer_masks::NormBox padded{0.38, 0.38, 0.52, 0.52};
    const layer_masks::NormBox rect{0.1, 0.2, 0.45, 0.45};
    // The smallest box round padded and rect: the starts come from rect, 0.1 and 0.2 against 0.38,
    // and the ends from padded, 0.52 against 0.45.
    const layer_masks::NormBox widened{0.1, 0.2, 0.52, 0.52};
    // The number of frames streamed is held against the number on disk. Frames {3, 4} make 2: with
    // 2 on disk the stream saw everything and the old rectangle is dropped, with 3 on disk it
    // missed one and the rectangle is kept. A layer absent from the stream record counts as not
    // fully seen. The last case shows why a whole-frame rectangle is left out: joined to the new
    // box, it would give the whole frame again.
    const BoundsCase cases[] = {
        {"finished, every mask streamed", std::map<std::int64_t, std::int64_t>{{1, 2}}, {{1, {3, 4}}}, rect, padded},
        {"finished, more masks on disk", std::map<std::int64_t, std::int64_t>{{1, 3}}, {{1, {3, 4}}}, rect, widened},
        {"finished, layer not in the stream record", std::map<std::int64_t, std::int64_t>{{1, 1}}, {}, rect, widened},
        {"not finished", std::nullopt, {{1, {3, 4}}}, rect, widened},
        {"not finished, whole-frame rectangle", std::nullopt, {{1, {3}}}, layer_masks::FULL_FRAME_BBOX, padded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs its own session, so that the layer gets id 1 and no bounds remain from
        // the case before.
        promptbench::Promptbench session;
        const auto layer = session.create_layer("a");
        ASSERT_EQ(layer->object_id, 1);
        layer->constraint_bbox = c.rect;
        logging::LogCapture logs;
        // The box maps are keyed by layer, the second one also by frame. No carry is passed, so
        // the widening can come only from the layer's own rectangle.
        const LayerBounds out = SegmentationMixin::_commit_layer_bounds(
            session, {{1, stream}}, {{1, {{3, stream}}}},
            {.streamed_frames_by_layer = c.streamed, .masks_on_disk_by_layer = c.on_disk});
        ASSERT_EQ(out.size(), 1u);
        // Compared within a tolerance, because growing a box in floating point need not give
        // exactly 0.38 or 0.52.
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(out.at(1)[i], c.expected[i], 1e-12) << i;
        ASSERT_TRUE(session._track_layer_bboxes.contains(1));
        EXPECT_EQ(layer->crop_boxes.size(), 1u);
        // The optional is tested for having a value, not for what it holds: having one means the
        // run finished.
        const std::string tail = c.on_disk ? "(run finished)" : "(run did not finish -- merged with this job's earlier passes)";
        EXPECT_EQ(logs.messages("backend.masktrack"),
                  std::vector<std::string>{"Layer bounds: 1 layer bbox(es) and 1 crop-box set(s) from the mask stream " + tail});
    }
}

TEST(CommitLayerBounds, CarryUnknownLayersAndEmptyStreams) {
    promptbench::Promptbench session;
    // Layer 9 is not in any input below, so it shows whether the stored bounds were left alone or
    // replaced.
    session._track_layer_bboxes.set(9, Json::array({0, 0, 1, 1}));
    const LayerBounds carry = {{2, {0.0, 0.0, 0.1, 0.1}}, {7, {0.5, 0.5, 0.6, 0.6}}};
    logging::LogCapture logs;
    // With no boxes from the stream the carried bounds come back as they are, nothing is logged
    // and the session is not written.
    EXPECT_EQ(SegmentationMixin::_commit_layer_bounds(session, {}, {}, {.carry = carry}), carry);
    EXPECT_TRUE(logs.messages("backend.masktrack").empty());
    EXPECT_TRUE(session._track_layer_bboxes.contains(9)) << "untouched";

    // Crop boxes only: empty result, the session's bounds left as they were.
    const auto layer = session.create_layer("a");
    EXPECT_TRUE(SegmentationMixin::_commit_layer_bounds(session, {}, {{layer->object_id, {{0, {0.1, 0.1, 0.2, 0.2}}}}},
                                                        {})
                    .empty());
    EXPECT_TRUE(session._track_layer_bboxes.contains(9));
    EXPECT_EQ(layer->crop_boxes.size(), 1u);
    EXPECT_NE(logs.messages("backend.masktrack").at(0).find("0 layer bbox(es) and 1 crop-box set(s)"), std::string::npos);

    // A layer the session does not know has no rectangle; a carried layer not streamed stays.
    const LayerBounds out = SegmentationMixin::_commit_layer_bounds(session, {{2, {0.3, 0.3, 0.4, 0.4}}}, {},
                                                                    {.carry = carry});
    EXPECT_EQ(out.at(7), carry.at(7));
    const layer_masks::NormBox merged{0.0, 0.0, 0.42, 0.42};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(out.at(2)[i], merged[i], 1e-12);
    // Layers 2 and 7 remain. One layer box from the stream is enough to replace the whole set, so
    // layer 9, which was neither streamed nor carried, is gone.
    EXPECT_EQ(session._track_layer_bboxes.size(), 2u) << "replaced whole";
    EXPECT_FALSE(session._track_layer_bboxes.contains(9));
}

TEST(JobStreamedFrames, MergesWithEarlierPasses) {
    const std::map<std::int64_t, std::set<std::int64_t>> now = {{1, {4, 5}}, {3, {9}}};
    // No earlier record and an empty one give the same result: the frames of this pass unchanged.
    EXPECT_EQ(_job_streamed_frames(now, std::nullopt), now);
    EXPECT_EQ(_job_streamed_frames(now, std::map<std::int64_t, std::set<std::int64_t>>{}), now);
    // Frames are joined layer by layer: {4, 5} with {2, 4} gives {2, 4, 5}, frame 4 counted once.
    // Layer 2 comes from the earlier passes alone and layer 3 from this one.
    EXPECT_EQ(_job_streamed_frames(now, std::map<std::int64_t, std::set<std::int64_t>>{{1, {2, 4}}, {2, {1}}}),
              (std::map<std::int64_t, std::set<std::int64_t>>{{1, {2, 4, 5}}, {2, {1}}, {3, {9}}}));
}

class ReleasingTracker : public clients::SAM3Tracker {
public:
    // offers is the answer given when asked whether releasing is supported; raise makes the
    // release itself throw.
    bool offers = true, raise = false;
    int released = 0;
    std::string type_name() const override { return "ReleasingTracker"; }
    void cancel() override {}
    Json warmup(bool) override { return Json::object(); }
    void shutdown() override {}
    Json segment_frame_interactive(const Json&, const clients::TrackerCallbacks&) override { return {}; }
    Json edit_frame_mask(const Json&) override { return {}; }
    Json reclaim_vram() override { return {}; }
    Json start_video_session(const fs::path&, const Json&, const clients::TrackerCallbacks&) override { return {}; }
    Json add_prompt(const Json&) override { return {}; }
    Json propagate(const Json&, const clients::TrackerCallbacks&) override { return {}; }
    void close_video_session(const std::string&, const Json&) override {}
    void release_plate_store() override {}
    bool offers_release_frames() const override { return offers; }
    void release_frames() override {
        // Counted before the throw, so a release that fails still shows up as one call.
        ++released;
        if (raise) throw std::runtime_error("server gone");
    }
};

// Releasing is optional: no tracker and a tracker that does not offer it are passed over, and a
// failing release is logged instead of reaching the caller. The log level set at the start would
// carry over into later tests, so the last line sets it to info. The checks in between are EXPECT
// and not ASSERT, so a failed one does not skip that line.
TEST(ReleaseKeptFrames, BestEffort) {
    logging::set_level(logging::Level::debug);
    logging::LogCapture logs;
    ReleasingTracker tracker;
    SegmentationMixin::_release_kept_frames(nullptr);
    tracker.offers = false;
    SegmentationMixin::_release_kept_frames(&tracker);
    EXPECT_EQ(tracker.released, 0);
    tracker.offers = true;
    tracker.raise = true;
    EXPECT_NO_THROW(SegmentationMixin::_release_kept_frames(&tracker));
    EXPECT_EQ(tracker.released, 1);
    // The list is compared whole, so it also shows that the two calls before, without a tracker
    // and without the offer, logged nothing.
    EXPECT_EQ(logs.messages("backend.masktrack"), std::vector<std::string>{"SAM3 kept frames not released: server gone"});
    logging::set_level(logging::Level::info);
}

}  // namespace manifests_bounds_test
