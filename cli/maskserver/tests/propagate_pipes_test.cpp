// The propagate command over real pipes through Hostlink, on a small synthetic clip whose
// squares are the ground truth: both directions from a middle anchor, range filters,
// prompted-frame refinement, a stop after the engine's injected out-of-memory fault and
// the resumption from it, the early refusals, and a publication that fails.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "backend/base/tests/support.h"
#include "backend/engine_host/hostlink.h"
#include "cli/maskserver/publishing.h"
#include "engines/segmentation/model_folder.h"

namespace propagate_pipes_test {

namespace fs = std::filesystem;
using tsy::Json;

// Width and height differ, so a mask with its axes swapped fails the size checks.
const cv::Size kPlate(160, 120);
constexpr int kFrames = 12;
constexpr int kOffset = 100;
// Clip frames run from 100 to 111 and the anchor is 105. Forward walks 7 frames and backward 6, so
// a full run walks 13, which the tests write as kFrames + 1.
constexpr int kAnchor = 5;

// Moves right by three pixels a frame, from x 20 to x 53, so its right edge stays below 77. The
// blue square starts at x 110 and moves down, so the two never overlap and each object's truth is
// a full square.
cv::Rect red_box(int f) { return {20 + 3 * f, 40, 24, 24}; }
cv::Rect blue_box(int f) { return {110, 20 + 2 * f, 24, 24}; }

// The box has to lie inside the plate, since OpenCV throws for a region that sticks out. Both
// squares do on every frame of the clip.
cv::Mat box_mask(cv::Rect box) {
    cv::Mat m = cv::Mat::zeros(kPlate, CV_8U);
    m(box).setTo(255);
    return m;
}

// Two empty masks give 0, not 1, so a lost object fails a threshold test. For two 24-pixel squares
// three pixels apart it is 504 / 648, about 0.78.
double iou(const cv::Mat& a, const cv::Mat& b) {
    const double both = cv::countNonZero(a & b);
    const double any = cv::countNonZero(a | b);
    return any == 0 ? 0.0 : both / any;
}

// Binary mode keeps the bytes exact for the base64 comparison. A file that cannot be opened reads
// as an empty string.
std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One event of the command: (clip frame, object) and its message.
using Key = std::pair<int, int>;

// Gives each test its own model folder, plates and server link. The tests see only what crosses
// the pipes (replies, events, progress) and the files the server writes.
class PropagatePipes : public ::testing::Test {
protected:
    void SetUp() override {
        checkpoint = tsy::segmentation::write_model_folder(tmp.path() / "models");
        plates = tmp.path() / "plates";
        fs::create_directories(plates);
        for (int f = 0; f < kFrames; ++f) {
            cv::Mat bgr(kPlate, CV_8UC3, cv::Scalar(120, 120, 120));
            cv::rectangle(bgr, red_box(f), cv::Scalar(30, 30, 210), cv::FILLED);
            cv::rectangle(bgr, blue_box(f), cv::Scalar(200, 60, 30), cv::FILLED);
            char name[32];
            // The zero-padded number in the name is the clip frame, 0100 to 0111, so sorting by
            // name keeps the frames in order.
            std::snprintf(name, sizeof name, "plate.%04d.png", f + kOffset);
            cv::imwrite((plates / name).string(), bgr);
        }
        // The server is started on the folder that holds the checkpoint. The tests that inject a
        // fault write their JSON file into that same folder.
        link = std::make_unique<tsy::hostlink::Hostlink>(tsy::hostlink::HostlinkOptions{
            .env = "sam3env",
            .server_script = tmp / "maskserver",
            .repo_root = tmp.path(),
            .startup_timeout = static_cast<double>(tsy::testing::hang_guard().count()),
            .argv = std::vector<std::string>{TSY_MASKSERVER, "--checkpoint-dir", checkpoint.parent_path().string(),
                                             "--server"}});
    }
    // Runs before the members are destroyed, so the temporary folder still exists while the link
    // closes.
    void TearDown() override { link->close(); }

