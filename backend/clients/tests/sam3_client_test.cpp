// The segmentation tracker client over real pipes: against the engine host tests' stand-in
// server for the video-session commands (frame views, index mapping, frame-mask events,
// cancels, serialised requests) and against the real segmentation server for what it
// answers today (ping, model load, one-frame segmentation, refusals, a killed child).
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "backend/base/tests/support.h"
#include "backend/clients/factories.h"
#include "backend/clients/sam3_client.h"
#include "backend/clients/tests/client_checks.h"
#include "engines/segmentation/model_folder.h"

namespace sam3_client_test {

namespace fs = std::filesystem;
namespace cl = tsy::clients;
using tsy::Json;
using tsy::testing::TempDir;
using tsy::testing::write_file;
using namespace std::chrono_literals;

using tsy::testing::eventually;
using client_checks::server_error;

ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A clip's frames folder of `count` small PNG frames (frame.0001.png ...).
fs::path write_frames(const fs::path& dir, int count) {
    fs::create_directories(dir);
    for (int i = 0; i < count; ++i) {
        cv::Mat m(8, 8, CV_8UC3, cv::Scalar(i, i, i));
        char name[32];
        std::snprintf(name, sizeof name, "frame.%04d.png", i + 1);
        cv::imwrite((dir / name).string(), m);
    }
    return dir;
}

// Every request's parameters come back as the answer's data, unless the scenario says else.
class Sam3StandIn : public ::testing::Test {
protected:
    TempDir tmp{"tsy-sam3-client"};

    std::unique_ptr<cl::SAM3Client> client(const Json& commands = Json::object()) {
        const fs::path file = tmp / ("scenario" + std::to_string(++scenarios_) + ".json");
        Json scenario = Json::object();
        Json cmds = commands;
        if (!cmds.contains("start_video_session"))
            cmds["start_video_session"] = Json::array(
                {{{"respond", {{"success", true}, {"data", {{"session_id", "s1"}, {"frame_count", 10}}}}}}});
        scenario["commands"] = cmds;
        write_file(file, tsy::json::dumps(scenario));
        cl::SAM3ClientOptions o;
        o.tracker.root = tmp.path().string();
        o.program = fs::path(TSY_FAKE_ENGINE_SERVER);
        o.checkpoint_dir = tmp.path() / "ckpt";
        o.extra_env = std::map<std::string, std::string>{{"TSY_FAKE_ENGINE_SCENARIO", file.string()}};
        o.tuning.stop_grace_sec = 0.2;
        return std::make_unique<cl::SAM3Client>(std::move(o));
    }

private:
    int scenarios_ = 0;
};

TEST_F(Sam3StandIn, TheChildGetsTheServersCommandLine) {
    auto c = client({{"ping", Json::array({{{"echo_respond", true}}})}});
    const Json echo = c->ping();
    std::vector<std::string> argv;
    for (const auto& a : echo["argv"]) argv.push_back(a.get<std::string>());
    EXPECT_EQ(argv, (std::vector<std::string>{TSY_FAKE_ENGINE_SERVER, "--checkpoint-dir", (tmp / "ckpt").string(),
                                              "--server"}));
}

TEST_F(Sam3StandIn, ASessionOverAWindowRunsOnZeroBasedViewsAndClipIndicesTravelAsViewIndices) {
    const fs::path frames = write_frames(tmp / "clip" / "frames", 25);
    const fs::path subsets = tmp / "clip" / "alpha" / ".sam3_subsets";
    auto c = client();
    const Json started = c->start_video_session(
        frames, {{"frame_range", {10, 19}}, {"subset_root", subsets.string()}, {"frames_key", "k"}});
    EXPECT_EQ(started["session_id"], "s1");
    const auto view = c->current_view();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->parent_path(), subsets);
    std::vector<fs::path> inside = cl::list_frame_files(*view);
    ASSERT_EQ(inside.size(), 10u);
    EXPECT_EQ(inside.front().filename(), "00000.png");
    EXPECT_EQ(inode_of(inside.front()), inode_of(frames / "frame.0011.png")) << "a hard link to clip frame 10";
    EXPECT_EQ(inode_of(inside.back()), inode_of(frames / "frame.0020.png"));

