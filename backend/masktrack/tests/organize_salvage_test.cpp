// The end of a run on real files: organise and union, resume checkpoints, the partial save
// and the salvage of unfinished runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "backend/base/core/json.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/publish_fence.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/masktrack/track_writes.h"
#include "backend/base/mattes/layer_artifacts.h"
#include "backend/base/tests/support.h"
#include "backend/masktrack/masktrack.h"
#include "backend/masktrack/tests/publish_fixtures.h"

namespace organize_salvage_test {

namespace fs = std::filesystem;
using namespace tsy;
using namespace tsy::masktrack;
using namespace publish_fixtures;
using tsy::testing::TempDir;

// Runs the closing steps of a tracking run on real PNG files in temporary folders. Flat per-object
// masks, named by frame index, are promoted and unioned into layer composites, whose file names
// add the start frame (index 10 with start 1001 becomes 1011). Those composites are then the
// source of the resume checkpoints, and the partial save and the salvage both publish through the
// same promotion. Most steps are called as statics of SegmentationMixin; the partial save needs an
// object, which this empty subclass provides. The order of setup matters throughout: masks, locks
// and fences must stand before the step under test is called.
class Service : public SegmentationMixin {};

// Builds a layer without a session, so that a test picks the member object ids itself. An empty
// list is allowed and gives a layer that owns no mask but still takes part in the organise step.
promptbench::LayerPtr layer_of(std::int64_t id, std::vector<std::int64_t> members) {
    auto layer = std::make_shared<promptbench::Layer>(id, "layer " + std::to_string(id), std::string("#00ff00"));
    layer->member_obj_ids = std::move(members);
    return layer;
}

struct Reports {
    std::vector<std::string> statuses;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
};

// Both callbacks hold r by reference, so r has to stay alive for as long as ctx may still report.
// They append, so a test that reuses r for a second call must clear it first.
void listen(progress::ProgressContext& ctx, Reports& r) {
    ctx.on_status = [&r](const std::string& s) { r.statuses.push_back(s); };
    ctx.on_progress = [&r](const progress::ProgressReport& p) { r.progress.push_back({p.current, p.total}); };
}

TEST(OrganizeAndUnion, FiltersPromotesAndRebuildsTouchedFrames) {
    TempDir tmp;
    const fs::path base = tmp.path() / "Hard", flat = base / "_inflight" / "run1";
    mask_publish::detail::forget_member_pictures();
    // With the range 10 to 20 used below, 9 and 21 lie one frame outside it and 10 and 20 on its
    // two ends, so the set shows that both ends are included. Each mask is 3 by 3, which is where
    // the 9 pixels expected later come from.
    for (std::int64_t f : {9, 10, 15, 20, 21}) write_flat(flat, 1, f, square(0, 0, 3));
    write_flat(flat, 2, 10, square(6, 6, 2));   // layer 2 writes frame 10
    write_flat(flat, 2, 15, square(6, 6, 2));   // ... but not 15
    write_transport(flat, 2, 15, "d");
    write_flat(flat, 9, 10, square(0, 0, 1));   // in no layer
    // Frame 12 is in range and listed among layer 1's writes, so the decode check alone can hold
    // this file back.
    tsy::testing::write_file(flat_path(flat, 1, 12), "not a png");
    tsy::testing::write_file(flat / "obj_3.png", "no frame");
    // The keys are layers and the sets are the frames each one writes. Layer 1 lists 9 and 21 as
    // well, so only the frame range can remove those two. Layer 2 lists just 10, so its mask on 15
    // is refused although 15 is in range.
    const track_writes::TrackWrites writes(std::map<std::int64_t, std::set<std::int64_t>>{{1, {9, 10, 12, 15, 20, 21}}, {2, {10}}});
    // The record is saved beside the flat masks and is not passed to the call below, which has to
    // find it in the folder. It stays there afterwards, as the folder listing shows.
    track_writes::save(flat, &writes, 1001);
    const std::vector<promptbench::LayerPtr> layers = {layer_of(1, {1}), layer_of(2, {2}), layer_of(5, {})};
    // Layer 5 has no member and gets no mask; its folder is made beforehand so that the identity
    // check at the end can show it is stamped like the others.
    fs::create_directories(base / "layer_5");

    logging::LogCapture logs;
    progress::ProgressContext ctx;
    Reports r;
    listen(ctx, r);
    const auto [moved, written] = SegmentationMixin::_organize_and_union_masks(
        base, layers,
        {.frame_range = std::make_pair<std::int64_t, std::int64_t>(10, 20), .start_frame = 1001, .ctx = &ctx,
         .flat_dir = flat, .verify_decodable = true});
    EXPECT_EQ(moved, 5);    // obj 1 on 10, 15, 20; obj 2 on 10; obj 9 on 10
    EXPECT_EQ(written, 4);  // layer 1 on 10, 15, 20; layer 2 on 10
    EXPECT_EQ(tsy::testing::names_in(flat), (std::vector<std::string>{"obj_1.0012.png", "obj_3.png", "track_writes.json"}))
        << "out of range deleted, refused dropped, undecodable and unnumbered left";
    // The transport file belonging to a refused mask goes with it; left behind, it would be data
    // for a mask that no longer exists.
    EXPECT_FALSE(fs::exists(flat / support_io::TRANSPORT_SUBDIR / support_io::obj_frame_name(2, 15)));
    // Nine pixels is object 1 alone. On frame 10 this also shows that object 2, which sits
    // elsewhere in the picture, did not leak into layer 1.
    for (std::int64_t f : {10, 15, 20}) EXPECT_EQ(pixels_of(mask_publish::layer_frame_path(base, 1, f, 1001)), 9) << f;
    // An object that is in no layer is still promoted to the raw member masks, but it feeds no
    // composite. That is why five files moved and only four composites were written.
    EXPECT_EQ(pixels_of(mask_publish::raw_member_path(base, 9, 10, 1001)), 1);
    // Frame index 10 plus the start frame 1001 gives 1011. A file for frame 15 would be 1016, and
    // the refused mask must not produce one.
    EXPECT_EQ(tsy::testing::names_in(base / "layer_2"), std::vector<std::string>{"layer_2.1011.png"});
    for (const auto& layer : {layers[0], layers[1], layers[2]})
        EXPECT_TRUE(layer_artifacts::artifact_identity_matches(base / names::name("layer", layer->object_id),
                                                               promptbench::artifact_owner(*layer), "sam"))
            << layer->object_id;
    EXPECT_TRUE(logs.contains("organize: obj_1.0012.png does not decode, leaving it unpromoted"));
    const std::string tucking(progress_texts::TUCKING_MASKS);
    EXPECT_EQ(r.statuses, (std::vector<std::string>{tucking, tucking}));
}

// Progress: the organise count runs over every listed file (skipped ones first), the union
// count over the touched layer frames.
TEST(OrganizeAndUnion, ProgressEveryTenthAndAtTheEnd) {
    TempDir tmp;
    const fs::path base = tmp.path() / "Hard";
    // 23 good masks and the two badly named files below make 25 listed files, while only 23 layer
    // frames are touched. The two totals differ, so a mix-up of the organise and union counts
    // would show. No flat folder is given here, so the masks are taken from base itself.
    for (std::int64_t f = 0; f < 23; ++f) write_flat(base, 1, f, square(0, 0, 2));
    tsy::testing::write_file(base / "obj_x.0001.png", "no object id");
    tsy::testing::write_file(base / "obj_4.png", "no frame");
    progress::ProgressContext ctx;
    Reports r;
    listen(ctx, r);
    std::vector<std::pair<std::int64_t, std::int64_t>> unions;
    // A callback under "union" receives the union counts in place of the context: r.progress below
    // holds only the totals of 25.
    std::map<std::string, PhaseProgress> callbacks = {
        {"union", [&](std::int64_t d, std::int64_t n, const std::string& m) {
             EXPECT_EQ(m, "");
             unions.push_back({d, n});
         }}};
    const auto result = SegmentationMixin::_organize_and_union_masks(
        base, {layer_of(1, {1})}, {.ctx = &ctx, .progress_callbacks = callbacks});
    EXPECT_EQ(result, (std::pair<std::int64_t, std::int64_t>{23, 23}));
    // Reports come after the 10th and 20th file and once more at the last one, even though 25 is
    // no multiple of ten.
    EXPECT_EQ(r.progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{10, 25}, {20, 25}, {25, 25}}));
    EXPECT_EQ(unions, (std::vector<std::pair<std::int64_t, std::int64_t>>{{10, 23}, {20, 23}, {23, 23}}));

    // Nothing left: no status, no progress, layer folders still stamped.
    Reports quiet;
    // A fresh context and recorder keep the second call's silence apart from the reports of the
    // first.
    progress::ProgressContext ctx2;
    listen(ctx2, quiet);
    // The first call skipped these two files and left them in place. They would still be listed
    // and counted, so they have to go before the folder truly holds nothing to organise.
    fs::remove(base / "obj_x.0001.png");
    fs::remove(base / "obj_4.png");
    // The first call moved the 23 masks out of base, so a second one finds nothing to move and
    // rewrites no composite.
    EXPECT_EQ(SegmentationMixin::_organize_and_union_masks(base, {layer_of(1, {1})}, {.ctx = &ctx2}),
              (std::pair<std::int64_t, std::int64_t>{0, 0}));
    EXPECT_TRUE(quiet.statuses.empty());
    EXPECT_TRUE(quiet.progress.empty());
}

