// Video sessions over real pipes, with the setup program's checkpoint and PNG plates the
// tests write: whole-plate sessions with and without a frame margin, crop sessions and
// their staged frames, the prompt command's routes and refusals, and the maintenance
// commands.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/json.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/tests/support.h"
#include "engines/segmentation/model_folder.h"

namespace video_sessions_pipes_test {

namespace fs = std::filesystem;
namespace sp = tsy::subprocess;
using tsy::Json;
using namespace std::chrono_literals;

// Tests turn pixel positions into fractions by dividing by this size, and expected masks are drawn
// at it. The plate is wider than it is high, so a mask with width and height swapped fails the
// size checks.
const cv::Size kPlate(160, 120);
constexpr int kFrames = 6;

// Both squares hold 24 x 24 = 576 pixels, the figure the area checks count on. Red runs from x 30
// to x 40 over the six frames and blue starts at x 100, so the two never touch and the area of
// their union is the sum of their areas. Moving either one means checking those tests again.
cv::Rect red_box(int f) { return {30 + 2 * f, 40, 24, 24}; }
cv::Rect blue_box(int f) { return {100, 70 + f, 24, 24}; }

// Plates of a grey floor with a red and a blue square drifting over it; `red_at` moves the
// red square (the plates rendered again).
fs::path write_plates(const fs::path& folder, cv::Rect (*red_at)(int) = red_box) {
    fs::create_directories(folder);
    for (int f = 0; f < kFrames; ++f) {
        cv::Mat bgr(kPlate, CV_8UC3, cv::Scalar(120, 120, 120));
        // The colours are in OpenCV's blue, green, red order, so this is the red square. The text
        // prompts depend on these colours being told apart from the grey floor.
        cv::rectangle(bgr, red_at(f), cv::Scalar(30, 30, 210), cv::FILLED);
        cv::rectangle(bgr, blue_box(f), cv::Scalar(200, 60, 30), cv::FILLED);
        char name[32];
        // File numbers start at 1 while frame indexes start at 0: frame 0 is plate.0001.png and
        // frame 5 is plate.0006.png. The zero padding keeps name order equal to frame order.
        std::snprintf(name, sizeof name, "plate.%04d.png", f + 1);
        cv::imwrite((folder / name).string(), bgr);
    }
    return folder;
}

// The box must lie wholly inside `size`, because taking a region of a matrix outside its bounds
// throws.
cv::Mat box_mask(cv::Size size, cv::Rect box, int value = 255) {
    cv::Mat m = cv::Mat::zeros(size, CV_8U);
    m(box).setTo(value);
    return m;
}

// Overlap is shared pixels over pixels set in either mask. Both masks must have the same size and
// a single channel, or OpenCV throws. Two empty masks give 0 rather than a division by zero, so an
// empty result fails a "greater than" check.
double iou(const cv::Mat& a, const cv::Mat& b) {
    const double both = cv::countNonZero(a & b);
    const double any = cv::countNonZero(a | b);
    return any == 0 ? 0.0 : both / any;
}

// Looks only at the direct children of `tmp`, which works because the server's TMPDIR is that same
// folder. The `rfind(prefix, 0) == 0` test means "starts with".
std::vector<fs::path> staging_folders(const fs::path& tmp) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(tmp))
        if (e.is_directory() && e.path().filename().string().rfind("tessaly_sam3crop_", 0) == 0) found.push_back(e.path());
    return found;
}

// The server as a child; its standard error is drained on a thread of its own, so that its
// diagnostics never fill the pipe, and kept for the test to look through.
class Server {
public:
    Server(const fs::path& tmp, const fs::path& checkpoint_dir) {
        sp::Environ env = sp::current_environ();
        // Pointing the child's temporary folder into the test's own keeps crop staging apart from
        // other runs, and lets staging_folders() find what this server alone has left.
        env["TMPDIR"] = tmp.string();
        child_ = sp::spawn({.argv = {TSY_MASKSERVER, "--checkpoint-dir", checkpoint_dir.string()},
                            .env = env,
                            .stdin_mode = sp::Stdio::pipe,
                            .stdout_mode = sp::Stdio::pipe,
                            .stderr_mode = sp::Stdio::pipe});
        // From here this class owns the two read ends and closes them in its destructor. The write
        // end of standard input stays with `child_`.
        out_fd_ = child_.release_stdout();
        err_fd_ = child_.release_stderr();
        // Draining starts before the wait for the ready line, so a server that writes many
        // diagnostics while starting cannot block on a full pipe and never get to that line.
        drain_ = std::thread([this] { drain(); });
        // The ready line has to be read here. Left in the pipe, it would be taken by the first
        // call() as the answer to its request.
        EXPECT_EQ(line(), R"({"type": "server_ready"})");
    }
    ~Server() {
        // The order matters. Ending the child closes its side of the error pipe, which makes the
        // blocked read in drain() return; only then can the join finish. The descriptors are
        // closed last, so that the thread never reads from a number that is closed or in use for
        // something else.
        if (child_.running()) child_.kill();
        child_.wait(5000ms);
        if (drain_.joinable()) drain_.join();
        ::close(out_fd_);
        ::close(err_fd_);
    }