    // The stand-in echoes what it was sent.
    const Json prompt = c->add_prompt({{"session_id", "s1"}, {"frame_index", 12}, {"obj_id", 3}, {"mask_path", "/m.png"}});
    EXPECT_EQ(prompt["params"]["frame_index"], 2);
    EXPECT_EQ(prompt["params"]["obj_id"], 3);
    const Json prop = c->propagate(
        {{"session_id", "s1"}, {"output_dir", "/o"}, {"start_frame", 10}, {"end_frame", 19}, {"start_frame_index", 12}},
        {});
    EXPECT_EQ(prop["params"]["start_frame"], 0);
    EXPECT_EQ(prop["params"]["end_frame"], 9);
    EXPECT_EQ(prop["params"]["start_frame_index"], 2);
    EXPECT_EQ(prop["params"]["frame_offset"], 10) << "the server names what it writes in clip indices";

    // keep_frames becomes the server's release_frames; cleanup_subset removes the views only.
    c->close_video_session("s1", {{"keep_frames", true}, {"cleanup_subset", true}});
    EXPECT_FALSE(c->current_view());
    EXPECT_FALSE(fs::exists(*view));
    EXPECT_EQ(cl::list_frame_files(frames).size(), 25u);
}

// A link planted ahead at the view's name (a colleague on a shared project, a received
// project) leads no frame out: the view is made as a folder of its own in the folder
// checked, and the folder the link pointed at stays as it was.
TEST_F(Sam3StandIn, AViewsNamePlantedAsALinkLeadsNoFrameOutside) {
    const fs::path frames = write_frames(tmp / "clip" / "frames", 12);
    const fs::path subsets = tmp / "clip" / "alpha" / ".sam3_subsets";
    const fs::path outside = tmp / "outside";
    fs::create_directories(outside);
    fs::create_directories(subsets);
    fs::create_directory_symlink(outside, subsets / cl::view_folder_name(2, 9));
    auto c = client();
    c->start_video_session(frames, {{"frame_range", {2, 9}}, {"subset_root", subsets.string()}, {"frames_key", "k"}});
    const auto view = c->current_view();
    ASSERT_TRUE(view);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(*view)));
    EXPECT_EQ(cl::list_frame_files(*view).size(), 8u);
    EXPECT_TRUE(fs::is_empty(outside));
}

// The view's folder moved aside while the session ran and its name given to another shot's
// folder (a link to it, or the folder itself moved in): the end of the session removes only
// the folder it built, and the other shot keeps every file.
TEST_F(Sam3StandIn, AViewsFolderSwappedAsItRunsLosesTheOtherShotNothingAtTheEnd) {
    enum class Swap { linked, moved_in };
    const struct {
        const char* name;
        Swap swap;
    } cases[] = {{"its name linked to another shot's folder", Swap::linked},
                 {"another shot's folder moved in at its name", Swap::moved_in}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path clip = tmp / c.name;
        const fs::path frames = write_frames(clip / "frames", 12);
        const fs::path subsets = clip / "alpha" / ".sam3_subsets";
        const fs::path other = write_frames(tmp / (std::string(c.name) + " other shot") / "views", 3);
        auto cl = client();
        cl->start_video_session(frames, {{"frame_range", {2, 9}}, {"subset_root", subsets.string()}, {"frames_key", "k"}});
        const auto view = cl->current_view();
        ASSERT_TRUE(view);
        fs::rename(*view, view->string() + ".aside");
        if (c.swap == Swap::linked)
            fs::create_directory_symlink(other, *view);
        else
            fs::rename(other, *view);
        const fs::path theirs = c.swap == Swap::linked ? other : *view;
        try {
            cl->close_video_session("s1", {{"keep_frames", false}, {"cleanup_subset", true}});
        } catch (const std::exception&) {
            // Refused: the view was not where it was built. The client's end removes it then.
        }
        cl.reset();
        EXPECT_EQ(cl::list_frame_files(theirs).size(), 3u) << "the other shot keeps its files";
        EXPECT_EQ(cl::list_frame_files(frames).size(), 12u);
    }
}