// --- Resume checkpoints -------------------------------------------------------------------

struct Stage {
    // Must stay the first member: masks takes its path from it, and members are initialised in the
    // order they are declared.
    TempDir tmp;
    promptbench::Promptbench session;
    promptbench::LayerPtr layer;
    fs::path masks = tmp.path() / "Hard";
    // The tests spell out layer 1 and object 1 in file names and records, so they rely on this
    // being the first and only layer of a new session.
    Stage() {
        layer = session.create_layer("hero");
        session.run_id = "abcdef12";
    }
    // Gives the frame a text prompt on the layer's object, which is enough for it to count as the
    // operator's own key. It reuses a keyframe that is already there.
    void key(std::int64_t frame) {
        auto kf = session.get_or_create_keyframe(layer->object_id, frame);
        kf->prompt.texts = {"car"};
    }
    // Writes the published composite that staging takes as its source. It has 9 pixels, so a test
    // can recognise the staged mask by its count.
    void composite(std::int64_t frame) {
        write_png(mask_publish::layer_frame_path(masks, layer->object_id, frame, 1001), square(0, 0, 3));
    }
    // Returns how many checkpoints this call staged, not how many the session holds. The two
    // prompt roots differ on purpose: the mask file lands under the local one, while the record
    // names the same file under the server's.
    std::int64_t stage(const std::set<std::int64_t>& frames, const std::string& direction) {
        return SegmentationMixin::_stage_resume_checkpoints({.session = &session,
                                                             .visible_layers = {layer},
                                                             .streamed_frames_by_layer = {{layer->object_id, frames}},
                                                             .track_direction = direction,
                                                             .local_masks = masks,
                                                             .filename_start_frame = 1001,
                                                             .local_prompts_root = tmp.path() / "local/prompts",
                                                             .server_prompts_root = "/server/prompts"});
    }
};