    // Starts a session and prompts object 1 (red) and object 2 (blue) on one frame. The frame is a
    // plate index without the offset. An object without an entry in masks is seeded with its true
    // square on that frame.
    Json open_session(int prompt_frame, const std::map<int, fs::path>& masks = {}) {
        const Json opened = link->request("start_video_session", Json{{"input_dir", plates.string()}});
        for (int obj : {1, 2}) {
            fs::path seed = tmp.path() / ("seed_" + std::to_string(obj) + ".png");
            if (masks.count(obj)) seed = masks.at(obj);
            else cv::imwrite(seed.string(), box_mask(obj == 1 ? red_box(prompt_frame) : blue_box(prompt_frame)));
            link->request("add_prompt",
                          Json{{"frame_index", prompt_frame}, {"obj_id", obj}, {"mask_path", seed.string()}});
        }
        return opened;
    }
    // Runs the command to its end and returns the reply. The events and progress of the run before
    // are dropped first, so counts() and the file check describe the latest run only; a failed
    // command throws ServerError.
    Json propagate(Json params) {
        events.clear();
        progress.clear();
        tsy::hostlink::RequestOptions options;
        options.on_progress = [this](std::int64_t current, std::int64_t total, const std::string&) {
            progress.emplace_back(current, total);
        };
        options.on_event = [this](const Json& e) {
            if (e.value("type", "") == "frame_mask") events.push_back(e);
        };
        return link->request("propagate", params, options);
    }
    // Counts messages, not frames: a frame that both passes publish counts twice for each object.
    std::map<Key, int> counts() const {
        std::map<Key, int> out;
        for (const Json& e : events) ++out[{e["frame_index"].get<int>(), e["obj_id"].get<int>()}];
        return out;
    }
    // Takes the object first and the clip frame second, the reverse of Key, which is why callers
    // pass key.second before key.first.
    fs::path mask_file(const fs::path& dir, int obj, int clip_frame) const {
        return dir / tsy::maskserver::detail::published_mask_name(obj, clip_frame);
    }
    // Call it right after the run that wrote dir, since it works from the events still held.
    void expect_files_match_messages(const fs::path& dir) {
        std::map<Key, std::string> last;
        // A later message replaces an earlier one for the same frame and object, just as the file
        // is written over. On a refined anchor only the last of three messages can match the file.
        for (const Json& e : events) last[{e["frame_index"].get<int>(), e["obj_id"].get<int>()}] = e["mask_b64"];
        for (const auto& [key, b64] : last) {
            const fs::path file = mask_file(dir, key.second, key.first);
            ASSERT_TRUE(fs::exists(file)) << file;
            EXPECT_EQ(tsy::maskserver::detail::base64(file_bytes(file)), b64) << file;
            const cv::Mat m = cv::imread(file.string(), cv::IMREAD_UNCHANGED);
            ASSERT_EQ(m.size(), kPlate);
            const int f = key.first - kOffset;
            // For the red square, a mask one frame late still passes at 0.78, while one two frames
            // late gives 432 / 720 = 0.6 and fails.
            EXPECT_GT(iou(m, box_mask(key.second == 1 ? red_box(f) : blue_box(f))), 0.6) << file;
        }
    }