// What the server says of a frame it read through a view names the project's frame: each
// view link in a message is put back as the file it links, wherever and however often it
// stands, and nothing else in the message changes.
TEST(ViewFrameNames, AMessageNamesTheProjectsFramesNotTheirViews) {
    const fs::path view = "/p/alpha/.sam3_subsets/frames_1_3_77";
    const cl::ViewFrames frames = {{view / "00000.png", "/p/source/plate_1/frames/frame_1002.png"},
                                   {view / "00001.png", "/p/source/plate_1/frames/frame_1003.png"},
                                   {view / "00002.png", "/p/source/plate_1/frames/frame_1004.png"}};
    struct Case {
        std::string message, named;
    };
    const std::string v = view.string(), src = "/p/source/plate_1/frames/";
    const Case cases[] = {
        {"cannot decode frame " + v + "/00001.png: its PNG header declares 30000x30000 pixels, but the clip's frames are 64x48",
         "cannot decode frame " + src + "frame_1003.png: its PNG header declares 30000x30000 pixels, but the clip's frames are 64x48"},
        {"'" + v + "/00000.png' and '" + v + "/00002.png' differ; " + v + "/00000.png again",
         "'" + src + "frame_1002.png' and '" + src + "frame_1004.png' differ; " + src + "frame_1002.png again"},
        {"no frame named in this message", "no frame named in this message"},
        {"the view " + v + " itself, and " + v + "/00009.png outside it", "the view " + v + " itself, and " + v + "/00009.png outside it"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(cl::with_project_frame_names(c.message, frames), c.named) << c.message;
    EXPECT_EQ(cl::with_project_frame_names("cannot decode frame " + v + "/00001.png", {}), "cannot decode frame " + v + "/00001.png");
}

// A session's server refusing a frame of its view: the client's error names the clip's
// frame the view links, and keeps its type.
TEST_F(Sam3StandIn, ARefusedViewFrameIsNamedAsTheClipsFrame) {
    const fs::path frames = write_frames(tmp / "clip" / "frames", 6);
    const fs::path subsets = tmp / "clip" / "alpha" / ".sam3_subsets";
    const std::string seen = (subsets / cl::view_folder_name(2, 4) / "00001.png").string();
    auto c = client({{"propagate", Json::array({{{"respond", {{"success", false},
                                                              {"data", {{"error", "cannot decode frame " + seen + ": too big"}}}}}}})}});
    c->start_video_session(frames, {{"frame_range", {2, 4}}, {"subset_root", subsets.string()}});
    EXPECT_EQ(server_error([&] { c->propagate({{"session_id", "s1"}}, {}); }),
              "cannot decode frame " + (frames / "frame.0004.png").string() + ": too big");
}

TEST_F(Sam3StandIn, CloseSendsReleaseFramesAndARangeChangeReplacesTheViews) {
    const fs::path frames = write_frames(tmp / "frames", 12);
    auto c = client();
    c->start_video_session(frames, {{"frame_range", {0, 3}}, {"subset_root", (tmp / "subsets").string()}});
    const fs::path first = *c->current_view();
    // A link inside the view folder (put there by something else) is removed as a link.
    fs::create_directories(tmp / "outside");
    write_file(tmp / "outside" / "keep.txt", "x");
    fs::create_directory_symlink(tmp / "outside", first / "stray");
    c->start_video_session(frames, {{"frame_range", {4, 11}}, {"subset_root", (tmp / "subsets").string()}});
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(tmp / "outside" / "keep.txt"));
    EXPECT_EQ(cl::list_frame_files(*c->current_view()).size(), 8u);
    EXPECT_THROW(c->start_video_session(frames, {{"frame_range", {5, 12}}, {"subset_root", (tmp / "s").string()}}),
                 tsy::ValueError);

    // Without cleanup_subset the views stay.
    c->start_video_session(frames, {{"frame_range", {4, 11}}, {"subset_root", (tmp / "subsets").string()}});
    c->close_video_session("s1", {{"keep_frames", false}});
    EXPECT_TRUE(c->current_view());
}

TEST_F(Sam3StandIn, FrameMasksReachTheCallbackOnTheCallingThreadBeforeTheAnswer) {
    const Json propagate = Json::array({
        {{"emit", {{"id", "$id"}, {"type", "frame_mask"}, {"frame_index", 10}, {"obj_id", 1}, {"path", "/o/a.png"}}}},
        {{"emit", {{"id", "$id"}, {"type", "progress"}, {"current", 1}, {"total", 2}, {"message", "Propagating"}}}},
        {{"emit", {{"id", "$id"}, {"type", "frame_mask"}, {"frame_index", 11}, {"obj_id", 1}, {"path", "/o/b.png"}}}},
        {{"respond", {{"success", true}, {"data", {{"walked", {10, 11}}, {"lost_frames", Json::object()}}}}}},
    });
    auto c = client({{"propagate", propagate}});
    std::vector<std::string> seen;
    std::vector<std::thread::id> threads;
    cl::TrackerCallbacks cb;
    cb.on_frame_mask = [&](const Json& r) {
        seen.push_back("mask " + std::to_string(r["frame_index"].get<int>()));
        threads.push_back(std::this_thread::get_id());
    };
    cb.on_progress = [&](std::int64_t cur, std::int64_t total, const std::string& m) {
        seen.push_back("progress " + std::to_string(cur) + "/" + std::to_string(total) + " " + m);
        threads.push_back(std::this_thread::get_id());
    };
    int cancel_checks = 0;
    cb.check_cancel = [&] { ++cancel_checks; };
    const Json answer = c->propagate({{"session_id", "s1"}}, cb);
    EXPECT_EQ(seen, (std::vector<std::string>{"mask 10", "progress 1/2 Propagating", "mask 11"}));
    for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_GE(cancel_checks, 3);
    EXPECT_EQ(answer["walked"], Json::array({10, 11}));
}

TEST_F(Sam3StandIn, ACancelFromTheCallbackEndsTheChildAndTheNextCallStartsANewOne) {
    const Json propagate = Json::array({
        {{"emit", {{"id", "$id"}, {"type", "progress"}, {"current", 1}, {"total", 10}}}},
        {{"silent", true}},
    });
    auto c = client({{"propagate", propagate}});
    const fs::path frames = write_frames(tmp / "frames", 4);
    c->start_video_session(frames, {{"frame_range", {0, 3}}, {"subset_root", (tmp / "subsets").string()}});
    const int first = *c->child_pid();
    cl::TrackerCallbacks cb;
    int calls = 0;
    cb.check_cancel = [&] {
        if (++calls > 1) throw tsy::JobCancelledError("cancelled by the user");
    };
    EXPECT_THROW(c->propagate({{"session_id", "s1"}}, cb), tsy::JobCancelledError);
    EXPECT_FALSE(c->child_pid());
    // The session ended with its child: closing it starts no server, and drops the views.
    c->close_video_session("s1", {{"keep_frames", true}, {"cleanup_subset", true}});
    EXPECT_FALSE(c->child_pid());
    EXPECT_FALSE(c->current_view());
    c->ping();
    ASSERT_TRUE(c->child_pid());
    EXPECT_NE(*c->child_pid(), first);
}

TEST_F(Sam3StandIn, AFailedAnswerAndADeathRaiseServerError) {
    auto c = client({{"edit_frame_mask",
                      Json::array({{{"respond", {{"success", false}, {"data", {{"error", "base mask not found"}}}}}}})},
                     {"reclaim_vram", Json::array({{{"err", "RuntimeError: lost"}}, {{"exit", 1}}})}});
    EXPECT_EQ(server_error([&] { c->edit_frame_mask({{"image_path", "/f.png"}}); }), "base mask not found");
    const int first = *c->child_pid();
    EXPECT_NE(server_error([&] { c->reclaim_vram(); }).find("died mid-request"), std::string::npos);
    c->ping();
    EXPECT_NE(*c->child_pid(), first);
}

// A prompt the server refuses is a ServerError its caller may pass over; a prompt during
// which the server holding the session died ends the session, and says so by its type.
TEST_F(Sam3StandIn, APromptWhoseServerDiedLosesTheSessionARefusedOneDoesNot) {
    struct Case {
        const char* name;
        Json reply;
        bool lost;
    };
    const Case cases[] = {
        {"refused", {{"respond", {{"success", false}, {"data", {{"error", "no pins left"}}}}}}, false},
        {"died", {{"exit", 1}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client_of_case = client({{"add_prompt", Json::array({c.reply})}});
        const fs::path frames = write_frames(tmp / ("frames-" + std::string(c.name)), 3);
        ASSERT_EQ(client_of_case->start_video_session(frames, Json::object())["session_id"], "s1");
        bool lost = false;
        std::string text;
        try {
            client_of_case->add_prompt({{"session_id", "s1"}, {"frame_index", 0}, {"text", "person"}});
        } catch (const cl::SessionLostError& e) {
            lost = true;
            text = e.what();
        } catch (const tsy::ServerError& e) {
            text = e.what();
        }
        EXPECT_EQ(lost, c.lost) << text;
        EXPECT_FALSE(text.empty());
    }
}

TEST_F(Sam3StandIn, APreviewWaitsForARunningPropagationAndACallbackCannotCallBackIn) {
    const Json propagate = Json::array({
        {{"emit", {{"id", "$id"}, {"type", "progress"}, {"current", 1}, {"total", 2}, {"message", "Propagating"}}}},
        {{"sleep", 0.3}},
        {{"emit", {{"id", "$id"}, {"type", "progress"}, {"current", 2}, {"total", 2}, {"message", "Propagating"}}}},
        {{"respond", {{"success", true}, {"data", {{"walked", {0, 1}}}}}}},
    });
    auto c = client({{"propagate", propagate}});
    std::mutex m;
    std::vector<std::string> order;
    auto note = [&](const std::string& s) {
        std::lock_guard lock(m);
        order.push_back(s);
    };
    std::atomic<bool> preview_started{false};
    std::thread preview;
    std::string refused;
    cl::TrackerCallbacks cb;
    Json previewed;
    cb.on_progress = [&](std::int64_t current, std::int64_t, const std::string&) {
        // The propagation's last event comes while it still holds the server: the preview
        // is answered after it. (Its return and the preview's are two threads waking at
        // once, in whichever order the scheduler likes.)
        if (!preview.joinable()) {
            // From inside the request: refused at once, never a deadlock or a line in between.
            refused = server_error([&] { c->ping(); });
            preview = std::thread([&] {
                preview_started = true;
                previewed = c->segment_frame_interactive({{"image_path", "/f.png"}});
                note("preview answered");
            });
            ASSERT_TRUE(eventually([&] { return preview_started.load(); }));
            std::this_thread::sleep_for(50ms);
        }
        if (current == 2) note("propagation's last event");
    };
    const Json propagated = c->propagate({{"session_id", "s1"}}, cb);
    preview.join();
    EXPECT_EQ(order, (std::vector<std::string>{"propagation's last event", "preview answered"}));
    // Each call has its own answer.
    EXPECT_EQ(propagated.value("walked", Json()), Json::array({0, 1})) << propagated;
    EXPECT_FALSE(previewed.contains("walked")) << previewed;
    EXPECT_NE(refused.find("would wait for itself"), std::string::npos) << refused;
}

// --- The real segmentation server -----------------------------------------------------------

// A 320 x 240 frame of grey noise with a red disc of radius 40 at (230, 150); gives the disc.
cv::Mat draw_disc_frame(const fs::path& path) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> grey(80, 170);
    cv::Mat bgr(240, 320, CV_8UC3);
    for (int y = 0; y < bgr.rows; ++y)
        for (int x = 0; x < bgr.cols; ++x) {
            const int g = grey(rng);
            bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(g, g, g);
        }
    cv::Mat disc = cv::Mat::zeros(bgr.size(), CV_8U);
    cv::circle(disc, cv::Point(230, 150), 40, 255, cv::FILLED);
    bgr.setTo(cv::Scalar(30, 30, 215), disc);
    cv::imwrite(path.string(), bgr);
    return disc;
}

double iou(const cv::Mat& a, const cv::Mat& b) {
    const double inter = cv::countNonZero(a & b);
    const double uni = cv::countNonZero(a | b);
    return uni == 0 ? 1.0 : inter / uni;
}

class MaskServer : public ::testing::Test {
protected:
    TempDir tmp{"tsy-sam3-real"};

    std::unique_ptr<cl::SAM3Client> client() {
        const fs::path checkpoint = tsy::segmentation::write_model_folder(tmp / "models");
        cl::SAM3ClientOptions o;
        o.tracker.root = tmp.path().string();
        o.program = fs::path(TSY_MASKSERVER);
        o.checkpoint_dir = checkpoint.parent_path();
        o.extra_env = std::map<std::string, std::string>{{"TMPDIR", tmp.path().string()}};
        o.tuning.stop_grace_sec = 0.2;
        return std::make_unique<cl::SAM3Client>(std::move(o));
    }
};

TEST_F(MaskServer, PingLoadSegmentRefuseAndANewChildAfterAKill) {
    auto c = client();
    EXPECT_TRUE(c->ping().is_object());
    const int first = *c->child_pid();
    c->load_model();

    const fs::path frame = tmp / "frame.0001.png";
    const cv::Mat disc = draw_disc_frame(frame);
    const fs::path out = tmp / "out" / "red.png";
    const Json answer = c->segment_frame({{"image_path", frame.string()}, {"prompt", "red"}, {"output_path", out.string()}});
    EXPECT_EQ(answer["mask_path"], out.string());
    EXPECT_GE(iou(cv::imread(out.string(), cv::IMREAD_GRAYSCALE) > 127, disc > 127), 0.85);

    // A refused request is a ServerError and leaves the child serving.
    EXPECT_FALSE(server_error([&] {
                     c->segment_frame({{"image_path", (tmp / "absent.png").string()}, {"prompt", "red"},
                                       {"output_path", out.string()}});
                 }).empty());
    EXPECT_EQ(*c->child_pid(), first);

    // A server killed between requests: the next request runs on a new child.
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] {
        try {
            c->ping();
            return c->child_pid() && *c->child_pid() != first;
        } catch (const tsy::ServerError&) {
            return false;
        }
    }));
}