TEST(StageResumeCheckpoints, BoundaryAndDirectionExamples) {
    struct Case {
        const char* direction;
        std::optional<std::int64_t> key;
        std::int64_t lo, hi;
        std::optional<std::string> stop_direction;
        std::int64_t boundary;
        const char* resume;
    };
    // The boundary is the last streamed frame in the direction still to be continued: the highest
    // for forward, the lowest for backward. For a bidirectional run the key decides. With key 20,
    // frames 5 to 30 reach below it, so work resumes backward from 5; frames 20 to 30 do not, so
    // it resumes forward from 30, as it also does without a key. A recorded stop direction wins
    // over that rule (21 to 30 would otherwise resume forward), but an unknown word such as
    // "sideways" is ignored.
    const Case cases[] = {
        {"forward", 5, 10, 12, std::nullopt, 12, "forward"},
        {"backward", 5, 10, 12, std::nullopt, 10, "backward"},
        {"bidirectional", 20, 5, 30, std::nullopt, 5, "backward"},
        {"bidirectional", 20, 20, 30, std::nullopt, 30, "forward"},
        {"bidirectional", std::nullopt, 5, 30, std::nullopt, 30, "forward"},
        {"bidirectional", 20, 21, 30, std::string("backward"), 21, "backward"},
        {"bidirectional", 20, 20, 30, std::string("sideways"), 30, "forward"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.direction) + " " + std::to_string(c.lo) + "-" + std::to_string(c.hi));
        Stage s;
        if (c.key) s.key(*c.key);
        if (c.stop_direction) s.session._partial_track_stop = Json{{"direction", *c.stop_direction}};
        // Only the expected boundary frame gets a composite. If another frame were chosen, staging
        // would find no source mask and return 0, so the count below already guards the choice.
        s.composite(c.boundary);
        std::set<std::int64_t> frames;
        for (std::int64_t f = c.lo; f <= c.hi; ++f) frames.insert(f);
        ASSERT_EQ(s.stage(frames, c.direction), 1);
        ASSERT_EQ(s.session._resume_checkpoints.size(), 1u);
        const Json& record = s.session._resume_checkpoints[0];
        // Compared as a whole list, so a key added to the record or dropped from it fails here.
        EXPECT_EQ(tsy::testing::keys_of(record),
                  (std::vector<std::string>{"layer_id", "obj_id", "frame_index", "mask_path", "direction"}));
        EXPECT_EQ(record["frame_index"], c.boundary);
        EXPECT_EQ(record["direction"], c.resume);
        // The file carries the disk number: boundary 12 gives 1013, while frame_index in the
        // record stays 12.
        const std::string file = "layer_1_obj_1." + std::to_string(1001 + c.boundary) + ".png";
        EXPECT_EQ(record["mask_path"], "/server/prompts/" + file);
        EXPECT_EQ(pixels_of(s.tmp.path() / "local/prompts" / file), 9);
    }
}

