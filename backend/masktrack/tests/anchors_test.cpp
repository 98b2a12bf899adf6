// Keyframe anchors over the real segmentation server and its CPU engine on synthetic
// frames (red discs on grey noise), and the keywords of the anchor search over a recording
// tracker.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/values.h"
#include "backend/base/tests/support.h"
#include "backend/clients/factories.h"
#include "backend/clients/sam3_client.h"
#include "backend/clients/testing/fakes.h"
#include "backend/masktrack/track_state.h"
#include "engines/segmentation/model_folder.h"

namespace anchors_test {

namespace fs = std::filesystem;
namespace pb = tsy::promptbench;
using namespace tsy;
using masktrack::TrackRunState;
using tsy::testing::TempDir;
using tsy::testing::write_file;

// The number of the first frame in file names and messages. Keyframes are indexed from 0, so index
// 5 belongs to frame 1006.
constexpr std::int64_t START = 1001;

// A 320 x 240 frame of grey noise with red discs of radius 36; gives their mask.
cv::Mat draw_frame(const fs::path& path, const std::vector<cv::Point>& centres) {
    // The fixed seed gives the same noise on each call, so two drawn frames differ only in their
    // discs. The three channels get one equal value, which leaves the discs as the only colour in
    // the picture.
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> grey(80, 170);
    cv::Mat bgr(240, 320, CV_8UC3);
    for (int y = 0; y < bgr.rows; ++y)
        for (int x = 0; x < bgr.cols; ++x) {
            const auto g = static_cast<unsigned char>(grey(rng));
            bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(g, g, g);
        }
    cv::Mat discs = cv::Mat::zeros(bgr.size(), CV_8U);
    for (const auto& c : centres) cv::circle(discs, c, 36, 255, cv::FILLED);
    // OpenCV keeps channels in blue, green, red order, so the 215 is the red one.
    bgr.setTo(cv::Scalar(30, 30, 215), discs);
    // A new file each time, so that nothing keyed by the old file's identity takes it for it.
    const fs::path fresh = path.parent_path() / ("." + path.filename().string() + ".new.png");
    cv::imwrite(fresh.string(), bgr);
    // The temporary file lies in the same folder as the target, because a rename cannot cross file
    // systems. It replaces a frame drawn earlier under the same name.
    fs::rename(fresh, path);
    return discs;
}

// Intersection over union of the pixels above 127. Two masks of 100 pixels that share 50 give 50 /
// 150, about 0.33. Two blank masks count as a perfect match, which also avoids 0 / 0, so a test
// that needs content has to check for it separately.
double iou(const cv::Mat& a, const cv::Mat& b) {
    const double inter = cv::countNonZero((a > 127) & (b > 127));
    const double uni = cv::countNonZero((a > 127) | (b > 127));
    return uni == 0 ? 1.0 : inter / uni;
}

// An unreadable or missing file gives an empty Mat, not an exception.
cv::Mat read_mask(const fs::path& p) { return cv::imread(p.string(), cv::IMREAD_GRAYSCALE); }

// The mixin with nothing added. AnchorRoad gives it no client factories; the fixtures derived from
// it set their own.
class Service : public masktrack::SegmentationMixin {};

// One track's state over a session with one layer, "Hero", and its frames folder.
class AnchorRoad : public ::testing::Test {
protected:
    TempDir tmp{"tsy-masktrack-anchors"};
    logging::LogCapture logs;
    Service service;
    pb::Promptbench session;
    pb::LayerPtr layer;
    pb::ObjectPtr primary;
    progress::ProgressContext ctx;
    std::vector<std::string> statuses;
    std::vector<std::string> warnings;
    // Holds plain pointers to service, session and ctx, so it is declared after them and destroyed
    // before them.
    std::unique_ptr<TrackRunState> state;
    fs::path frames;

    void SetUp() override {
        frames = tmp / "clip" / "frames";
        fs::create_directories(frames);
        layer = session.create_layer("Hero");
        layer->name = "Hero";  // the session numbers new names
        primary = session.instance(layer->object_id);
        ctx.on_status = [this](const std::string& s) { statuses.push_back(s); };
        ctx.on_warning = [this](const std::string& s) { warnings.push_back(s); };
        // Comes last because the new state copies `frames` and points at the objects prepared
        // above.
        new_track();
    }