    // Declared before env, whose initializer uses its path.
    tsy::testing::TempDir tmp;
    // The link's server log and the server's scratch folders stay in the test's folder.
    tsy::testing::ScopedEnv env{{{"XDG_DATA_HOME", (tmp / "data").string()}, {"TMPDIR", tmp.path().string()}}};
    fs::path checkpoint;
    fs::path plates;
    std::unique_ptr<tsy::hostlink::Hostlink> link;
    std::vector<Json> events;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
};

TEST_F(PropagatePipes, BothDirectionsFromAMiddleAnchorPublishEveryObjectOnEveryFrame) {
    open_session(kAnchor);
    const fs::path out = tmp.path() / "out" / "run";
    const Json answer = propagate(
        {{"output_dir", out.string()}, {"frame_offset", kOffset}, {"start_frame_index", kAnchor}, {"run_id", "r1"}});
    // mask_count counts the frames walked by the passes, 7 + 6 = 13, not the masks: 28 messages go
    // out, 26 from the passes and 2 from refining the anchor. frame_count takes the anchor once.
    EXPECT_EQ(answer, Json({{"mask_count", kFrames + 1},
                            {"frame_count", kFrames},
                            {"obj_ids", {1, 2}},
                            {"partial", false},
                            {"walked", {kOffset, kOffset + kFrames - 1}}}));
    // Once per direction: the anchor twice from the passes and once more refined.
    for (int f = 0; f < kFrames; ++f)
        for (int obj : {1, 2}) EXPECT_EQ(counts()[Key(f + kOffset, obj)], f == kAnchor ? 3 : 1) << f << " " << obj;
    expect_files_match_messages(out);
    ASSERT_FALSE(progress.empty());
    // Progress ends on the same 13, so refinement adds no step to the total.
    EXPECT_EQ(progress.back().first, kFrames + 1);
    EXPECT_EQ(progress.back().second, kFrames + 1);

    // Without refinement the anchor is published only by the passes.
    const Json plain = propagate({{"frame_offset", kOffset}, {"start_frame_index", kAnchor}, {"refine_cond_frames", false}});
    // Still 13 with refinement off, because the refined anchor was never part of this count.
    EXPECT_EQ(plain["mask_count"], kFrames + 1);
    // The extra parentheses are needed: the macro would otherwise split its arguments at the comma
    // inside the braces.
    EXPECT_EQ((counts()[{kAnchor + kOffset, 1}]), 2);
}

TEST_F(PropagatePipes, RangeFiltersAndOneDirection) {
    open_session(kAnchor);
    const fs::path out = tmp.path() / "range";
    // start_frame and end_frame are plate indices like the anchor, while walked in the reply has
    // the offset added: 3 and 8 become 103 and 108. Both ends are included, which gives six
    // frames.
    const Json answer = propagate({{"output_dir", out.string()},
                                   {"frame_offset", kOffset},
                                   {"start_frame_index", kAnchor},
                                   {"start_frame", 3},
                                   {"end_frame", 8},
                                   {"keep_cond_frames", {kAnchor}}});
    EXPECT_EQ(answer["walked"], Json({kOffset + 3, kOffset + 8}));
    EXPECT_EQ(answer["frame_count"], 6);
    std::set<int> frames;
    for (const auto& [key, n] : counts()) frames.insert(key.first - kOffset);
    EXPECT_EQ(frames, (std::set<int>{3, 4, 5, 6, 7, 8}));
    // The kept prompted frame is not refined: two passes, two messages.
    EXPECT_EQ((counts()[{kAnchor + kOffset, 2}]), 2);
    expect_files_match_messages(out);

    // A second run on the same session, now without a range: the limits of the first run must not
    // carry over. It walks 105 to 111, seven frames.
    const Json forward = propagate({{"frame_offset", kOffset}, {"start_frame_index", kAnchor}, {"forward_only", true},
                                    {"refine_cond_frames", false}});
    EXPECT_EQ(forward["walked"], Json({kOffset + kAnchor, kOffset + kFrames - 1}));
    EXPECT_EQ(forward["mask_count"], kFrames - kAnchor);
    for (const auto& [key, n] : counts()) EXPECT_GE(key.first, kOffset + kAnchor);
}

TEST_F(PropagatePipes, AnOutOfMemoryStopNamesWhereToResumeAndResumingCompletesTheClip) {
    open_session(kAnchor);
    // Written once the session is open and before the run that is to hit it. The engine delivers
    // three frames and then fails once, so the later run on this server meets no fault.
    std::ofstream(checkpoint.parent_path() / "cpu_engine_faults.json") << R"({"oom_after_frames": 3, "times": 1})";
    const fs::path out = tmp.path() / "stopped";
    const Json stopped = propagate({{"output_dir", out.string()}, {"frame_offset", kOffset}, {"start_frame_index", kAnchor}});
    EXPECT_TRUE(stopped["partial"].get<bool>()) << stopped.dump();
    EXPECT_FALSE(stopped.contains("walked"));
    EXPECT_EQ(stopped["stop"]["direction"], "forward");
    // Forward delivers plates 5, 6 and 7 before the fault, so the resume frame is 107: the last
    // one with masks, not the first one without. The backward pass adds nothing, hence three
    // frames in all.
    EXPECT_EQ(stopped["stop"]["resume_frame"], kOffset + kAnchor + 2);
    EXPECT_EQ(stopped["frame_count"], 3);
    expect_files_match_messages(out);

    // A new session prompted on the resume frame with its last published masks finishes.
    const int resume = stopped["stop"]["resume_frame"].get<int>() - kOffset;
    // The masks are read back from the output folder, so this also shows that a published file
    // serves as a prompt. The offset comes off for the prompt and goes back on for the file names.
    open_session(resume, {{1, mask_file(out, 1, resume + kOffset)}, {2, mask_file(out, 2, resume + kOffset)}});
    // From plate 7 both directions together cover the whole clip, 7 to 11 and 7 to 0. The three
    // files of the stopped run are written again.
    const Json resumed = propagate({{"output_dir", out.string()}, {"frame_offset", kOffset}, {"start_frame_index", resume}});
    EXPECT_FALSE(resumed["partial"].get<bool>()) << resumed.dump();
    EXPECT_EQ(resumed["walked"], Json({kOffset, kOffset + kFrames - 1}));
    for (int f = 0; f < kFrames; ++f) EXPECT_TRUE(fs::exists(mask_file(out, 1, f + kOffset))) << f;
    expect_files_match_messages(out);
}

TEST_F(PropagatePipes, AStopBeforeAnyMaskOfTheDirectionHasNoResumeFrame) {
    open_session(kAnchor);
    // With zero frames allowed the fault comes before the first mask, so there is nothing to
    // resume from.
    std::ofstream(checkpoint.parent_path() / "cpu_engine_faults.json") << R"({"oom_after_frames": 0, "times": 1})";
    const Json stopped = propagate({{"frame_offset", kOffset}, {"start_frame_index", kAnchor}, {"backward_only", true}});
    EXPECT_EQ(stopped["stop"]["direction"], "backward");
    // The key is there with a null value, so a client can read it without first asking whether it
    // exists.
    EXPECT_TRUE(stopped["stop"]["resume_frame"].is_null()) << stopped.dump();
}

TEST_F(PropagatePipes, EarlyRefusalsStillMakeTheFolder) {
    // Returns the server's message so that each refusal can be compared as text. A command that
    // succeeds gives "no failure", which then shows up in the failed comparison.
    auto refused = [&](const Json& params) -> std::string {
        try {
            link->request("propagate", params);
        } catch (const tsy::ServerError& e) {
            return e.what();
        }
        return "no failure";
    };
    const fs::path a = tmp.path() / "a" / "b";
    // The checks run in a fixed order: the model first, then the session, then the anchor. Each
    // step below removes one cause and so reaches the next message.
    EXPECT_EQ(refused({{"output_dir", a.string()}}), "No video model loaded");
    EXPECT_TRUE(fs::is_directory(a));
    // The guard is built before the checks: a bad setting fails even without a model.
    EXPECT_EQ(refused({{"vram_guard_min_free_gb", "lots"}}),
              "propagate: vram_guard_min_free_gb must be a number, not \"lots\"");
    link->request("load_model", Json{{"mode", "video_track"}});
    const fs::path b = tmp.path() / "c";
    EXPECT_EQ(refused({{"output_dir", b.string()}}), "No active video session");
    EXPECT_TRUE(fs::is_directory(b));
    open_session(kAnchor);
    // Plate index 60 plus offset 100 is 160. The message speaks in clip frames, and so does its
    // range of 100 to 111.
    EXPECT_EQ(refused({{"frame_offset", kOffset}, {"start_frame_index", 60}}),
              "anchor frame 160 is outside the frames this session loaded (100-111); propagation needs a prompted "
              "frame inside the tracked range");
    // Without an offset the message shows the plain index. Index 12 is the first one past the end;
    // comparing rfind at position 0 with 0 tests how the text begins.
    EXPECT_EQ(refused({{"start_frame_index", kFrames}}).rfind("anchor frame 12 is outside", 0), 0u);
    // A negative index is refused and does not count back from the end.
    EXPECT_EQ(refused({{"start_frame_index", -1}}).rfind("anchor frame -1 is outside", 0), 0u);
}

TEST_F(PropagatePipes, APublicationThatFailsFailsTheCommand) {
    open_session(kAnchor);
    const fs::path out = tmp.path() / "blocked";
    // A folder where a mask file is to go: its write cannot be finished.
    fs::create_directories(mask_file(out, 1, kOffset + kAnchor + 1));
    try {
        // The blocked file is object 1 on clip frame 106, the first one after the anchor going
        // forward, so the failure comes in the middle of a pass.
        propagate({{"output_dir", out.string()}, {"frame_offset", kOffset}, {"start_frame_index", kAnchor}});
        ADD_FAILURE() << "no failure";
    } catch (const tsy::ServerError& e) {
        // The message has to contain the output path, so the user can find the folder in question.
        EXPECT_NE(std::string(e.what()).find(out.string()), std::string::npos) << e.what();
    }
    // The server goes on with the next command.
    EXPECT_EQ(link->request("ping")["status"], "ok");
}

TEST_F(PropagatePipes, ACropSessionsMasksComeBackPlateSizedInsideTheWindow) {
    // The window holds the red square on every frame (x 20 to 76, y 40 to 63). The blue one, from
    // x 110 on, lies outside it.
    const cv::Rect window(10, 30, 80, 60);  // (10, 30)-(89, 89), over the red square's path
    Json windows = Json::array();
    // One window per plate, given as its first and last pixel in x and y: 10 + 80 - 1 = 89 and 30
    // + 60 - 1 = 89.
    for (int f = 0; f < kFrames; ++f) windows.push_back(Json::array({10, 30, 89, 89}));
    link->request("start_video_session", Json{{"input_dir", plates.string()},
                                              {"crop_windows", windows},
                                              {"crop_plate", {kPlate.width, kPlate.height}},
                                              {"crop_input", {64, 64}}});
    const cv::Rect box = red_box(kAnchor);
    // The click is a fraction of the full plate, not of the window. The red square's centre on the
    // anchor is (47, 52), so the point is 47 / 160 by 52 / 120, about (0.294, 0.433).
    link->request("add_prompt", Json{{"frame_index", kAnchor},
                                     {"obj_id", 1},
                                     {"points", {{(box.x + box.width / 2.0) / kPlate.width,
                                                  (box.y + box.height / 2.0) / kPlate.height}}}});
    const fs::path out = tmp.path() / "crop";
    const Json answer = propagate({{"output_dir", out.string()}, {"frame_offset", kOffset}, {"start_frame_index", kAnchor}});
    EXPECT_FALSE(answer["partial"].get<bool>()) << answer.dump();
    // 255 everywhere but in the window, so a single mask pixel outside it makes the count below
    // nonzero.
    cv::Mat outside(kPlate, CV_8U, cv::Scalar(255));
    outside(window).setTo(0);
    for (int f = 0; f < kFrames; ++f) {
        const cv::Mat m = cv::imread(mask_file(out, 1, f + kOffset).string(), cv::IMREAD_UNCHANGED);
        // A file that is missing or unreadable loads as an empty matrix. This stops the test
        // before the bitwise operation below meets mismatched sizes.
        ASSERT_EQ(m.size(), kPlate) << f;
        EXPECT_EQ(cv::countNonZero(m & outside), 0) << f;
        // Looser than the 0.6 for whole plates: a red mask two frames late, at 0.6, passes, while
        // three frames late gives 360 / 792, about 0.45, and fails.
        EXPECT_GT(iou(m, box_mask(red_box(f))), 0.5) << f;
    }
}

}  // namespace propagate_pipes_test