TEST(StageResumeCheckpoints, OperatorKeysMissingMasksAndTheMerge) {
    Stage s;
    // The boundary frame holds the operator's own key: nothing staged.
    s.key(12);
    // The composite is present, so a missing source cannot be the reason for the refusal; the key
    // on frame 12 is.
    s.composite(12);
    logging::LogCapture logs;
    EXPECT_EQ(s.stage({10, 11, 12}, "forward"), 0);
    EXPECT_TRUE(logs.contains("resume checkpoint for layer 1 not staged: frame 12 holds the operator's own key"));
    // The refusal comes before the prompt folder is created, so it leaves no trace on disk.
    EXPECT_FALSE(fs::exists(s.tmp.path() / "local/prompts"));
    // No composite on the boundary frame.
    EXPECT_EQ(s.stage({13, 14}, "forward"), 0);
    // Frame 14 is the boundary of this call and carries no key, so it passes the key check and
    // fails at the missing source. The failure is logged and counted as 0; it does not throw.
    EXPECT_TRUE(logs.contains("Cannot stage SAM3 prompt mask: source mask missing"));
    EXPECT_TRUE(s.session._resume_checkpoints.empty());

    // A record of the same layer, frame and direction is replaced in place; another
    // direction's stays; the count is this call's.
    s.composite(40);
    // The first record differs in layer and frame, the second matches in layer, frame and
    // direction, and the third differs from it in direction alone. Only the second may change.
    s.session._resume_checkpoints = {
        Json{{"layer_id", 9}, {"obj_id", 9}, {"frame_index", 2}, {"mask_path", "a"}, {"direction", "forward"}},
        Json{{"layer_id", 1}, {"obj_id", 1}, {"frame_index", 40}, {"mask_path", "old"}, {"direction", "forward"}},
        Json{{"layer_id", 1}, {"obj_id", 1}, {"frame_index", 40}, {"mask_path", "b"}, {"direction", "backward"}},
    };
    EXPECT_EQ(s.stage({39, 40}, "forward"), 1);
    // Still three: the new record took the place of the old one. Position 1 then holds the new
    // path, with frame 40 written as 1041.
    ASSERT_EQ(s.session._resume_checkpoints.size(), 3u);
    EXPECT_EQ(s.session._resume_checkpoints[1]["mask_path"], "/server/prompts/layer_1_obj_1.1041.png");
    EXPECT_EQ(s.session._resume_checkpoints[2]["direction"], "backward");
    // The prompt file is the composite itself (a link to it): nothing is copied onto it.
    const fs::path prompt = s.tmp.path() / "linked/layer_1_obj_1.1041.png";
    fs::create_directories(prompt.parent_path());
    // The link has the very name that staging will choose for its target, so source and target are
    // one file. A copy would either fail or replace the link.
    fs::create_symlink(mask_publish::layer_frame_path(s.masks, 1, 40, 1001), prompt);
    const auto same = SegmentationMixin::_stage_prompt_mask_from_layer_mask(
        {.layer_id = 1, .obj_id = 1, .frame_index = 40, .local_masks = s.masks, .filename_start_frame = 1001,
         .local_prompts_root = prompt.parent_path(), .server_prompts_root = "/srv"});
    // The path returned is the one the server will use, even though the local file was left as it
    // stood.
    EXPECT_EQ(same, fs::path("/srv/layer_1_obj_1.1041.png"));
    EXPECT_TRUE(fs::is_symlink(prompt));
}