    // A new call of the track: a state of its own over the same session and run folders.
    void new_track() {
        // Drops what the old state gathered, such as its `_warnings`, while the session and the
        // files on disk stay. The `statuses`, `warnings` and `logs` of the fixture also stay, so
        // tests clear them by hand.
        state = std::make_unique<TrackRunState>();
        state->service = &service;
        state->session = &session;
        state->ctx = &ctx;
        state->frames_dir = frames;
        state->start_frame = START;
        // The two roots differ on purpose: a test can then tell the path where the mask file is
        // written from the path the keyframe claims for the server.
        state->_local_prompts_root = tmp / "clip" / "alpha" / "Hard" / "prompts" / "ab12cd34";
        state->_server_prompts_root = tmp / "server-view" / "prompts" / "ab12cd34";
    }

    fs::path frame_file(std::int64_t index) { return frames / ("frame." + std::to_string(START + index) + ".png"); }

    pb::Keyframe& key(std::int64_t index, std::vector<std::string> texts,
                      std::optional<std::vector<double>> box = std::nullopt) {
        pb::KeyframePtr kf = session.get_or_create_keyframe(primary->sam3_obj_id, index);
        // Only the texts and the box are replaced. Pins, labels and the mask claim of a keyframe
        // that already exists are left alone, so a test that uses an index again resets those
        // itself.
        kf->prompt.texts = std::move(texts);
        kf->prompt.box = std::move(box);
        return *kf;
    }

    void materialize(std::int64_t index, const std::string& prefix = "") {
        // The lookup is dereferenced without a check, so key() must have made the keyframe for
        // this index first.
        pb::Keyframe& kf = **primary->keyframes.get(index);
        state->_materialize_anchor_for_kf(*layer, primary->sam3_obj_id, *primary, index, kf, prefix);
    }

    // Gives the local path first and the server's path second. Tests look for files at the first
    // and compare claims with the second.
    std::pair<fs::path, fs::path> paths(std::int64_t obj, std::int64_t index) {
        return state->_prompt_mask_paths(layer->object_id, obj, index);
    }