TEST_F(MaskServer, AServerKilledMidRequestRaisesServerErrorAndTheNextCallRunsOnANewChild) {
    auto c = client();
    const fs::path frame = tmp / "frame.0001.png";
    draw_disc_frame(frame);
    c->ping();
    const int pid = *c->child_pid();
    // The server announces its work before it segments; the kill lands while it works.
    cl::TrackerCallbacks cb;
    cb.on_progress = [pid](std::int64_t, std::int64_t, const std::string&) { ::kill(pid, SIGKILL); };
    const std::string text = server_error([&] {
        c->command("segment_frame", {{"image_path", frame.string()}, {"prompt", "red"},
                                     {"output_path", (tmp / "o.png").string()}}, cb);
    });
    EXPECT_NE(text.find("died mid-request"), std::string::npos) << text;
    EXPECT_TRUE(c->ping().is_object());
    EXPECT_NE(*c->child_pid(), pid);
}

TEST(DefaultFactory, TheRealClientIsTheProcesssTrackerAndRunsTheCpuEngine) {
    const auto f = cl::default_factories();
    ASSERT_TRUE(f.sam3_tracker);
    EXPECT_TRUE(f.sam3_tracker_runs_on_cpu);
    auto tracker = cl::make_sam3_tracker(f, {.root = "/nowhere"});
    EXPECT_NE(dynamic_cast<cl::SAM3Client*>(tracker.get()), nullptr);
}