// --- Partial save and salvage ---------------------------------------------------------------

TEST(SavePartialTrackMasks, KeepsWhatStreamedAndNeverLowersTheCount) {
    TempDir tmp;
    const fs::path server = tmp.path() / "Hard";
    promptbench::Promptbench session;
    const auto layer = session.create_layer("hero");
    // A malformed run id makes the save mint one of its own to work with; the check further down
    // shows that the session's value is left unchanged.
    session.run_id = "not a run id";
    // Far above the 3 masks this test can keep, so that lowering the count would show.
    session._partial_track_masks_saved = 500;
    // Two composites already on disk; one flat mask streamed but not yet published.
    write_png(mask_publish::layer_frame_path(server, 1, 0, 1001), square(0, 0, 2));
    write_png(mask_publish::layer_frame_path(server, 1, 1, 1001), square(0, 0, 2));
    // output() hands out a working copy seeded with what the server folder holds at that moment.
    // The two composites therefore have to be written before it is called, or the save would count
    // 1 instead of 3.
    net_localize::detail::IOResolver resolver(true, tmp.path() / "work");
    const fs::path local = resolver.output(server, true);
    const fs::path flat = local / "_inflight" / "job";
    // Frame 2 is new to the layer, so its composite, layer_1.1003.png, can only come from this
    // save.
    write_flat(flat, 1, 2, square(0, 0, 3));

    progress::ProgressContext ctx;
    Reports r;
    listen(ctx, r);
    std::vector<std::string> warnings;
    ctx.on_warning = [&](const std::string& w) { warnings.push_back(w); };
    logging::LogCapture logs;
    Service service;
    const std::int64_t kept = service._save_partial_track_masks(
        local, {layer}, session,
        {.start_frame = 1001, .ctx = &ctx, .server_masks = server, .resolver = &resolver,
         .streamed_frames_by_layer = {{1, {2}}}, .track_direction = "forward",
         .local_prompts_root = tmp.path() / "prompts", .server_prompts_root = "/srv/prompts", .flat_dir = flat,
         .stamp_keys_for = [](std::int64_t) { return Json::array({Json::array({0, "a box on frame 0"})}); }});
    EXPECT_EQ(kept, 3) << "the two frames seeded into the working copy and the one published now";
    // The mask the run never saw streamed is the run's own: stamped with its keys, so a
    // continue takes it for fresh and does not make it again.
    ASSERT_TRUE(fs::exists(server / "layer_1/.track_record.json")) << "no frame of the layer is stamped";
    // The record is read from the server folder, so this also shows that it was synced back. The
    // stamps are keyed by disk number: 1003 is frame 2.
    const Json record = json::loads(tsy::testing::read_file(server / "layer_1/.track_record.json"));
    EXPECT_TRUE(record["objects"]["1"]["stamps"].contains("1003")) << json::dumps(record);
    EXPECT_EQ(r.statuses.front(), std::string(progress_texts::KEEPING_TRACKED));
    EXPECT_EQ(session._partial_track_masks_saved, 500) << "never lowered";
    EXPECT_EQ(session.run_id, "not a run id") << "the minted run id is not stored back";
    // Frame 2 is the only streamed frame and so the forward boundary, and no key stands on it. The
    // checkpoint needs the composite of that frame, which exists only once the flat mask has been
    // published, so staging has to follow the union.
    ASSERT_EQ(session._resume_checkpoints.size(), 1u);
    EXPECT_EQ(session._resume_checkpoints[0]["frame_index"], 2);
    EXPECT_TRUE(fs::exists(server / "layer_1/layer_1.1003.png")) << "synced back";
    EXPECT_TRUE(fs::exists(server / "layer_1/layer_1.1001.png"));
    EXPECT_EQ(warnings, std::vector<std::string>{"Cancelled \u2014 kept 3 tracked frame(s), created 1 resume key(s)."});
    EXPECT_TRUE(logs.contains("Cancelled track: kept 3 layer mask(s) (organised 1 obj-files, 1 composite(s)); staged 1"));

    // Stopped short of card memory, nothing streamed: the other status and text; the count
    // rises to what is on disk.
    session._partial_track_stop = Json{{"direction", "forward"}, {"resume_frame", 3}, {"reason", "oom"}};
    // Starting from 0 tests the other half of the rule: the count is raised to 3 here, where 500
    // was left alone above.
    session._partial_track_masks_saved = 0;
    // The callbacks append to the same lists, so without clearing them front() would still show
    // the first call's status.
    r.statuses.clear();
    warnings.clear();
    // Neither streamed frames nor a flat folder are passed, so nothing is published and no resume
    // key is made. The 3 are the composites left by the first call, which shows that the result
    // counts what is on disk and not what this call added.
    EXPECT_EQ(service._save_partial_track_masks(local, {layer}, session,
                                                {.start_frame = 1001, .ctx = &ctx, .server_masks = server,
                                                 .resolver = &resolver, .local_prompts_root = tmp.path() / "prompts",
                                                 .server_prompts_root = "/srv/prompts"}),
              3);
    EXPECT_EQ(r.statuses.front(), std::string(progress_texts::CATCHING_BREATH));
    EXPECT_EQ(session._partial_track_masks_saved, 3);
    EXPECT_EQ(warnings, std::vector<std::string>{"Paused before GPU OOM \u2014 kept 3 tracked frame(s), created 0 resume key(s)."});
    resolver.cleanup();
}