    // These are log records. The notes for the user go through ctx.on_warning into `warnings`, and
    // a failure may show up in one and not in the other.
    std::vector<std::string> warning_logs() const {
        return logs.messages("backend.masktrack", logging::Level::warning);
    }
    // A plain substring search over the messages of every level, since the last clear.
    bool logged(const std::string& fragment) const {
        for (const auto& m : logs.messages("backend.masktrack"))
            if (m.find(fragment) != std::string::npos) return true;
        return false;
    }
};

class RealServer : public AnchorRoad {
protected:
    void SetUp() override {
        AnchorRoad::SetUp();
        // The returned path lies inside the folder the client wants, hence the parent_path()
        // below.
        const fs::path checkpoint = segmentation::write_model_folder(tmp / "models");
        clients::ClientFactories f;
        // The factory runs after SetUp has returned, so it keeps its own copy of the checkpoint
        // path. The fixture outlives it and is captured by pointer.
        f.sam3_tracker = [this, checkpoint](const clients::SAM3TrackerOptions& options) {
            clients::SAM3ClientOptions o;
            o.tracker = options;
            o.program = fs::path(TSY_MASKSERVER);
            o.checkpoint_dir = checkpoint.parent_path();
            // Points the server's temporary files into the test's own folder, so they go away with
            // it.
            o.extra_env = std::map<std::string, std::string>{{"TMPDIR", tmp.path().string()}};
            o.tuning.stop_grace_sec = 0.2;
            return std::make_shared<clients::SAM3Client>(std::move(o));
        };
        f.sam3_tracker_runs_on_cpu = true;
        service.set_client_factories(f);
    }
};

TEST_F(RealServer, AColourWordBecomesAnAnchorAndASecondCallOnlyRewritesTheClaim) {
    const cv::Mat disc = draw_frame(frame_file(0), {{230, 150}});
    key(0, {"red"});
    materialize(0, "Pass 1");

    const auto [local, server] = paths(primary->sam3_obj_id, 0);
    pb::Keyframe& kf = **primary->keyframes.get(0);
    ASSERT_TRUE(fs::is_regular_file(local));
    // A disc of radius 36 covers about 4,070 pixels, so a mask lying wholly inside it must hold
    // roughly 3,460 of them to pass. The slack is for edge pixels.
    EXPECT_GE(iou(read_mask(local), disc), 0.85);
    EXPECT_EQ(kf.prompt.mask_path(), server.string()) << "the keyframe claims the server's path";
    // The status names the frame by its number, 1001, while the log line checked next uses the
    // keyframe index, 0.
    EXPECT_EQ(statuses, (std::vector<std::string>{"Pass 1: materializing anchor for Hero #1 frame 1001 (red, 0 pin(s), box=no)"}));
    EXPECT_TRUE(logged("materialized anchor layer=1 obj=1 frame=0 texts=['red'] pins=0 box=no -> " + server.string()));
    EXPECT_EQ(session.layer_instances(*layer).size(), 1u) << "one disc, one instance";
    EXPECT_TRUE(warnings.empty());

    // Claimed and current: only the claim is written again, whatever it said.
    const auto made = fs::last_write_time(local);
    // This claim names another run's folder, but the current run's local file exists, and that is
    // enough to skip the search. The write time is taken before the second call so that an
    // unchanged time shows the file was not made again.
    kf.prompt.set_mask_path("/an/older/run/layer_1_obj_1.1001.png");
    statuses.clear();
    // Without this the first call's "materialized anchor" line would still be found below.
    logs.clear();
    materialize(0);
    EXPECT_EQ(kf.prompt.mask_path(), server.string());
    EXPECT_TRUE(statuses.empty()) << "no search ran";
    EXPECT_EQ(fs::last_write_time(local), made);
    EXPECT_FALSE(logged("materialized anchor"));
}

TEST_F(RealServer, TwoDiscsSplitTheLayerTheNextTrackReusesTheSecondaryAndOneDiscRetiresIt) {
    const cv::Mat both = draw_frame(frame_file(0), {{80, 120}, {230, 120}});
    key(0, {"red"});
    materialize(0);

    const auto members = session.layer_instances(*layer);
    // Must stop the test here, because members[1] is read next.
    ASSERT_EQ(members.size(), 2u);
    const pb::ObjectPtr secondary = members[1];
    EXPECT_EQ(secondary->origin_kind, "mask");
    EXPECT_EQ(secondary->origin_frame, 0);
    EXPECT_EQ(secondary->label, "Hero");
    const auto [primary_local, primary_server] = paths(primary->sam3_obj_id, 0);
    const auto [second_local, second_server] = paths(secondary->sam3_obj_id, 0);
    const pb::Keyframe& second_kf = **secondary->keyframes.get(0);
    EXPECT_EQ(second_kf.prompt.mask_path(), second_server.string());
    EXPECT_TRUE(second_kf.prompt.texts.empty()) << "the phrase stays with the primary";
    EXPECT_EQ((**primary->keyframes.get(0)).prompt.texts, std::vector<std::string>{"red"});
    EXPECT_EQ((**primary->keyframes.get(0)).prompt.mask_path(), primary_server.string());
    // Each instance's prompt mask holds one disc; together they are the union the layer keeps.
    const cv::Mat first = read_mask(primary_local), second = read_mask(second_local);
    EXPECT_GT(cv::countNonZero(first), 0);
    EXPECT_GT(cv::countNonZero(second), 0);
    // The two masks must be disjoint. Without this check, two copies of the whole union would also
    // pass the overlap test below.
    EXPECT_EQ(cv::countNonZero((first > 127) & (second > 127)), 0);
    EXPECT_GE(iou(first | second, both), 0.85);
    // The primary's cached mask covers both discs, although its prompt mask file holds just one of
    // them.
    EXPECT_GE(iou((**primary->keyframes.get(0)).mask_cache, both), 0.85) << "the union is the layer's anchor mask";
    const std::string note =
        "Layer 'Hero': the search on frame 1001 found 2 objects, so the layer now tracks them as 2 separate objects.";
    // The same note has to arrive twice: in the state's own list and through the context's
    // callback.
    EXPECT_EQ(state->_warnings, std::vector<std::string>{note});
    EXPECT_EQ(warnings, std::vector<std::string>{note});
    EXPECT_TRUE(logged("instance split: layer=1 frame=0 -> 2 objects [1, " + std::to_string(secondary->sam3_obj_id) +
                       "], crop re-measured from the union"));

    // The next track makes the anchor again (the phrase was edited): the secondary is reused.
    new_track();
    warnings.clear();
    logs.clear();
    (**primary->keyframes.get(0)).prompt.set_mask_path(std::nullopt);
    // The counter is compared as well as the member list: an object made and dropped again would
    // leave the list equal but could still move the counter.
    const std::int64_t next_id = session.next_sam3_obj_id;
    materialize(0);
    EXPECT_TRUE(logged("re-grounding layer=1 obj=1 frame=0"));
    EXPECT_EQ(session.layer_instances(*layer), members) << "no new object";
    EXPECT_EQ(session.next_sam3_obj_id, next_id);
    // The state is new, so the note of the first split is not in this list.
    EXPECT_TRUE(state->_warnings.empty()) << "no note when every detection found its instance";
    EXPECT_TRUE(logged("instance split: layer=1 frame=0 -> 2 objects"));

    // A later track finds one disc: the secondary leaves the session, its files stay.
    draw_frame(frame_file(0), {{230, 120}});
    // The claim is cleared again after this, since a claimed anchor whose file is present would
    // only have its claim rewritten, and the changed frame would go unnoticed.
    new_track();
    logs.clear();
    (**primary->keyframes.get(0)).prompt.set_mask_path(std::nullopt);
    materialize(0);
    EXPECT_EQ(session.layer_instances(*layer).size(), 1u);
    // Looking up an id that has left the session gives an empty result. The `secondary` pointer
    // held by the test keeps the object readable for its id.
    EXPECT_FALSE(session.instance(secondary->sam3_obj_id));
    EXPECT_EQ(layer->member_obj_ids, std::vector<std::int64_t>{primary->sam3_obj_id});
    EXPECT_TRUE(logged("instance split: layer=1 dropped 1 object(s) [" + std::to_string(secondary->sam3_obj_id) +
                       "] the anchor no longer finds"));
    EXPECT_TRUE(fs::is_regular_file(second_local)) << "nothing is deleted";
    // The primary is the instance that stays, whichever of the two had held the remaining disc
    // before.
    EXPECT_EQ((**primary->keyframes.get(0)).prompt.mask_path(), primary_server.string());
}

TEST_F(RealServer, ABoxOnlyKeyframeGetsTheSearchBoxBackInFractions) {
    draw_frame(frame_file(0), {{230, 150}});
    // The left edge at 0.501 of a 320-pixel width lies at 160.32 px: the box travels as
    // whole pixels, so it comes back as 160 / 320.
    key(0, {}, std::vector<double>{0.501, 0.3, 0.95, 0.95});
    materialize(0);
    const pb::Keyframe& kf = **primary->keyframes.get(0);
    ASSERT_TRUE(kf.prompt.box);
    // Only the left edge moves. The others already lie on whole pixels of the 320 x 240 frame: 0.3
    // of the height is 72, and 0.95 is 304 across and 228 down.
    const std::vector<double> expected = {0.5, 0.3, 0.95, 0.95};
    ASSERT_EQ(kf.prompt.box->size(), 4u);
    // The tolerance covers floating-point error only, so an unrounded 0.501 would fail.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR((*kf.prompt.box)[i], expected[i], 1e-12) << i;
    EXPECT_EQ(kf.prompt.mask_path(), paths(primary->sam3_obj_id, 0).second.string());
    EXPECT_TRUE(logged("box=yes"));
}

TEST_F(RealServer, AMissingFrameImageAndAServerErrorLeaveTheKeyframeUnclaimed) {
    // No image on frame index 5.
    pb::Keyframe& missing = key(5, {"red"});
    materialize(5);
    EXPECT_FALSE(missing.prompt.mask_path());
    // The list is compared whole, so one warning and no second one from a failed search.
    EXPECT_EQ(warning_logs(), (std::vector<std::string>{"materialize: no frame image for layer=1 frame=5"}));

    // A frame file the server cannot read: the attempt fails, the track goes on.
    write_file(frame_file(1), "not an image");
    pb::Keyframe& broken = key(1, {"red"});
    logs.clear();
    materialize(1);
    EXPECT_FALSE(broken.prompt.mask_path());
    const auto failed = warning_logs();
    ASSERT_EQ(failed.size(), 1u);
    // Only the start is fixed, because the rest is the error's own text.
    EXPECT_EQ(failed[0].rfind("materialize failed layer=1 frame=1: ", 0), 0u) << failed[0];
    // The failed attempts must not have added an instance to the layer.
    EXPECT_EQ(session.layer_instances(*layer).size(), 1u);
}

// A mask the user prompted with is never taken away: read, it is the anchor (one smaller
// than the plate included); unreadable, the layer is refused by name and the claim stays.
TEST_F(RealServer, AMaskPromptIsTheAnchorWhenItReadsAndStaysInTheRecordWhenNot) {
    // One way a user's mask may look on disk. A case has either a size, and is written as a
    // picture, or no size, and is expected to be refused.
    struct Case {
        const char* name;
        cv::Size size;  // of the mask the user drew; empty: no file there
        const char* bytes;  // written instead of a mask, when not null
    };
    const Case cases[] = {
        {"a plate-sized mask", {320, 240}, nullptr},
        {"a mask at half size", {160, 120}, nullptr},
        {"no file", {}, nullptr},
        {"a file that is no image", {}, "not a png"},
    };
    const cv::Mat disc = draw_frame(frame_file(0), {{230, 150}});
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        warnings.clear();
        logs.clear();
        const fs::path user = tmp / "masks" / (std::string(k.name) + ".1001.png");
        fs::create_directories(user.parent_path());
        if (k.bytes) write_file(user, k.bytes);
        if (!k.size.empty()) {
            cv::Mat drawn;
            // Nearest-neighbour scaling keeps the pixels at 0 or 255; a smoothing filter would add
            // grey ones along the edge.
            cv::resize(disc, drawn, k.size, 0, 0, cv::INTER_NEAREST);
            ASSERT_TRUE(cv::imwrite(user.string(), drawn));
        }
        // No text and no box, so the mask is the keyframe's whole prompt and there is nothing to
        // fall back on.
        pb::Keyframe& kf = key(0, {});
        kf.prompt.set_mask_path(user.string());
        materialize(0);
        const auto [local, server] = paths(primary->sam3_obj_id, 0);
        if (!k.size.empty()) {
            EXPECT_EQ(kf.prompt.mask_path(), server.string());
            const cv::Mat staged = read_mask(local);
            ASSERT_FALSE(staged.empty());
            // The half-size mask is staged at 160 x 120, not scaled up to the frame.
            EXPECT_EQ(staged.size(), k.size) << "the server fits it to the frame";
            EXPECT_TRUE(warnings.empty());
        } else {
            EXPECT_EQ(kf.prompt.mask_path(), user.string()) << "the prompt stays in the record";
            // One warning exactly, and it must name the layer, the frame and the file, so that the
            // user can find the mask at fault.
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find("Layer 'Hero'"), std::string::npos) << warnings[0];
            EXPECT_NE(warnings[0].find("frame 1001"), std::string::npos) << warnings[0];
            EXPECT_NE(warnings[0].find(user.string()), std::string::npos) << warnings[0];
        }
        // Removes the staged anchor, so that the next case cannot take it for its own current one.
        // The error_code form keeps a failed removal from throwing.
        std::error_code ec;
        fs::remove(local, ec);
        fs::remove(server, ec);
    }
    // A prompt mask an earlier track made from the keyframe's text, gone since: made again.
    pb::Keyframe& own = key(0, {"red"});
    // The path lies under the clip's prompts folder but in another run than the state's ab12cd34,
    // and no file is there. Unlike a missing mask drawn by the user, this claim is replaced
    // without a warning.
    own.prompt.set_mask_path((tmp / "clip" / "alpha" / "Hard" / "prompts" / "0ld0ld00" / "layer_1_obj_1.1001.png").string());
    warnings.clear();
    materialize(0);
    EXPECT_EQ(own.prompt.mask_path(), paths(primary->sam3_obj_id, 0).second.string());
    EXPECT_TRUE(warnings.empty());
}