    // Sends one request; gives its response and puts its progress messages in `progress`
    // (streamed masks are passed over).
    Json call(const Json& request, std::vector<Json>* progress = nullptr) {
        // Requests and answers are one JSON text per line, so the newline is what completes the
        // request.
        const std::string text = tsy::json::dumps(request) + "\n";
        EXPECT_EQ(::write(child_.stdin_fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
        // Answers are not matched to requests by id: the first message that is neither progress
        // nor a frame mask is taken as the answer. This holds as long as a test sends one request
        // at a time. Each line() has its own time limit, so a long command that keeps reporting
        // progress is not cut off.
        while (true) {
            const std::string l = line();
            // An empty line stands for a timeout or a closed pipe. The placeholder object lets a
            // comparison of the whole answer fail with something readable.
            if (l.empty()) return Json{{"no", "answer"}};
            Json message = tsy::json::loads(l);
            if (message.value("type", "") == "progress") {
                if (progress) progress->push_back(message);
                continue;
            }
            if (message.value("type", "") == "frame_mask") continue;
            return message;
        }
    }
    Json data(const Json& request) { return call(request)["data"]; }

    // Whether a diagnostic line holding `part` arrives within a few seconds.
    bool said(const std::string& part) {
        std::unique_lock lock(mu_);
        // The condition is tested before any waiting, so a line that has already come returns at
        // once. Lines are kept for the life of the server and never cleared, so a match may come
        // from an earlier step of the test; a part must be specific to the step it is meant to
        // prove.
        return cv_.wait_for(lock, 10s, [&] {
            for (const auto& l : err_lines_)
                if (l.find(part) != std::string::npos) return true;
            return false;
        });
    }
    // The exit status once the server has ended by itself; none when it goes on.
    std::optional<int> exit_code() { return child_.wait(60000ms); }
    // Gives a copy made under the lock, since the drain thread may be adding lines at the same
    // moment.
    std::string diagnostics() {
        std::lock_guard lock(mu_);
        std::string all;
        for (const auto& l : err_lines_) all += l + "\n";
        return all;
    }

private:
    std::string line() {
        // The limit is a fixed point in time rather than a wait per read, so a line that trickles
        // in piece by piece still has 60 seconds in all.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (true) {
            // The buffer is searched before reading. If one read brings in two messages, the first
            // call returns the first and leaves the rest in `out_`, and the next call finds the
            // second without touching the pipe.
            const auto nl = out_.find('\n');
            if (nl != std::string::npos) {
                std::string l = out_.substr(0, nl);
                out_.erase(0, nl + 1);
                return l;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd p{out_fd_, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, where the time left is worked out
            // afresh and decides whether to give up.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
            // End of the stream or a read error gives the same empty string as a timeout. Bytes of
            // an unfinished line stay in `out_` and are not returned.
            if (n <= 0) return "";
            out_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    void drain() {
        std::string pending;
        char chunk[65536];
        while (true) {
            // The read happens without the lock, so said() and diagnostics() can look through the
            // lines while this thread is blocked waiting for more.
            const ssize_t n = ::read(err_fd_, chunk, sizeof chunk);
            if (n <= 0) return;
            pending.append(chunk, static_cast<std::size_t>(n));
            std::lock_guard lock(mu_);
            // Only whole lines are stored. A read may stop in the middle of a line, and its tail
            // stays in `pending` until the newline comes with a later read, so said() never has to
            // match half a line.
            for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                err_lines_.push_back(pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
            cv_.notify_all();
        }
    }

    sp::Child child_;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    // The thread is declared before the mutex, the condition and the lines it uses. That is fine
    // because it is started in the constructor's body, when all members exist, and joined in the
    // destructor's body, before any of them goes.
    std::thread drain_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> err_lines_;
};

// Each test gets a fresh folder, fresh plates and a server process of its own, so sessions, kept
// frames and fault files never carry over from one test to the next.
class VideoPipes : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder that holds this checkpoint is the one given to the server, and also where
        // tests put cpu_engine_faults.json to make the engine fail or grant something on purpose.
        checkpoint = tsy::segmentation::write_model_folder(tmp.path() / "models");
        plates = write_plates(tmp.path() / "plates");
        server = std::make_unique<Server>(tmp.path(), checkpoint.parent_path());
    }
    Json start(Json extra = Json::object(), std::vector<Json>* progress = nullptr) {
        Json params = {{"input_dir", plates.string()}};
        // Extra parameters are laid over the defaults, so a caller may also replace `input_dir`,
        // as the test with small clips does.
        for (auto& [k, v] : extra.items()) params[k] = v;
        return server->call({{"id", "start"}, {"command", "start_video_session"}, {"params", params}}, progress);
    }
    Json prompt(Json params) { return server->call({{"id", "p"}, {"command", "add_prompt"}, {"params", params}}); }
    Json command(const std::string& name, Json params = Json::object()) {
        return server->call({{"id", name}, {"command", name}, {"params", params}});
    }
    // Only builds the path. The folder exists once a prompt has written a mask into it or a test
    // has created it.
    fs::path out(const std::string& name) const { return tmp.path() / "out" / name; }
    // Gives a list of points holding one point, in fractions of the plate. For red_box(0) the
    // centre is pixel (42, 52), so the result is [[42 / 160, 52 / 120]] = [[0.2625, 0.4333]].
    static Json centre_of(cv::Rect box) {
        return Json::array({Json::array({(box.x + box.width / 2.0) / kPlate.width,
                                         (box.y + box.height / 2.0) / kPlate.height})});
    }

    // Members are destroyed in reverse order, so the server has ended before the temporary folder
    // it works in goes away. Keep `tmp` first and `server` last.
    tsy::testing::TempDir tmp;
    fs::path checkpoint;
    fs::path plates;
    std::unique_ptr<Server> server;
};

TEST_F(VideoPipes, WholePlateSessionsWithAndWithoutAFrameMargin) {
    std::vector<Json> progress;
    const Json opened = start(Json::object(), &progress);
    ASSERT_TRUE(opened["success"].get<bool>()) << opened.dump();
    EXPECT_EQ(opened["data"]["frame_count"], kFrames);
    ASSERT_TRUE(opened["data"]["session_id"].is_string());
    // The messages are compared as text, which pins the order of their keys and their spacing as
    // well as the values.
    const std::vector<std::string> want = {
        R"({"id": "start", "type": "progress", "current": 0, "total": 6, "message": "Waking the segmentation tracker..."})",
        R"({"id": "start", "type": "progress", "current": 0, "total": 6, "message": "Reading frames..."})",
        R"({"id": "start", "type": "progress", "current": 0, "total": 1, "message": "Ready"})",
    };
    std::vector<std::string> got;
    for (const Json& p : progress) got.push_back(tsy::json::dumps(p));
    EXPECT_EQ(got, want);
    EXPECT_TRUE(server->said("[SESSION LOAD] 6 frames, session open in "));
    EXPECT_TRUE(server->said("SAM3 frame feed installed=True"));

    // Pins on the red square; the mask lands in folders that did not exist.
    const Json pinned = prompt({{"frame_index", 0}, {"obj_id", 1}, {"points", centre_of(red_box(0))},
                                {"output_path", out("a/b/pin.png").string()}});
    ASSERT_TRUE(pinned["success"].get<bool>()) << pinned.dump();
    EXPECT_EQ(pinned["data"], Json({{"frame_index", 0}, {"obj_id", 1}, {"mask_path", out("a/b/pin.png").string()},
                                    {"detected", true}}));
    // Reading the file unchanged keeps its real channel count. A mask saved with three channels
    // would make iou() fail instead of being turned into grey unnoticed.
    cv::Mat saved = cv::imread(out("a/b/pin.png").string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(saved.size(), kPlate);
    EXPECT_GT(iou(saved, box_mask(kPlate, red_box(0))), 0.6);
    // Without an output path nothing is written, and the object is still found.
    EXPECT_EQ(prompt({{"frame_index", 0}, {"obj_id", 1}, {"points", centre_of(red_box(0))}})["data"],
              Json({{"frame_index", 0}, {"obj_id", 1}, {"mask_path", nullptr}, {"detected", true}}));
    EXPECT_EQ(command("close_video_session")["data"], Json({{"status", "closed"}}));
    EXPECT_TRUE(server->said("[FRAME FEED] 6 frame(s), "));

    // With a frame margin the model sees padded frames; masks still come back plate-sized.
    const Json margined = start({{"frame_margin", true}});
    ASSERT_TRUE(margined["success"].get<bool>()) << margined.dump();
    EXPECT_TRUE(server->said("px (left, top, right, bottom) around a 160x120 plate"));
    // The point is still given as a fraction of the bare plate: frame 2 has its red square at x
    // 34, so x is 46 / 160 = 0.2875. If the padding were not allowed for, the pin would be shifted
    // against the square.
    ASSERT_TRUE(prompt({{"frame_index", 2}, {"obj_id", 1}, {"points", centre_of(red_box(2))},
                        {"output_path", out("margin_pin.png").string()}})["success"]);
    saved = cv::imread(out("margin_pin.png").string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(saved.size(), kPlate);
    EXPECT_GT(iou(saved, box_mask(kPlate, red_box(2))), 0.6);
    // A plate-sized mask file is registered at the padded size and written back at the plate's.
    cv::imwrite(out("seed.png").string(), box_mask(kPlate, blue_box(0)));
    const Json seeded = prompt({{"frame_index", 0}, {"obj_id", 2}, {"mask_path", out("seed.png").string()},
                                {"output_path", out("margin_mask.png").string()}});
    ASSERT_TRUE(seeded["success"].get<bool>()) << seeded.dump();
    EXPECT_EQ(seeded["data"]["source"], "mask_prompt");
    saved = cv::imread(out("margin_mask.png").string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(saved.size(), kPlate);
    // An exact comparison, unlike the overlap checks on predicted masks: padding a given mask and
    // cutting it back must not change a single pixel. The `fg=576px` below is the same 24 x 24
    // square.
    EXPECT_EQ(cv::countNonZero(saved != box_mask(kPlate, blue_box(0))), 0);
    EXPECT_TRUE(server->said("add_prompt[mask]: obj_id=2 frame=0 src=" + out("seed.png").string() + " fg=576px"));
}

TEST_F(VideoPipes, ACropSessionReadsItsStagedFramesUntilItCloses) {
    Json list = Json::array();
    // One window for each frame, given as left, top, right and bottom. They are all alike here,
    // but the list must still have as many entries as there are plates.
    for (int f = 0; f < kFrames; ++f) list.push_back(Json::array({20, 20, 99, 99}));
    const Json opened = start({{"crop_windows", list}, {"crop_plate", {160, 120}}, {"crop_input", {64, 64}}});
    ASSERT_TRUE(opened["success"].get<bool>()) << opened.dump();
    EXPECT_TRUE(server->said("crop mode: 6 window(s) -> 64x64 input, plate 160x120"));
    EXPECT_TRUE(server->said("[CROP STAGE] 6 window(s) in "));
    // Kept for the end of the test, where the same folder must be gone after the close.
    const auto staged = staging_folders(tmp.path());
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_TRUE(fs::exists(staged[0] / "owner.lock"));
    // Staged frames are numbered from 0, so this is the last of the six, and finding it shows that
    // staging went through to the end.
    EXPECT_TRUE(fs::exists(staged[0] / "000005.bmp"));

    // The window (20, 20)-(99, 99) of the plate, as fractions of the plate.
    auto at = [](double px, double py) { return Json::array({px / kPlate.width, py / kPlate.height}); };
    // Pixel (42, 52) is the centre of the red square on frame 0 and lies in the window. Pixel
    // (150, 110) is on the plate but past the window's edge at 99 on both axes.
    const Json inside = at(42, 52);
    const Json outside = at(150, 110);
    // The prompt mask comes at the staged frames' size: the predictor reads those.
    const Json pinned = prompt({{"frame_index", 0}, {"obj_id", 1}, {"points", Json::array({inside})},
                                {"output_path", out("crop_pin.png").string()}});
    ASSERT_TRUE(pinned["success"].get<bool>()) << pinned.dump();
    EXPECT_EQ(cv::imread(out("crop_pin.png").string(), cv::IMREAD_UNCHANGED).size(), cv::Size(64, 64));

    const Json outside_refused = {
        {"error", "1 positive pin(s) lie outside the crop window on frame 0. Cropping cannot represent them, and "
                  "moving them to the edge would seed a different object."},
        {"obj_id", 1}};
    struct Case {
        Json points;
        Json labels;
        Json want;  // the answer's data; null for a success
    };
    // Label 1 is a positive pin and 0 a negative one. A positive pin outside refuses the whole
    // prompt, while a negative one is merely dropped. In the third case dropping it leaves
    // nothing, which is an error of its own.
    const Case cases[] = {
        {Json::array({inside, outside}), {1, 1}, outside_refused},
        {Json::array({inside, outside}), {1}, outside_refused},  // labels that do not pair up: all positive
        {Json::array({outside}), {0}, {{"error", "no pins left inside the crop window on frame 0"}, {"obj_id", 1}}},
        {Json::array({inside, outside}), {1, 0}, nullptr},  // the negative is dropped
    };
    for (const Case& c : cases) {
        const Json answer = prompt({{"frame_index", 0}, {"obj_id", 1}, {"points", c.points}, {"point_labels", c.labels}});
        if (c.want.is_null())
            EXPECT_TRUE(answer["success"].get<bool>()) << answer.dump();
        else
            EXPECT_EQ(answer["data"], c.want) << c.labels.dump();
    }
    EXPECT_TRUE(server->said("add_prompt: dropped 1 negative pin(s) outside the crop window on frame 0"));

    EXPECT_EQ(command("close_video_session")["data"], Json({{"status", "closed"}}));
    // The removal line is awaited before the folder is looked for, so the check does not depend on
    // how the close answer and the removal are timed against each other.
    EXPECT_TRUE(server->said("[CROP STAGE] removed " + staged[0].string()));
    EXPECT_FALSE(fs::exists(staged[0]));
    // The crop session's plates stay in the store until released, once.
    const Json first = command("release_plate_store")["data"]["released"];
    EXPECT_TRUE(first.is_object() && !first.empty()) << first.dump();
    // The second release finds nothing, which shows that the first really emptied the store. The
    // frames kept for release_frames are asked for separately and are empty too.
    EXPECT_EQ(command("release_plate_store")["data"], Json({{"released", Json::object()}}));
    EXPECT_EQ(command("release_frames")["data"], Json({{"released", Json::object()}}));
}

TEST_F(VideoPipes, ACropStartThatFailsLeavesNoFolderAndTheOpenSession) {
    ASSERT_TRUE(start()["success"]);
    {
        // The inner block closes the file, and so writes it out, before the next start is sent.
        // The server is already running, so the fault applies to that start and not to the one
        // above.
        std::ofstream faults(checkpoint.parent_path() / "cpu_engine_faults.json");
        faults << R"({"start_session_error": "cpu engine: the card fell over"})";
    }
    Json list = Json::array();
    for (int f = 0; f < kFrames; ++f) list.push_back(Json::array({0, 0, 79, 79}));
    const Json failed = start({{"crop_windows", list}, {"crop_plate", {160, 120}}, {"crop_input", {32, 32}}});
    // The engine's own message must reach the client unchanged, and the frames staged for the
    // failed start must be gone by the time the answer is read.
    EXPECT_EQ(failed["data"], Json({{"error", "cpu engine: the card fell over"}}));
    EXPECT_TRUE(staging_folders(tmp.path()).empty());
    fs::remove(checkpoint.parent_path() / "cpu_engine_faults.json");
    // The session opened before is still the open one.
    EXPECT_EQ(command("reset_video_session")["data"], Json({{"status", "reset"}}));
}

TEST_F(VideoPipes, RefusalsOfTheSessionCommands) {
    EXPECT_EQ(prompt({{"frame_index", 0}})["data"], Json({{"error", "No active video session"}}));
    EXPECT_EQ(command("reset_video_session")["data"], Json({{"error", "No active video session"}}));
    EXPECT_EQ(command("remove_object", {{"obj_id", 1}})["data"], Json({{"error", "No active video session"}}));
    // Naming a session goes another way than leaving it out: with no model loaded yet, the answer
    // is about the model. Closing, by contrast, succeeds even when there is nothing to close.
    EXPECT_EQ(command("reset_video_session", {{"session_id", "s"}})["data"], Json({{"error", "No video model loaded"}}));
    EXPECT_EQ(command("close_video_session")["data"], Json({{"status", "closed"}}));

    // A crop input that is no positive size is refused before anything changes.
    Json list = Json::array();
    for (int f = 0; f < kFrames; ++f) list.push_back(Json::array({0, 0, 79, 79}));
    // Each text is both parsed as the request's value and expected word for word in the error, so
    // it must be spelled the way the server prints it, with a space after the comma. Infinity is
    // not standard JSON, but this reader takes it.
    for (const char* size : {"[0, 64]", "[64, -1]", "[Infinity, 64]"}) {
        const Json answer = start({{"crop_windows", list}, {"crop_plate", {160, 120}}, {"crop_input", tsy::json::loads(size)}});
        EXPECT_EQ(answer["data"]["error"], std::string("crop_input must be a positive finite width and height, not ") + size);
    }

    ASSERT_TRUE(start()["success"]);
    // Pixel (32, 48) of the plate, inside the red square. The pin itself is good, so each refusal
    // below comes from the rest of the request.
    const Json pin = Json::array({Json::array({0.2, 0.4})});
    struct Case {
        Json params;
        Json want;
    };
    // An empty point list and a list of empty texts count as no prompt at all. The object id is
    // echoed as it was sent: absent gives null and the string "3" stays a string. A missing
    // required key is answered with its quoted name.
    const Case cases[] = {
        {{{"frame_index", 0}}, {{"error", "add_prompt requires text(s), points, or mask_path"}}},
        {{{"frame_index", 0}, {"points", Json::array()}, {"texts", {""}}},
         {{"error", "add_prompt requires text(s), points, or mask_path"}}},
        {{{"frame_index", 0}, {"texts", {"red"}}, {"points", pin}},
         {{"error", "video add_prompt cannot combine text(s) and points; materialize text+pins to mask_path first"},
          {"frame_index", 0},
          {"obj_id", nullptr}}},
        {{{"frame_index", 1}, {"texts", {"red"}}, {"points", pin}, {"obj_id", "3"}},
         {{"error", "video add_prompt cannot combine text(s) and points; materialize text+pins to mask_path first"},
          {"frame_index", 1},
          {"obj_id", "3"}}},
        {{{"frame_index", 2}, {"points", pin}}, {{"error", "video point prompts require obj_id"}, {"frame_index", 2}}},
        {{{"frame_index", 0}, {"obj_id", 1}, {"points", tsy::json::loads("[[NaN, 0.4]]")}},
         {{"error", "pin coordinates must be finite numbers, not [NaN, 0.4]"}}},
        {{{"obj_id", 1}, {"points", pin}}, {{"error", "'frame_index'"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(prompt(c.params)["data"], c.want) << c.params.dump();
    EXPECT_EQ(command("remove_object")["data"], Json({{"error", "'obj_id'"}}));
    // No prompt has registered object 1 by now, since all of the cases above were refused, and
    // removing it is still answered as done.
    EXPECT_EQ(command("remove_object", {{"obj_id", 1}})["data"], Json({{"status", "removed"}, {"obj_id", 1}}));
    // A null session id is treated like one left out. The reset below therefore says "No active
    // video session" rather than complaining about an unknown session.
    EXPECT_EQ(command("close_video_session", {{"session_id", nullptr}, {"release_frames", nullptr}})["data"],
              Json({{"status", "closed"}}));
    EXPECT_EQ(command("reset_video_session", {{"session_id", nullptr}})["data"],
              Json({{"error", "No active video session"}}));
}

TEST_F(VideoPipes, MaskPromptsCountGreyByItsFraction) {
    ASSERT_TRUE(start()["success"]);
    auto mask_file = [&](const std::string& name, int pixels, int value) {
        cv::Mat m = cv::Mat::zeros(kPlate, CV_8U);
        // Fills rows of 16 from pixel (30, 40), so the count is exact: 63 pixels make three full
        // rows and one of 15, 64 make four full rows and 128 make eight.
        for (int i = 0; i < pixels; ++i) m.at<std::uint8_t>(40 + i / 16, 30 + i % 16) = static_cast<std::uint8_t>(value);
        cv::imwrite(out(name).string(), m);
        return out(name).string();
    };
    // The masks are written by the test itself before any prompt has made the folder.
    fs::create_directories(out(""));
    const std::string too_small = "mask is empty / too small (< 64 fg pixels)";
    struct Case {
        int pixels;
        int value;
        bool registered;
    };
    // The limit is 64 pixels' worth of full white. 128 pixels of value 128 come to 128 x 128 / 255
    // = 64.25 and pass; at value 127 they come to 63.75 and fail. A plain count of non-zero pixels
    // would let both through, and a threshold would treat them by other rules.
    for (const Case c : {Case{63, 255, false}, Case{64, 255, true}, Case{128, 128, true}, Case{128, 127, false}}) {
        const std::string path = mask_file("m" + std::to_string(c.pixels) + "_" + std::to_string(c.value) + ".png",
                                           c.pixels, c.value);
        // No object id is sent, so the answers carry object 0.
        const Json answer = prompt({{"frame_index", 1}, {"mask_path", path}});
        if (c.registered)
            EXPECT_EQ(answer["data"], Json({{"frame_index", 1}, {"obj_id", 0}, {"mask_path", nullptr}, {"detected", true},
                                            {"source", "mask_prompt"}}))
                << c.pixels;
        else
            EXPECT_EQ(answer["data"], Json({{"error", too_small}, {"obj_id", 0}})) << c.pixels;
    }
    // Pins and texts beside a mask are not used.
    ASSERT_TRUE(prompt({{"frame_index", 0}, {"obj_id", 4}, {"mask_path", mask_file("pins.png", 100, 255)},
                        {"points", Json::array({Json::array({0.1, 0.1}), Json::array({0.2, 0.2})})},
                        {"texts", {"red"}}})["success"]);
    EXPECT_TRUE(server->said("add_prompt[mask]: ignoring 2 pins"));
    // The next three refusals each have their own message: a path that does not exist, a path that
    // is a folder, and a good mask sent to a session that is not open.
    EXPECT_EQ(prompt({{"frame_index", 0}, {"mask_path", out("nothing.png").string()}})["data"],
              Json({{"error", "mask_path does not exist: " + out("nothing.png").string()}, {"obj_id", 0}}));
    EXPECT_EQ(prompt({{"frame_index", 0}, {"mask_path", tmp.path().string()}})["data"]["error"],
              "failed to load mask: " + tmp.path().string() + " is a folder, not an image");
    EXPECT_EQ(prompt({{"session_id", "elsewhere"}, {"frame_index", 0}, {"mask_path", mask_file("s.png", 100, 255)}})["data"],
              Json({{"error", "session state unavailable for mask registration"}, {"obj_id", 0}}));
    // A frame the session does not have is refused before any registration, so no hint
    // about registering one mask per object goes with it.
    const Json beyond = prompt({{"frame_index", 99}, {"obj_id", 3}, {"mask_path", mask_file("b.png", 100, 255)}});
    EXPECT_EQ(beyond["data"], Json({{"error", "frame 99 is outside the session's 6 frames (0 to 5)"}, {"obj_id", 3}}));
}

TEST_F(VideoPipes, TextPromptsAndTheirPromotion) {
    ASSERT_TRUE(start()["success"]);
    // One text without an object: the predictor numbers the object.
    const Json single = prompt({{"frame_index", 0}, {"texts", {"", "red"}}, {"output_path", out("red.png").string()}});
    ASSERT_TRUE(single["success"].get<bool>()) << single.dump();
    EXPECT_EQ(single["data"]["obj_id"], 0);
    EXPECT_EQ(single["data"]["detected"], true);
    EXPECT_TRUE(server->said("add_prompt: text-to-mask promotion: promoted"));
    // The bar is higher here than the 0.6 used for pins.
    EXPECT_GT(iou(cv::imread(out("red.png").string(), cv::IMREAD_UNCHANGED), box_mask(kPlate, red_box(0))), 0.8);
    // A text that finds nothing: no mask to promote, nothing detected.
    const Json none = prompt({{"frame_index", 0}, {"obj_id", 3}, {"texts", {"green"}}});
    EXPECT_EQ(none["data"], Json({{"frame_index", 0}, {"obj_id", 3}, {"mask_path", nullptr}, {"detected", false}}));
    EXPECT_TRUE(server->said("add_prompt: text-to-mask promotion: no_mask"));

    // Several texts for one object: each grounded on its own, the union registered.
    const Json both = prompt({{"frame_index", 1}, {"obj_id", 5}, {"texts", {"red", "blue"}},
                              {"output_path", out("both.png").string()}});
    ASSERT_TRUE(both["success"].get<bool>()) << both.dump();
    const Json& per_text = both["data"]["per_text"];
    ASSERT_EQ(per_text.size(), 2u);
    EXPECT_EQ(both["data"]["texts_grounded"], 2);
    EXPECT_EQ(both["data"]["texts_total"], 2);
    EXPECT_EQ(per_text[0]["text"], "red");
    EXPECT_EQ(per_text[1]["text"], "blue");
    const double red_area = per_text[0]["area"].get<double>();
    const double blue_area = per_text[1]["area"].get<double>();
    // The area need not be exact: 576 give or take 120 accepts 456 to 696, enough to rule out an
    // empty mask or one that covers both squares.
    EXPECT_NEAR(red_area, 576.0, 120.0);
    EXPECT_NEAR(blue_area, 576.0, 120.0);
    const cv::Mat merged = cv::imread(out("both.png").string(), cv::IMREAD_UNCHANGED);
    // The sum equals the union only because the two masks share no pixel. On frame 1 red ends at x
    // 55 and blue starts at x 100.
    EXPECT_EQ(cv::countNonZero(merged), static_cast<int>(red_area + blue_area));

    // A text without a detection gets its record; the others still make the mask.
    const Json partly = prompt({{"frame_index", 1}, {"obj_id", 6}, {"texts", {"green", "blue"}}});
    ASSERT_TRUE(partly["success"].get<bool>()) << partly.dump();
    EXPECT_EQ(partly["data"]["per_text"][0],
              Json({{"text", "green"}, {"ok", false}, {"error", "no_mask"}, {"got_obj_ids", Json::array()},
                    {"got_n_masks", 0}}));
    EXPECT_EQ(partly["data"]["texts_grounded"], 1);
    const Json nothing = prompt({{"frame_index", 1}, {"obj_id", 7}, {"texts", {"green", "purple"}},
                                 {"output_path", out("nothing.png").string()}});
    EXPECT_EQ(nothing["data"]["error"], "no text grounded successfully");
    EXPECT_EQ(nothing["data"]["texts"], Json({"green", "purple"}));
    // When no text finds anything, the output path is left untouched, with no empty mask written
    // there.
    EXPECT_FALSE(fs::exists(out("nothing.png")));
    EXPECT_TRUE(server->said("add_prompt[multi]: obj_id=7 grounded 0/2 texts: "));
}

TEST_F(VideoPipes, CloseReleasesTheKeptFramesUnlessToldNot) {
    struct Case {
        Json params;
        bool released;
    };
    // Leaving the flag out releases the frames, but null counts as false and keeps them. Numbers
    // go by their truth, so 1 releases.
    const Case cases[] = {
        {Json::object(), true},
        {{{"release_frames", false}}, false},
        {{{"release_frames", nullptr}}, false},
        {{{"release_frames", 1}}, true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(start({{"frames_key", "shot"}})["success"]);
        EXPECT_EQ(command("close_video_session", c.params)["data"], Json({{"status", "closed"}}));
        // This both shows what the close left behind and empties it, so the next case can use the
        // key "shot" again without frames from this one.
        const Json left = command("release_frames")["data"]["released"];
        if (c.released)
            EXPECT_EQ(left, Json::object()) << c.params.dump();
        else
            EXPECT_EQ(left.value("key", ""), "shot") << c.params.dump();
    }
}

// Has the signature write_plates() expects but stays put on all frames. It shares 20 x 10 = 200
// pixels with red_box(0), an overlap of 200 / (576 + 900 - 200) = 0.16, so a mask of the old
// square cannot pass the 0.6 check for the new one.
cv::Rect moved_red_box(int) { return {20, 20, 30, 30}; }

TEST_F(VideoPipes, KeptFramesAreDecodedAgainWhenTheirFilesWereWrittenAgain) {
    auto pin_mask = [&](cv::Rect box, const std::string& name) {
        const Json answer = prompt({{"frame_index", 0}, {"obj_id", 1}, {"points", centre_of(box)},
                                    {"output_path", out(name).string()}});
        // An EXPECT and not an ASSERT, because an ASSERT returns without a value and cannot be
        // used in a lambda that gives back a matrix.
        EXPECT_TRUE(answer["success"].get<bool>()) << answer.dump();
        return cv::imread(out(name).string(), cv::IMREAD_UNCHANGED);
    };
    // A first pass keeps its frames, as the tracking pipeline's passes do.
    ASSERT_TRUE(start({{"frames_key", "shot"}})["success"]);
    EXPECT_GT(iou(pin_mask(red_box(0), "first.png"), box_mask(kPlate, red_box(0))), 0.6);
    ASSERT_TRUE(command("propagate")["success"].get<bool>());  // every frame decoded
    ASSERT_EQ(command("close_video_session", {{"release_frames", false}})["data"], Json({{"status", "closed"}}));

    // The same frames unchanged: taken over, nothing decoded again.
    ASSERT_TRUE(start({{"frames_key", "shot"}})["success"]);
    ASSERT_EQ(command("close_video_session", {{"release_frames", false}})["data"], Json({{"status", "closed"}}));
    // None decoded is possible only because the propagate above had gone through all six frames
    // before they were kept.
    EXPECT_TRUE(server->said("[FRAME FEED] 6 frame(s), 0 decoded, kept=True"));

    // The plate rendered again under the same names: the next session sees the new pictures.
    write_plates(plates, moved_red_box);
    ASSERT_TRUE(start({{"frames_key", "shot"}})["success"]);
    EXPECT_TRUE(server->said("[FRAME FEED] kept frames of shot not reused: " + (plates / "plate.0001.png").string() +
                             " changed since it was decoded"))
        << server->diagnostics();
    // The new centre, pixel (35, 35), lies above the old square, which starts at y 40. On stale
    // frames the pin would land on grey floor.
    EXPECT_GT(iou(pin_mask(moved_red_box(0), "again.png"), box_mask(kPlate, moved_red_box(0))), 0.6);
}

TEST_F(VideoPipes, SharedMemoryIsAskedOnlyForSessionsOnWholeFrames) {
    const std::string on = "SAM3 shared memory: on for this session";
    // Without the engine's switch the CPU engine grants none.
    ASSERT_TRUE(start({{"shared_memory", true}})["success"]);
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the next request goes out.
    std::ofstream(checkpoint.parent_path() / "cpu_engine_faults.json") << R"({"shared_memory": true})";
    Json list = Json::array();
    for (int f = 0; f < kFrames; ++f) list.push_back(Json::array({20, 20, 99, 99}));
    struct Case {
        Json params;
    };
    // With the engine now willing, these must still not get shared memory: a crop session even
    // though it asks, and whole-plate sessions that leave the flag out or give a false value.
    const Case refused[] = {
        {{{"crop_windows", list}, {"crop_plate", {160, 120}}, {"crop_input", {64, 64}}, {"shared_memory", true}}},
        {Json::object()},
        {{{"shared_memory", false}}},
        {{{"shared_memory", 0}}},
    };
    for (const Case& c : refused) ASSERT_TRUE(start(c.params)["success"]) << c.params.dump();
    ASSERT_TRUE(start({{"shared_memory", 1}})["success"]);
    // Waiting for the line of the last start comes before the count. Diagnostics arrive in order,
    // so any line written by the starts before it is in the list by then.
    ASSERT_TRUE(server->said(on));
    const std::string all = server->diagnostics();
    std::size_t count = 0;
    for (auto at = all.find(on); at != std::string::npos; at = all.find(on, at + 1)) ++count;
    // Six starts and a single line: the first had no switch, the four refused ones did not
    // qualify, and only the last was granted.
    EXPECT_EQ(count, 1u) << all;
}

TEST_F(VideoPipes, ALostDeviceDuringTrackingEndsTheServerWithStatusThree) {
    ASSERT_TRUE(start()["success"]);
    ASSERT_TRUE(prompt({{"frame_index", 0}, {"obj_id", 1}, {"points", centre_of(red_box(0))}})["success"]);
    // Written after the prompt, so that the pin succeeds and the fault strikes in the middle of
    // propagation.
    std::ofstream(checkpoint.parent_path() / "cpu_engine_faults.json") << R"({"context_lost_after_frames": 2})";
    // The client still gets a proper failure answer; the process ends only after it. A test that
    // merely saw the pipe close could not tell this from a crash.
    const Json failed = command("propagate", {{"output_dir", out("tracked").string()}});
    EXPECT_FALSE(failed["success"].get<bool>()) << failed.dump();
    EXPECT_EQ(failed["data"]["error"].get<std::string>().rfind("CUDA error: an illegal memory access was encountered", 0),
              0u)
        << failed.dump();
    // An empty optional would mean that the server was still running after the wait, so the
    // comparison covers both that it ended and the status it ended with.
    EXPECT_EQ(server->exit_code(), std::optional<int>(3));
    EXPECT_TRUE(server->said("GPU context is unusable after: GPUContextLostError: CUDA error"));
}

}  // namespace video_sessions_pipes_test

namespace video_sessions_pipes_test {

// A crop session keeps its own windows and input size while other sessions start, on whole
// plates or on windows of their own, and after they close: its masks come back at its
// plate's size with the object where it is on the plate.
TEST_F(VideoPipes, EachSessionKeepsItsOwnGeometryWhileOthersStartAndClose) {
    const cv::Size small(96, 64);
    // The same on all three frames, so a single expected mask serves for each tracked frame.
    const cv::Rect square(16, 24, 16, 16);
    auto write_small = [&](const fs::path& folder) {
        fs::create_directories(folder);
        for (int f = 0; f < 3; ++f) {
            cv::Mat bgr(small, CV_8UC3, cv::Scalar(120, 120, 120));
            cv::rectangle(bgr, square, cv::Scalar(30, 30, 210), cv::FILLED);
            char name[32];
            std::snprintf(name, sizeof name, "plate.%04d.png", f + 1);
            cv::imwrite((folder / name).string(), bgr);
        }
        return folder;
    };
    const fs::path a_plates = write_small(tmp.path() / "a");
    const fs::path b_plates = write_small(tmp.path() / "b");
    auto windows = [](std::array<int, 4> w) {
        Json list = Json::array();
        for (int f = 0; f < 3; ++f) list.push_back(Json::array({w[0], w[1], w[2], w[3]}));
        return list;
    };
    // The window is 48 pixels each way, corner to corner, and the input is 48 x 48. The square
    // lies well inside it.
    const Json a_crop = {{"input_dir", a_plates.string()},
                         {"crop_windows", windows({4, 8, 52, 56})},
                         {"crop_plate", {96, 64}},
                         {"crop_input", {48, 48}}};
    struct Case {
        std::string name;
        std::optional<Json> between;  // the other session's start; none: nothing between
        bool close_between;
    };
    // The other session's window starts at x 40, right of the square, which ends at x 31. If
    // session a were tracked or pasted back with those windows, its mask could not fall on the
    // square, and the overlap check would show it.
    const Case cases[] = {
        {"nothing between", std::nullopt, false},
        {"a whole-plate session between", Json{{"input_dir", b_plates.string()}}, false},
        {"a crop session of other windows between",
         Json{{"input_dir", b_plates.string()},
              {"crop_windows", windows({40, 0, 88, 48})},
              {"crop_plate", {96, 64}},
              {"crop_input", {32, 32}}},
         false},
        {"a crop session of other windows opened and closed between",
         Json{{"input_dir", b_plates.string()},
              {"crop_windows", windows({40, 0, 88, 48})},
              {"crop_plate", {96, 64}},
              {"crop_input", {32, 32}}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json a = server->call({{"id", "a"}, {"command", "start_video_session"}, {"params", a_crop}});
        ASSERT_TRUE(a["success"].get<bool>()) << a.dump();
        const Json a_id = a["data"]["session_id"];
        // The square's centre, pixel (24, 32), as fractions: 24 / 96 = 0.25 and 32 / 64 = 0.5.
        const Json pin = Json::array({Json::array({24.0 / small.width, 32.0 / small.height})});
        const Json pinned = prompt({{"session_id", a_id}, {"frame_index", 0}, {"obj_id", 1}, {"points", pin}});
        ASSERT_TRUE(pinned["success"].get<bool>()) << pinned.dump();
        if (c.between) {
            const Json b = server->call({{"id", "b"}, {"command", "start_video_session"}, {"params", *c.between}});
            ASSERT_TRUE(b["success"].get<bool>()) << b.dump();
            if (c.close_between) {
                // Closes the other session by its id, so that session a has to remain usable. In
                // the cases that skip this, the other session stays open into the next round.
                ASSERT_TRUE(command("close_video_session", {{"session_id", b["data"]["session_id"]}})["success"]);
            }
        }
        // `c` refers into the array, so the pointer difference is the case's index. A folder for
        // each case keeps the masks of one round out of the count of the next.
        const fs::path masks = out("geometry-" + std::to_string(&c - cases));
        const Json tracked = command("propagate", {{"session_id", a_id}, {"output_dir", masks.string()}});
        ASSERT_TRUE(tracked["success"].get<bool>()) << tracked.dump();
        int seen = 0;
        for (const auto& e : fs::directory_iterator(masks)) {
            if (e.path().extension() != ".png") continue;
            ++seen;
            const cv::Mat mask = cv::imread(e.path().string(), cv::IMREAD_GRAYSCALE);
            // Tracked masks come back at the plate's 96 x 64 and not at the 48 x 48 input, unlike
            // the mask a prompt writes in a crop session.
            ASSERT_EQ(mask.size(), small) << e.path();
            EXPECT_GT(iou(mask, box_mask(small, square)), 0.6) << e.path();
        }
        // Without the count, an empty folder would pass, since the loop would have nothing to
        // check.
        EXPECT_EQ(seen, 3);
        ASSERT_TRUE(command("close_video_session", {{"session_id", a_id}})["success"]);
    }
}

}  // namespace video_sessions_pipes_test

namespace video_sessions_pipes_test {

// Clips smaller than the people detector's window: a "person" prompt finds no one, and the
// server goes on answering.
TEST_F(VideoPipes, APersonPromptOnAClipSmallerThanTheDetectorsWindowFindsNoOne) {
    // The sizes fall short in different ways: the first two are low, the last is tall but narrow.
    // Either side alone must be enough to be handled.
    for (const cv::Size size : {cv::Size(80, 60), cv::Size(96, 72), cv::Size(63, 200)}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        const fs::path folder = tmp.path() / ("small-" + std::to_string(size.width) + "x" + std::to_string(size.height));
        fs::create_directories(folder);
        for (int f = 0; f < 3; ++f) {
            cv::Mat bgr(size, CV_8UC3, cv::Scalar(120, 120, 120));
            // The box spans x 10 to 29 and y 10 to 39, so it fits in the smallest height and width
            // used here.
            cv::rectangle(bgr, cv::Rect(10, 10, 20, 30), cv::Scalar(60, 90, 200), cv::FILLED);
            char name[32];
            std::snprintf(name, sizeof name, "plate.%04d.png", f + 1);
            cv::imwrite((folder / name).string(), bgr);
        }
        ASSERT_TRUE(start({{"input_dir", folder.string()}})["success"]);
        const Json single = prompt({{"frame_index", 0}, {"obj_id", 1}, {"texts", {"person"}}});
        EXPECT_EQ(single["data"], Json({{"frame_index", 0}, {"obj_id", 1}, {"mask_path", nullptr}, {"detected", false}}))
            << single.dump();
        // Two texts take the other route, which grounds each on its own, so both ways into the
        // detector are tried at each size.
        const Json several = prompt({{"frame_index", 1}, {"obj_id", 2}, {"texts", {"person", "people"}}});
        EXPECT_EQ(several["data"]["error"], "no text grounded successfully") << several.dump();
        // Shows that the process outlived the prompts. The close after it lets the next size start
        // without an open session.
        EXPECT_EQ(command("ping")["success"], true);
        ASSERT_TRUE(command("close_video_session")["success"]);
    }
}

}  // namespace video_sessions_pipes_test