TEST(SavePartialTrackMasks, ARunWhoseHoldAnotherHostTookKeepsNothing) {
    // The run stood still past its lease and another host took the job over and tracked
    // the layer again: its cancel publishes nothing over what stands in the project.
    TempDir tmp;
    const fs::path server = tmp.path() / "Hard";
    promptbench::Promptbench session;
    const auto layer = session.create_layer("hero");
    // This composite and the record below stand for the other host's work. They differ from what
    // the run holds, so overwriting either would change the snapshot.
    write_png(mask_publish::layer_frame_path(server, 1, 0, 1001), square(0, 0, 2));
    tsy::testing::write_file(server / "layer_1/.track_record.json", "{\"theirs\": true}");
    net_localize::detail::IOResolver resolver(true, tmp.path() / "work");
    const fs::path local = resolver.output(server, true);
    const fs::path flat = local / "_inflight" / "job";
    // Frame 0 would replace the 2 by 2 composite with a 5 by 5 one and frame 1 would add a file,
    // so both ways of publishing would be noticed.
    write_flat(flat, 1, 0, square(0, 0, 5));
    write_flat(flat, 1, 1, square(0, 0, 5));
    // Maps the path of each regular file to its full content, so that an added, a removed and a
    // changed file all make two snapshots unequal.
    auto snapshot = [&] {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(server))
            if (entry.is_regular_file()) files[entry.path().string()] = tsy::testing::read_file(entry.path());
        return files;
    };
    const auto before = snapshot();

    // The fence covers the server folder for as long as this object lives, so it must be in scope
    // during the save. The text its callback returns is the reason for the refusal and turns up in
    // the log line checked below.
    const publish_fence::Scope fence(server, [] { return std::string("taken over by host b"); });
    logging::LogCapture logs;
    Service service;
    // The result is 0 although a composite for frame 0 stands in the project: what another host
    // published is not counted as kept by this run.
    EXPECT_EQ(service._save_partial_track_masks(
                  local, {layer}, session,
                  {.start_frame = 1001, .server_masks = server, .resolver = &resolver,
                   .streamed_frames_by_layer = {{1, {0, 1}}}, .track_direction = "forward",
                   .local_prompts_root = tmp.path() / "prompts", .server_prompts_root = "/srv/prompts",
                   .flat_dir = flat,
                   .stamp_keys_for = [](std::int64_t) { return Json::array({Json::array({0, "a box"})}); }}),
              0);
    EXPECT_EQ(snapshot(), before);
    // No checkpoint is staged either, although frames had streamed; one would tell a continue to
    // start from masks that were not kept.
    EXPECT_TRUE(session._resume_checkpoints.empty());
    EXPECT_TRUE(logs.contains("Cancelled track: taken over by host b -- nothing of it is kept"))
        << ::testing::PrintToString(logs.messages());
    resolver.cleanup();
}