// What the close of a video session tells the server about the decoded frames it may keep
// for the next session on the same frames: it keeps them only when the caller asked to.
TEST_F(MaskServer, TheServerKeepsASessionsFramesOnlyWhenTheCloseKeepsThem) {
    const fs::path frames = tmp / "frames";
    fs::create_directories(frames);
    for (int i = 1; i <= 4; ++i)
        ASSERT_TRUE(cv::imwrite((frames / ("plate.000" + std::to_string(i) + ".png")).string(),
                                cv::Mat(48, 64, CV_8UC3, cv::Scalar(40 * i, 90, 120))));
    const std::unique_ptr<cl::SAM3Client> made = client();
    cl::SAM3Client& client = *made;

    struct Case {
        const char* name;
        std::optional<bool> keep_frames;
        bool kept;
    };
    const Case cases[] = {
        {"kept", true, true},
        {"not kept", false, false},
        {"the close's default releases them", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sid =
            client.start_video_session(frames, {{"frames_key", "shot-7"}})["session_id"].get<std::string>();
        Json close = Json::object();
        if (c.keep_frames) close["keep_frames"] = *c.keep_frames;
        client.close_video_session(sid, close);
        const Json released = client.command("release_frames", Json::object())["released"];
        if (c.kept) {
            ASSERT_TRUE(released.is_object() && released.contains("key")) << released.dump();
            EXPECT_EQ(released["key"], "shot-7");
        } else {
            EXPECT_EQ(released, Json::object());
        }
    }
}

}  // namespace sam3_client_test