// A received session names its prompt masks by the sender's paths: a mask outside this
// project, or reached through a link that leads out of it, is not read (a white picture
// there would make every mask white), the keyframe keeps its claim and the warning names
// the file; a mask inside the project is the prompt.
TEST_F(AnchorRoad, APromptMaskOutsideTheProjectIsNotRead) {
    // The masks folder is clip/alpha/Hard, yet the mask in clip/imports is expected to be read, so
    // the project reaches up to `clip` and takes in more than this folder. The sender's folder is
    // a sibling of `clip`.
    state->_server_masks = (tmp / "clip" / "alpha" / "Hard").string();
    const cv::Mat white(240, 320, CV_8U, cv::Scalar(255));
    const fs::path outside = tmp / "sender" / "hero.1001.png";
    fs::create_directories(outside.parent_path());
    ASSERT_TRUE(cv::imwrite(outside.string(), white));
    const fs::path inside = tmp / "clip" / "imports" / "hero.1001.png";
    fs::create_directories(inside.parent_path());
    ASSERT_TRUE(cv::imwrite(inside.string(), white));
    const fs::path linked = tmp / "clip" / "imports" / "linked.1001.png";
    // The link's own path is inside the project and its target is not. Comparing the paths as
    // written would let it through; the link has to be resolved first.
    fs::create_symlink(outside, linked);
    struct Case {
        const char* name;
        fs::path mask;
        bool read;
    };
    const Case cases[] = {{"outside the project", outside, false},
                          {"a link out of the project", linked, false},
                          {"inside the project", inside, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        warnings.clear();
        pb::Keyframe& kf = key(0, {});
        kf.prompt.set_mask_path(c.mask.string());
        materialize(0);
        const auto [local, server] = paths(primary->sam3_obj_id, 0);
        std::error_code ec;
        // A readable white picture is behind all three paths, so the outcome depends on the
        // location alone and not on a failed read.
        if (c.read) {
            EXPECT_EQ(kf.prompt.mask_path(), server.string());
            EXPECT_TRUE(warnings.empty());
        } else {
            EXPECT_EQ(kf.prompt.mask_path(), c.mask.string());
            // Refusing the mask must also leave nothing staged at the path a later track would
            // look at.
            EXPECT_FALSE(fs::exists(local, ec));
            ASSERT_EQ(warnings.size(), 1u);
            // The warning quotes the claim as written, so for the link it shows the link's path
            // and not the target.
            EXPECT_NE(warnings[0].find("outside the project (" + c.mask.string() + ")"), std::string::npos)
                << warnings[0];
        }
        fs::remove(local, ec);
        fs::remove(server, ec);
    }
}

// --- The anchor search's keywords, over a recording tracker -----------------------------------

class RecordedSearch : public AnchorRoad {
protected:
    clients::testing::FakeClients fakes;
    // Stands in for the search itself. By default it writes a fully white mask to the requested
    // path. Tests assign their own, which takes effect at once because the tracker calls it
    // through the fixture.
    std::function<void(const Json&)> on_search = [](const Json& params) {
        cv::imwrite(params["output_path"].get<std::string>(), cv::Mat(240, 320, CV_8U, cv::Scalar(255)));
    };

    void SetUp() override {
        AnchorRoad::SetUp();
        fakes.setup_tracker = [this](clients::testing::FakeSAM3Tracker& t) {
            t.on_call = [this](const clients::testing::Call& call) -> Json {
                // Other operations get an empty answer and do not reach on_search.
                if (call.op != "sam3.segment_frame_interactive") return Json::object();
                // Runs before the answer is built, so an exception thrown by a test's on_search
                // takes the place of the answer.
                on_search(call.params);
                return Json{{"mask_path", call.params["output_path"]}, {"search_box", {0, 0, 10, 10, 10}}};
            };
        };
        auto f = fakes.factories();
        f.sam3_tracker_runs_on_cpu = true;
        service.set_client_factories(f);
        // 999 wide, so that pins and box edges land on halves.
        cv::imwrite(frame_file(0).string(), cv::Mat::zeros(997, 999, CV_8UC3));
    }

    // Returns copies of the parameters in call order, leaving out the other operations in the log.
    std::vector<Json> searches() const {
        std::vector<Json> out;
        for (const auto& c : fakes.log->calls())
            if (c.op == "sam3.segment_frame_interactive") out.push_back(c.params);
        return out;
    }
};

TEST_F(RecordedSearch, PinsTruncatedTheBoxRoundedAndOnlyWhatTheKeyframeHolds) {
    struct Case {
        const char* name;
        // A pin is sent only with its label: three points with two labels send two pins, and one
        // point without labels sends none. The status line still counts the points the keyframe
        // holds, 3 and 1.
        std::vector<std::vector<double>> points;
        std::vector<std::int64_t> labels;
        std::optional<std::vector<double>> box;
        // A null here means the search must be sent without that value.
        Json sent_points, sent_labels, sent_box;
        const char* status;
    };
    // On the 999 x 997 frame the pin (0.5, 0.5) lies at (499.5, 498.5) and is cut to (499, 498).
    // The box 0.5, 0.5, 0.75, 0.75 lies at 499.5, 498.5, 749.25, 747.75 and is rounded to 500,
    // 498, 749, 748. Halves go to the even neighbour, which is why 499.5 goes up and 498.5 goes
    // down.
    const Case cases[] = {
        {"three points and two labels", {{0.5, 0.5}, {0.25, 0.1}, {0.9, 0.9}}, {1, 0}, std::nullopt,
         Json::parse("[[499, 498], [249, 99]]"), Json::parse("[1, 0]"), nullptr,
         "materializing anchor for Hero #1 frame 1001 (red, 3 pin(s), box=no)"},
        {"points without labels send no pins", {{0.5, 0.5}}, {}, std::nullopt, nullptr, nullptr, nullptr,
         "materializing anchor for Hero #1 frame 1001 (red, 1 pin(s), box=no)"},
        {"only a box", {}, {}, std::vector<double>{0.5, 0.5, 0.75, 0.75}, nullptr, nullptr,
         Json::parse("[500, 498, 749, 748]"), "materializing anchor for Hero #1 frame 1001 (red, 0 pin(s), box=yes)"},
    };
    for (const auto& c : cases) {
        fakes.log->clear();
        statuses.clear();
        new_track();
        pb::Keyframe& kf = key(0, {"red"}, c.box);
        // Assigned even when the case has none, because key() would leave the pins of the case
        // before.
        kf.prompt.points = c.points;
        kf.prompt.labels = c.labels;
        // The anchor file of the case before is still on disk, so a claim left standing would lead
        // to no search at all.
        kf.prompt.set_mask_path(std::nullopt);
        materialize(0);
        const auto sent = searches();
        ASSERT_EQ(sent.size(), 1u) << c.name;
        const Json& s = sent[0];
        EXPECT_EQ(s["points"], c.sent_points) << c.name;
        EXPECT_EQ(s["point_labels"], c.sent_labels) << c.name;
        // The levels go along with the pins: present when pins are sent, null when they are not.
        // The same holds for the box and its level below.
        EXPECT_EQ(s["point_levels"].is_null(), c.sent_points.is_null()) << c.name;
        EXPECT_EQ(s["box"], c.sent_box) << c.name;
        EXPECT_EQ(s["box_level"].is_null(), c.sent_box.is_null()) << c.name;
        EXPECT_EQ(s["text"], "red") << c.name;
        EXPECT_EQ(s["cache_key"], "materialize_1_0") << c.name;
        EXPECT_EQ(s["want_instances"], true) << c.name;
        EXPECT_EQ(s["output_path"], paths(primary->sam3_obj_id, 0).first.string()) << c.name;
        EXPECT_EQ(statuses, std::vector<std::string>{c.status}) << c.name;
        if (c.box) {
            EXPECT_EQ(kf.prompt.box, c.box) << c.name << ": a search box of five numbers is no box";
        }
    }
}

// A server that dies under the anchor search (after it began writing the anchor) took the
// anchor with it: the search is made again on the restarted server; when that one dies
// too, the track fails naming the layer and keeps nothing the dead servers wrote.
TEST_F(RecordedSearch, AServerThatDiesMakingTheAnchorIsAskedAgainOrTheTrackFailsNamingTheLayer) {
    // How many calls in a row end with a dead server, and whether the anchor is expected to be
    // made in the end.
    struct Case {
        int deaths;
        bool made;
    };
    for (const Case c : {Case{1, true}, Case{2, false}}) {
        SCOPED_TRACE(c.deaths);
        new_track();
        pb::Keyframe& kf = key(0, {"red"});
        kf.prompt.set_mask_path(std::nullopt);
        int calls = 0;
        // Captures this round's locals by reference, so it may run only during the round. Each
        // round assigns a new one.
        on_search = [&](const Json& params) {
            cv::Mat half(240, 320, CV_8U, cv::Scalar(0));
            // A call that dies leaves a black picture and a call that answers leaves a white one,
            // so the file tells which server wrote it.
            if (++calls > c.deaths) half.setTo(255);
            cv::imwrite(params["output_path"].get<std::string>(), half);
            // Thrown after the write, so a file is already at the anchor's path when the error
            // arrives.
            if (calls <= c.deaths) throw EngineDiedError("sam3_cli[sam3env] died mid-request (exit=-9)");
        };
        const fs::path local = paths(primary->sam3_obj_id, 0).first;
        if (c.made) {
            materialize(0);
            // The first call dies and the second answers. The other case also expects 2, so a
            // second death is not followed by a third try.
            EXPECT_EQ(calls, 2);
            EXPECT_EQ(kf.prompt.mask_path(), paths(primary->sam3_obj_id, 0).second.string());
            // White in all 76,800 pixels; the black picture of the dead server would count 0.
            EXPECT_EQ(cv::countNonZero(read_mask(local)), 240 * 320) << "the anchor is the restarted server's";
            EXPECT_TRUE(logged("materialize: the server died making the anchor of layer=1 frame=0; making it again"));
        } else {
            // Caught by hand instead of with EXPECT_THROW, because the message is checked too: it
            // must open with the layer and frame and still carry the server's own error.
            try {
                materialize(0);
                ADD_FAILURE() << "the track went on without the layer's anchor";
            } catch (const EngineError& e) {
                EXPECT_EQ(std::string(e.what()).rfind("the anchor of Hero #1 on frame 1001 could not be made", 0), 0u)
                    << e.what();
                EXPECT_NE(std::string(e.what()).find("died mid-request (exit=-9)"), std::string::npos) << e.what();
            }
            EXPECT_EQ(calls, 2);
            EXPECT_FALSE(kf.prompt.mask_path());
            // The round before left its anchor at this same path, so this also shows that the
            // older file does not survive.
            EXPECT_FALSE(fs::exists(local)) << "what the dead server wrote is no anchor";
        }
    }
}

TEST_F(RecordedSearch, ACancellationEndsTheTrackAnOrdinaryFailureDoesNot) {
    key(0, {}).prompt.texts = {};
    // Texts inherited from the object's other keyframes are searched with.
    key(7, {"blue", "red"});
    // Holds a repeated text and an empty one, to show what the joined phrase leaves out.
    key(8, {"red", ""});
    on_search = [](const Json&) { throw JobCancelledError("cancelled by the operator"); };
    // A cancellation must pass through, whereas the ordinary error thrown further down is caught
    // and logged.
    EXPECT_THROW(materialize(0), JobCancelledError);
    ASSERT_EQ(searches().size(), 1u);
    // Frame 7 gives "blue" and "red"; frame 8 adds nothing, since "red" is already there and the
    // other text is empty.
    EXPECT_EQ(searches()[0]["text"], "blue, red");

    on_search = [](const Json&) { throw RuzevuzidError("card fell off"); };
    materialize(0);
    EXPECT_FALSE((**primary->keyframes.get(0)).prompt.mask_path());
    EXPECT_TRUE(logged("materialize failed layer=1 frame=0: card fell off"));

    // A search that writes nothing: unclaimed, and nothing said.
    logs.clear();
    // The earlier searches of this test threw before writing, so no older file lies at the output
    // path to be taken for the anchor.
    on_search = [](const Json&) {};
    materialize(0);
    EXPECT_FALSE((**primary->keyframes.get(0)).prompt.mask_path());
    EXPECT_TRUE(warning_logs().empty());
}

// A keyframe's own box or text is its whole prompt; only one without a box borrows the
// phrase of the object's other keyframes.
TEST_F(RecordedSearch, OnlyAKeyframeWithoutABoxBorrowsTheObjectsTexts) {
    // What the keyframe itself holds, and the text the search is expected to carry.
    struct Case {
        const char* name;
        std::vector<std::string> texts;
        bool box, pins;
        Json searched;  // the search's text, null when it has none
    };
    const Case cases[] = {
        {"a box alone", {}, true, false, nullptr},
        {"a box and pins", {}, true, true, nullptr},
        {"its own text", {"red"}, false, false, "red"},
        {"pins alone", {}, false, true, "blue"},
    };
    // The phrase that could be borrowed. It stays on the object through all the cases, so a case
    // that searches without it left it out by choice.
    key(20, {"blue"});
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        pb::Keyframe& kf = key(0, k.texts, k.box ? std::optional<std::vector<double>>({0.1, 0.1, 0.5, 0.5}) : std::nullopt);
        // key() does not touch pins, so those of the case before would otherwise carry over.
        kf.prompt.points.clear();
        kf.prompt.labels.clear();
        if (k.pins) {
            kf.prompt.points = {{0.3, 0.3}};
            kf.prompt.labels = {1};
        }
        kf.prompt.set_mask_path(std::nullopt);
        // The log is not cleared between cases; the count before the call shows that exactly one
        // search was added.
        const std::size_t before = searches().size();
        materialize(0);
        ASSERT_EQ(searches().size(), before + 1);
        // Has to be a copy: searches() returns a temporary list, and a reference to its last entry
        // would dangle after this line.
        const Json search = searches().back();
        // A search without the key and one with a null text count as the same, so the key is
        // looked up only when it is there.
        EXPECT_EQ(search.contains("text") ? search["text"] : Json(nullptr), k.searched) << values::str(search);
    }
}

TEST_F(RecordedSearch, ACorrectionAndAnEmptyKeyframeAreNotSearched) {
    pb::Keyframe& correction = key(0, {"red"});
    // The keyframe has a text and could be searched with it; the flag alone must hold the search
    // back and cause the warning.
    correction.is_corrective = true;
    materialize(0);
    EXPECT_EQ(warning_logs(),
              std::vector<std::string>{"materialize: correction layer=1 obj=1 frame=0 has no preview mask -- not re-ground"});
    correction.is_corrective = false;
    // The same keyframe is now an ordinary one with no text, box, pins or mask, and no other
    // keyframe has a text to lend.
    correction.prompt.texts.clear();
    logs.clear();
    materialize(0);
    // The recorded calls and the statuses were not cleared in between, so these two checks cover
    // the correction as well.
    EXPECT_TRUE(searches().empty());
    EXPECT_TRUE(statuses.empty());
    // Stricter than warning_logs(): an empty keyframe is passed over without a message at any
    // level.
    EXPECT_TRUE(logs.messages("backend.masktrack").empty());
}

}  // namespace anchors_test