TEST(SalvageInflightMasks, DeadRunsInNameOrderLiveOnesLeftAlone) {
    TempDir tmp;
    const fs::path base = tmp.path() / "Hard", inflight = base / "_inflight";
    const auto layers = std::vector<promptbench::LayerPtr>{layer_of(1, {1})};
    // The _inflight folder does not exist yet, which counts as nothing to salvage and is no error.
    EXPECT_EQ(SegmentationMixin::_salvage_inflight_masks(base, layers), 0);
    tsy::testing::write_file(inflight / "stray.txt", "a file, not a run");
    EXPECT_EQ(SegmentationMixin::_salvage_inflight_masks(base, layers), 0);

    mask_publish::detail::forget_member_pictures();
    // Created before a1 although it sorts after it, so that order of creation and order of name
    // disagree. Both hold frame 0 with different sizes, 16 pixels here and 4 in a1, so the
    // surviving composite tells which run was published last.
    write_flat(inflight / "b2", 1, 0, square(0, 0, 4));  // sorts later: published last
    write_flat(inflight / "a1", 1, 0, square(0, 0, 2));
    write_flat(inflight / "a1", 1, 1, square(0, 0, 2));
    write_flat(inflight / "c3", 1, 5, square(0, 0, 2));
    fs::create_directories(inflight / "d4");  // nothing in it: not logged
    // Holds the owner lock of c3 until the end of the test. Salvage tells a running job from a
    // dead one by this lock, so it must be taken before the call below.
    const InflightOwner live(inflight / "c3");
    EXPECT_TRUE(inflight_owner_alive(inflight / "c3"));
    EXPECT_FALSE(inflight_owner_alive(inflight / "a1"));
    // The second claim is refused even within the same process, and it must not disturb the first:
    // c3 is still treated as live afterwards.
    EXPECT_THROW(InflightOwner(inflight / "c3"), fs::filesystem_error) << "one owner at a time";

    logging::LogCapture logs;
    // Counts composites written, not distinct files: two from a1 and one from b2, although b2
    // wrote over frame 0 of a1.
    EXPECT_EQ(SegmentationMixin::_salvage_inflight_masks(base, layers, 1001), 3);
    EXPECT_EQ(pixels_of(mask_publish::layer_frame_path(base, 1, 0, 1001)), 16) << "b2 came after a1";
    EXPECT_TRUE(fs::exists(flat_path(inflight / "c3", 1, 5))) << "the live run's mask stays where it streams";
    EXPECT_FALSE(fs::exists(mask_publish::layer_frame_path(base, 1, 5, 1001)));
    // The exact list fixes the order of the runs and also shows that the stray file and the empty
    // d4 are passed over without a line.
    EXPECT_EQ(logs.messages("backend.masktrack"),
              (std::vector<std::string>{
                  "SAM3 salvage: a1 left 2 mask(s) from a run that never finished; published 2 layer composite(s)",
                  "SAM3 salvage: b2 left 1 mask(s) from a run that never finished; published 1 layer composite(s)",
                  "SAM3 salvage: c3 belongs to a running job; left alone"}));
}

}  // namespace organize_salvage_test

namespace organize_salvage_test {

// What a received project may hold at an in-flight run's owner lock: the judge of whether
// its run still streams answers at once, and a FIFO, a device or a link there is refused
// naming the lock and saying what to do, never opened and waited on (a blocking open of a
// FIFO would hang every track at its planning).
TEST(SalvageInflightMasks, AnOwnerLockThatIsNoFileIsRefusedAtOnceNamingIt) {
    struct Case {
        const char* name;
        std::string planted;  // "", "file", "fifo", "link", "device"
        std::string said;     // in the refusal; empty: answered false
    };
    const Case cases[] = {
        {"no owner lock", "", ""},
        {"a lock nobody holds", "file", ""},
        {"a FIFO", "fifo", "is a FIFO, not a file: remove it and run again"},
        {"a link to a FIFO", "link", "is a link"},
        {"a link to a device", "device", "is a link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path run = tmp.path() / "Hard/_inflight/a1", lock = run / std::string(INFLIGHT_OWNER_FILE);
        fs::create_directories(run);
        if (c.planted == "file") tsy::testing::write_file(lock, "");
        if (c.planted == "fifo" || c.planted == "link") {
            // The FIFO is made beside the run and then either moved onto the lock's path or linked
            // to from there, so both cases use the same kind of object.
            ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
        }
        if (c.planted == "fifo") fs::rename(tmp.path() / "fifo", lock);
        if (c.planted == "link") fs::create_symlink(tmp.path() / "fifo", lock);
        if (c.planted == "device") fs::create_symlink("/dev/zero", lock);
        // Shared with the thread because a stuck judge can outlive this loop pass; the promise
        // must then still exist when it finally answers. The run path is captured by copy for the
        // same reason.
        auto judged = std::make_shared<std::promise<std::string>>();
        std::future<std::string> answer = judged->get_future();
        // Detached so that a judge that never returns costs the test a failure and not a hang,
        // which joining it would cause. An exception is turned into its text, because one leaving
        // the thread would end the whole process.
        std::thread([judged, run] {
            try {
                judged->set_value(inflight_owner_alive(run) ? "held" : "free");
            } catch (const std::exception& e) {
                judged->set_value(e.what());
            }
        }).detach();
        // The limit is far longer than a judgement should take, so a slow machine does not fail
        // the test; only a real wait reaches it.
        if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            // A writer lets a reader stuck in its open go, so that the test ends.
            const int fd = ::open(lock.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            // The non-blocking open fails when no reader is waiting on the FIFO, so there may be
            // no descriptor to close.
            if (fd >= 0) ::close(fd);
            FAIL() << "the judge waited on what stands at the lock";
        }
        const std::string text = answer.get();
        // A missing lock and an unheld lock file both mean that the run is dead, and neither is an
        // error.
        if (c.said.empty()) {
            EXPECT_EQ(text, "free");
            continue;
        }
        // The full path has to be in the message, since the user is told to remove that very file.
        EXPECT_NE(text.find(lock.string()), std::string::npos) << text;
        EXPECT_NE(text.find(c.said), std::string::npos) << text;
    }
}

}  // namespace organize_salvage_test
