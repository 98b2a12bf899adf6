// The matting host program as the parent drives it: started by Hostlink with its four-
// argument command line, over real pipes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <tuple>

#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "backend/base/tests/support.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/mattes/temporal_smoothing.h"
#include "backend/engine_host/hostlink.h"

namespace server_pipes_test {

namespace fs = std::filesystem;
using tsy::Json;

// Each test starts its own host process. Members are built in the order they are declared, so tmp
// must stay above env, whose values are made from its path. Both variables point into the
// temporary folder, which gives the host a data and temp location there.
class HostPipes : public ::testing::Test {
protected:
    tsy::testing::TempDir tmp{"alphahost"};
    tsy::testing::ScopedEnv env{{"XDG_DATA_HOME", (tmp / "data").string()}, {"TMPDIR", tmp.path().string()}};

    // The host program itself stands where a Python interpreter would, and the script path beside
    // it is passed on as an argument. A test can hand in extra environment variables, as the
    // prefetch test does; by default there are none.
    tsy::hostlink::HostlinkOptions options(std::optional<std::map<std::string, std::string>> extra = std::nullopt) {
        const fs::path program(TSY_ALPHAHOST);
        return {.env = "mattingenv",
                .python_exe = program,
                .server_script = program.parent_path() / "matting_server.py",
                .repo_root = tmp.path(),
                .startup_timeout = 20.0,
                .extra_env = std::move(extra)};
    }

    // Catches ServerError and nothing else, so another kind of exception escapes and fails the
    // test. The text "no failure" marks a request that was answered normally.
    static std::string failure(tsy::hostlink::Hostlink& link, const std::string& command, const Json& params) {
        try {
            link.request(command, params);
        } catch (const tsy::ServerError& e) {
            return e.what();
        }
        return "no failure";
    }
};

TEST_F(HostPipes, LoadsTheGradientEngineAfterOneStage) {
    tsy::hostlink::Hostlink link(options());
    std::vector<std::string> stages;
    const Json data = link.request("load", Json{{"engine", "fake_gradient"}},
                                   {.on_stage = [&](const std::string& m) { stages.push_back(m); }});
    // Comparing the dumped text pins the order of the keys as well as their values, and shows that
    // there are no further keys.
    EXPECT_EQ(data.dump(), R"({"status":"loaded","engine":"fake_gradient","weights":null})");
    EXPECT_EQ(stages, (std::vector<std::string>{"Warming up fake_gradient..."}));
    // Loading the same engine again answers again; the preflight of an engine without
    // one is an empty map, whatever form the numbers come in.
    EXPECT_EQ(link.request("load", Json{{"engine", "fake_gradient"}, {"x", 1}})["status"], "loaded");
    // The width comes as text and the height as a float, and both are accepted.
    EXPECT_EQ(link.request("memory_preflight", Json{{"width", "1920"}, {"height", 1080.0}, {"total", 48}}),
              Json::object());
    link.close();
}

TEST_F(HostPipes, RefusesWhatItCannotDo) {
    // The order of requests matters: the refusals up to the unknown engines need a host that holds
    // no engine, so they must come before strands_mix is loaded.
    tsy::hostlink::Hostlink link(options());
    EXPECT_EQ(failure(link, "memory_preflight", Json{{"width", 4}, {"height", 4}, {"total", 1}}),
              "memory preflight before load");
    EXPECT_EQ(failure(link, "run", Json{{"frames", Json::array({"a.png"})}}), "run before load");
    // A load without an engine key is treated as an empty name and gets the same message as an
    // unknown one.
    EXPECT_EQ(failure(link, "load", Json::object()),
              "unknown engine ''; have: fake_gradient, mematte, strands_mix, vuro_vared");
    EXPECT_EQ(failure(link, "load", Json{{"engine", "nope"}}),
              "unknown engine 'nope'; have: fake_gradient, mematte, strands_mix, vuro_vared");

    // The strands mix host: loads with its status alone, publishes no frames, and keeps
    // its engine when asked to swap.
    EXPECT_EQ(link.request("load", Json{{"engine", "strands_mix"}}), (Json{{"status", "loaded"}}));
    // The parameters are empty, yet the message is not about missing frames, so the engine is
    // turned down before the request is read.
    EXPECT_EQ(failure(link, "run", Json::object()), "strands_mix publishes no frames");
    EXPECT_EQ(failure(link, "load", Json{{"engine", "fake_gradient"}}),
              "this host holds 'strands_mix' and cannot swap to 'fake_gradient' in place; the parent must recycle "
              "the process");
    // After the refused swap the host still has its engine: the answer is an empty map, not
    // "memory preflight before load".
    EXPECT_EQ(link.request("memory_preflight", Json{{"width", 4}, {"height", 4}, {"total", 1}}), Json::object());
    link.close();
}

TEST_F(HostPipes, RunsTheGradientEngineOverFrames) {
    fs::create_directories(tmp / "frames");
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        // The frame number in the source name is carried over, and the stem comes from the output
        // folder: plate.1001.png becomes layer_1.1001.png in layer_1.
        names.push_back("plate." + std::to_string(1001 + i) + ".png");
        // The images are 4 rows by 100 columns. The width fixes the expected ramp values further
        // down.
        cv::imwrite((tmp / "frames" / names.back()).string(), cv::Mat(4, 100, CV_8UC3, cv::Scalar(10, 20, 30)));
    }
    const fs::path out = tmp / "alpha" / "layer_1";
    fs::create_directories(out);
    // This has the name of a half-written first frame. The listing after the run must no longer
    // contain it.
    tsy::testing::write_file(out / "layer_1.1001.tmp.png", "left by a killed host");
    tsy::hostlink::Hostlink link(options());
    link.request("load", Json{{"engine", "fake_gradient"}});
    std::vector<std::string> progress;
    std::vector<std::string> stages;
    const Json params{{"frames", names}, {"frames_dir", (tmp / "frames").string()}, {"out_dir", out.string()},
                      {"frame_ms", 1}};
    const Json data = link.request(
        "run", params,
        {.on_progress = [&](std::int64_t c, std::int64_t t, const std::string& m) {
             progress.push_back(std::to_string(c) + "/" + std::to_string(t) + " " + m);
         },
         .on_stage = [&](const std::string& m) { stages.push_back(m); }});
    EXPECT_EQ(data["status"], "ok");
    EXPECT_EQ(data["frames_written"], 3);
    EXPECT_EQ(data["out_dir"], out.string());
    // The time differs from run to run, so its type is all that can be checked.
    EXPECT_TRUE(data["elapsed_sec"].is_number());
    EXPECT_EQ(progress, (std::vector<std::string>{"1/3 plate.1001.png", "2/3 plate.1002.png", "3/3 plate.1003.png"}));
    EXPECT_EQ(stages, (std::vector<std::string>{"Matting with fake_gradient..."}));
    EXPECT_EQ(tsy::testing::names_in(out),
              (std::vector<std::string>{"layer_1.1001.png", "layer_1.1002.png", "layer_1.1003.png"}));
    // IMREAD_UNCHANGED keeps the single channel. The default flag would turn the image into three
    // channels and the type check would fail.
    const cv::Mat first = cv::imread((out / "layer_1.1001.png").string(), cv::IMREAD_UNCHANGED);
    // An ASSERT stops here on a wrong type, because reading such pixels as uchar below would give
    // meaningless values.
    ASSERT_EQ(first.type(), CV_8UC1);
    // The matte is a ramp from 0 to 255 over columns 0 to 99, rounded down: column 1 is 255/99 =
    // 2.57, giving 2, column 2 is 5.15, giving 5, and column 3 is 7.72, giving 7. The last column
    // reaches 255.
    EXPECT_EQ(first.at<uchar>(0, 0), 0);
    EXPECT_EQ(first.at<uchar>(0, 1), 2);
    EXPECT_EQ(first.at<uchar>(0, 2), 5);
    EXPECT_EQ(first.at<uchar>(0, 3), 7);
    EXPECT_EQ(first.at<uchar>(3, 99), 255);
    const cv::Mat third = cv::imread((out / "layer_1.1003.png").string(), cv::IMREAD_UNCHANGED);
    // Without the shift, column 6 would hold 6 * 255 / 99 = 15.
    EXPECT_EQ(third.at<uchar>(3, 6), 0);  // shifted right by 6

    // A cancel file already there stops the run before its first frame is written.
    const fs::path cancel = tmp / "cancel";
    // The file is empty, so its being there is enough to cancel; its content does not matter.
    tsy::testing::write_file(cancel, "");
    Json cancelled = params;
    // A separate output folder is needed, because layer_1 already holds three finished frames and
    // could not show that nothing was written.
    cancelled["out_dir"] = (tmp / "alpha" / "layer_2").string();
    cancelled["cancel_file"] = cancel.string();
    EXPECT_NE(failure(link, "run", cancelled), "no failure");
    EXPECT_TRUE(tsy::testing::names_in(tmp / "alpha" / "layer_2").empty());
    // An unreadable frame fails the run with its path; the host serves on.
    Json missing = params;
    missing["frames"] = Json::array({"gone.png"});
    EXPECT_EQ(failure(link, "run", missing), "could not read frame " + (tmp / "frames" / "gone.png").string());
    // The three outputs exist from the first run and are still counted as written, so finished
    // frames do not make a run skip its work.
    EXPECT_EQ(link.request("run", params)["frames_written"], 3);
    link.close();
}

TEST_F(HostPipes, ABadPrefetchSettingEndsTheHostAtStart) {
    // The value is a word where a number belongs. It reaches the host through its environment, so
    // it takes effect at start and not with a request.
    tsy::hostlink::Hostlink link(options(std::map<std::string, std::string>{{"TESSALY_MATTING_PREFETCH", "eight"}}));
    // The host is gone before it can answer, and the link reports that as a ServerError on the
    // first request.
    const std::string text = failure(link, "load", Json{{"engine", "fake_gradient"}});
    EXPECT_NE(text, "no failure");
    // The message has to name the variable, so that whoever set it can find it.
    EXPECT_NE(text.find("TESSALY_MATTING_PREFETCH"), std::string::npos) << text;
    EXPECT_FALSE(link.has_live_child());
}

// The raw protocol on the program's own standard output: heartbeats while a request
// works, warmup and unload answers, and nothing but protocol lines.
TEST_F(HostPipes, SpeaksOnlyProtocolLinesWithHeartbeatsDuringWork) {
    fs::create_directories(tmp / "frames");
    for (int i = 0; i < 3; ++i)
        cv::imwrite((tmp / "frames" / ("f" + std::to_string(i) + ".png")).string(), cv::Mat(2, 8, CV_8UC3));
    // At 120 ms a frame the run is long enough for several heartbeats to fall inside it.
    const Json run{{"frames", Json::array({"f0.png", "f1.png", "f2.png"})},
                   {"frames_dir", (tmp / "frames").string()},
                   {"out_dir", (tmp / "out").string()},
                   {"frame_ms", 120}};
    std::string requests;
    // The order is part of the check: warmup comes before an engine is loaded, and the second run
    // follows the unload so that it must be refused. The ids tell the answers apart afterwards.
    for (const Json& r : {Json{{"id", "w"}, {"command", "warmup"}, {"params", Json{{"engine", "fake_gradient"}}}},
                          Json{{"id", "l"}, {"command", "load"}, {"params", Json{{"engine", "fake_gradient"}}}},
                          Json{{"id", "r"}, {"command", "run"}, {"params", run}},
                          Json{{"id", "u"}, {"command", "unload"}, {"params", Json::object()}},
                          Json{{"id", "r2"}, {"command", "run"}, {"params", run}}})
        requests += tsy::json::dumps(r) + "\n";
    tsy::testing::write_file(tmp / "requests.jsonl", requests);
    // Standard input is a file with all the requests, so the host meets the end of its input after
    // the last one and no parent has to talk to it.
    const int in = ::open((tmp / "requests.jsonl").c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    tsy::subprocess::Environ environ = tsy::subprocess::current_environ();
    // A beat every 0.05 s makes several fit into a run of 360 ms.
    environ["TESSALY_MATTING_HEARTBEAT_SEC"] = "0.05";
    const fs::path program(TSY_ALPHAHOST);
    // The program is started directly, with the same four arguments, because Hostlink would
    // consume the protocol lines that are to be looked at here.
    const auto result = tsy::subprocess::run(
        {.argv = {program.string(), (program.parent_path() / "matting_server.py").string(), "--env", "e"},
         .env = environ,
         .stdin_mode = tsy::subprocess::Stdio::fd,
         .stdout_mode = tsy::subprocess::Stdio::pipe,
         .stderr_mode = tsy::subprocess::Stdio::pipe,
         .stdin_fd = in},
        std::chrono::milliseconds(30000));
    ::close(in);
    // A timeout would mean that the host did not finish by itself within 30 seconds once its input
    // had ended.
    ASSERT_FALSE(result.timed_out);
    // Log text belongs on standard error, which leaves standard output to the protocol.
    EXPECT_NE(result.err.find("[matting_server] CUDA kernel cache: the driver's own\n"), std::string::npos);
    std::map<std::string, Json> answers;
    int heartbeats = 0;
    std::size_t at = 0;
    while (at < result.out.size()) {
        const std::size_t end = result.out.find('\n', at);
        // loads throws on text that is not JSON, so a stray print on standard output fails the
        // test here.
        const Json line = tsy::json::loads(result.out.substr(at, end - at));  // every line is protocol
        at = end + 1;
        if (line["type"] == "heartbeat") {
            EXPECT_TRUE(line["idle_sec"].is_number());
            if (line["id"] == "r") ++heartbeats;  // warmup's library loads may beat too
        }
        // Progress and stage lines have been parsed by now and are otherwise passed over. Only the
        // responses are kept, by request id.
        if (line["type"] == "response") answers[line["id"].get<std::string>()] = line;
    }
    EXPECT_GE(heartbeats, 2);  // the run works 360 ms, heartbeats come every 50 ms
    const Json& warm = answers["w"]["data"];
    EXPECT_EQ(tsy::testing::keys_of(warm), (std::vector<std::string>{"imported", "built_ahead", "cuda_initialised"}));
    EXPECT_EQ(tsy::testing::keys_of(warm["imported"]),
              (std::vector<std::string>{"torch", "torchvision", "diffusers", "transformers"}));
    EXPECT_EQ(warm["built_ahead"], nullptr);  // the gradient engine builds nothing ahead
    // Warmup imports the libraries but must leave CUDA untouched.
    EXPECT_EQ(warm["cuda_initialised"], false);
    EXPECT_EQ(answers["r"]["data"]["frames_written"], 3);
    EXPECT_EQ(answers["u"]["data"], (Json{{"status", "unloaded"}}));
    // In the raw protocol a refusal is text under data.error. Through Hostlink the same text
    // arrives as the message of a ServerError.
    EXPECT_EQ(answers["r2"]["data"]["error"], "run before load");
}

// Frames of a blurred noise texture moving right, for the flow commands.
std::vector<std::string> texture_frames(const fs::path& dir, int count, cv::Size size) {
    fs::create_directories(dir);
    cv::Mat texture(size, CV_8UC1);
    // A fixed seed gives the same texture on each run.
    cv::RNG rng(3);
    rng.fill(texture, cv::RNG::UNIFORM, 0, 255);
    // With a size of zero OpenCV works out the kernel from the sigma of 2.0. The blur turns
    // single-pixel noise into soft shapes whose motion can be measured.
    cv::GaussianBlur(texture, texture, cv::Size(0, 0), 2.0);
    std::vector<std::string> out;
    for (int k = 0; k < count; ++k) {
        cv::Mat frame;
        // The matrix moves the picture right by 2 * k pixels and leaves rows in place: frame 0 is
        // the texture itself and frame 3 is shifted by 6.
        const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 2 * k, 0, 1, 0);
        // The strip uncovered at the left edge is filled with mirrored texture, not black, so no
        // hard edge moves into the picture.
        cv::warpAffine(texture, frame, shift, size, cv::INTER_LINEAR, cv::BORDER_REFLECT);
        out.push_back((dir / ("f" + std::to_string(k) + ".png")).string());
        cv::imwrite(out.back(), frame);
    }
    return out;
}

TEST_F(HostPipes, ComputesFlowPairsAndRefusesEmptyWork) {
    const auto frames = texture_frames(tmp / "frames", 4, cv::Size(160, 90));
    Json jobs = Json::array();
    // Four frames give three neighbouring pairs, each 2 pixels apart. The flow folder is not made
    // here, so the host has to create it.
    for (int k = 0; k < 3; ++k)
        jobs.push_back(Json{{"a", frames[k]}, {"b", frames[k + 1]}, {"out", (tmp / "flow" / ("p" + std::to_string(k) + ".flo")).string()}});
    tsy::hostlink::Hostlink link(options());
    std::vector<std::string> progress, stages;
    // The size mixes a fractional number and text, and the request is still accepted.
    const Json data = link.request(
        "trimap_flow", Json{{"jobs", jobs}, {"size", Json::array({160.9, "90"})}},
        {.on_progress = [&](std::int64_t c, std::int64_t t, const std::string& m) {
             progress.push_back(std::to_string(c) + "/" + std::to_string(t) + " " + m);
         },
         .on_stage = [&](const std::string& m) { stages.push_back(m); }});
    EXPECT_EQ(tsy::testing::keys_of(data), (std::vector<std::string>{"status", "pairs_written", "workers", "elapsed_sec"}));
    EXPECT_EQ(data["pairs_written"], 3);
    // The number of workers may depend on the machine, so the check asks for at least one.
    EXPECT_GE(data["workers"].get<int>(), 1);
    // The message does not say which pair was finished, but the count must still rise one at a
    // time.
    EXPECT_EQ(progress, (std::vector<std::string>{"1/3 pair", "2/3 pair", "3/3 pair"}));
    EXPECT_EQ(stages, (std::vector<std::string>{"Measuring motion for the tracked marks..."}));
    EXPECT_EQ(tsy::testing::names_in(tmp / "flow"), (std::vector<std::string>{"p0.flo", "p1.flo", "p2.flo"}));

    // Empty work is refused before any event.
    stages.clear();
    // A null job list is refused with the same words as an empty one.
    for (const auto& [command, params, text] :
         std::vector<std::tuple<std::string, Json, std::string>>{
             {"trimap_flow", Json{{"jobs", Json::array()}}, "trimap_flow without pairs"},
             {"trimap_flow", Json{{"jobs", nullptr}, {"size", Json::array({1, 1})}}, "trimap_flow without pairs"},
             {"trimap_guarded_walks", Json{{"walks", Json::array()}}, "trimap_guarded_walks without walks"}}) {
        // failure() cannot be used here, because it passes no stage callback and the test must see
        // that no stage was announced.
        try {
            link.request(command, params, {.on_stage = [&](const std::string& m) { stages.push_back(m); }});
            ADD_FAILURE() << command;
        } catch (const tsy::ServerError& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
    EXPECT_TRUE(stages.empty());
    link.close();
}

TEST_F(HostPipes, AStopDuringFlowWorkEndsTheHostInOrder) {
    const auto frames = texture_frames(tmp / "frames", 3, cv::Size(640, 360));
    Json jobs = Json::array();
    // The two pairs 0-1 and 1-2 take turns over a thousand jobs. The number is large so that
    // plenty of work remains when the signal arrives.
    for (int k = 0; k < 1000; ++k)
        jobs.push_back(Json{{"a", frames[k % 2]}, {"b", frames[k % 2 + 1]}, {"out", (tmp / "flow" / ("p" + std::to_string(k) + ".flo")).string()}});
    const fs::path program(TSY_ALPHAHOST);
    // The test needs the process itself to send it a signal, so it spawns the host without
    // Hostlink. Standard input is a pipe that stays open to the end, so the host leaves because of
    // the signal and not because its input ran out.
    tsy::subprocess::Child child = tsy::subprocess::spawn(
        {.argv = {program.string(), (program.parent_path() / "matting_server.py").string(), "--env", "e"},
         .stdin_mode = tsy::subprocess::Stdio::pipe,
         .stdout_mode = tsy::subprocess::Stdio::pipe,
         .stderr_mode = tsy::subprocess::Stdio::pipe});
    const std::string line =
        tsy::json::dumps(Json{{"id", "f"}, {"command", "trimap_flow"}, {"params", Json{{"jobs", jobs}, {"size", Json::array({640, 360})}}}}) + "\n";
    ASSERT_EQ(::write(child.stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // Read until the first pair is done, then ask the host to stop.
    std::string out;
    char buffer[4096];
    bool signalled = false;
    for (;;) {
        // Reading goes on until the host closes its output, even after the signal. A host that
        // still had lines to write could otherwise block on a full pipe and never exit.
        const ssize_t n = ::read(child.stdout_fd(), buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        // The search runs over all the text so far, since one read may end in the middle of a
        // line. The flag makes sure the signal is sent once.
        if (!signalled && out.find("\"type\": \"progress\"") != std::string::npos) {
            child.send_signal(SIGINT);
            signalled = true;
        }
    }
    const auto code = child.wait(std::chrono::milliseconds(20000));
    // Had no progress line appeared, the host would have ended for another reason and the checks
    // below would prove nothing. The next ASSERT guards the dereference of code, which is empty if
    // the wait timed out.
    ASSERT_TRUE(signalled);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);  // left its loop in order
    EXPECT_EQ(out.find("\"type\": \"response\""), std::string::npos) << out;  // no answer for the stopped work
    // Fewer files than jobs shows that the work was cut short and not simply finished.
    EXPECT_LT(tsy::testing::names_in(tmp / "flow").size(), 1000u);
}

TEST_F(HostPipes, SmoothsAFlickeringMatteInTime) {
    // A still plate and a matte that flickers between 88 and 168 from frame to frame.
    const auto plates = texture_frames(tmp / "plates", 1, cv::Size(48, 32));
    const fs::path mattes_dir = tmp / "mematte" / "layer_1";
    fs::create_directories(mattes_dir);
    std::map<std::int64_t, std::string> plate_of, matte_of;
    std::vector<std::int64_t> targets;
    // All six frames share the same plate image, so there is no motion, and a change in the matte
    // from one frame to the next is pure flicker.
    for (int k = 0; k < 6; ++k) {
        plate_of[1001 + k] = plates[0];
        matte_of[1001 + k] = (mattes_dir / ("layer_1." + std::to_string(1001 + k) + ".png")).string();
        cv::imwrite(matte_of[1001 + k], cv::Mat(32, 48, CV_8UC1, cv::Scalar(k % 2 ? 168 : 88)));
        targets.push_back(1001 + k);
    }
    // The size is given as rows, then columns, so 32 by 48 here is the same picture as
    // cv::Size(48, 32) above.
    Json request = tsy::temporal_smoothing::layer_request({.plates = plate_of, .mematte_dir = mattes_dir,
                                                           .mattes = matte_of, .targets = targets, .radius = 2,
                                                           .size = {32, 48}, .cache_dir = tmp / "flow"});
    tsy::hostlink::Hostlink link(options());  // no engine is needed
    std::vector<std::string> progress;
    const Json data = link.request("temporal_smooth", request,
                                   {.on_progress = [&](std::int64_t c, std::int64_t t, const std::string& m) {
                                       progress.push_back(std::to_string(c) + "/" + std::to_string(t) + " " + m);
                                   }});
    EXPECT_EQ(tsy::testing::keys_of(data), (std::vector<std::string>{"status", "frames_written", "elapsed_sec"}));
    EXPECT_EQ(data["frames_written"], 6);
    // An ASSERT, because front() on an empty list would be undefined.
    ASSERT_EQ(progress.size(), 6u);
    EXPECT_EQ(progress.front(), "1/6 frame");
    double before = 0.0, after = 0.0;
    // The smoothed mattes go to a folder of their own, so the originals can still be read for the
    // comparison.
    const fs::path smoothed = tsy::temporal_smoothing::smoothed_dir(mattes_dir);
    // Starts at 1 because each frame is compared with the one before it, which makes five
    // differences for six frames.
    for (int k = 1; k < 6; ++k) {
        auto at = [&](const fs::path& dir, int j) {
            return cv::imread((dir / ("layer_1." + std::to_string(1001 + j) + ".png")).string(), cv::IMREAD_UNCHANGED);
        };
        cv::Mat d;
        // absdiff gives the distance in either direction. A plain 8-bit subtraction would cut 88 -
        // 168 off at 0 and miss half of the flicker.
        cv::absdiff(at(mattes_dir, k), at(mattes_dir, k - 1), d);
        before += cv::mean(d)[0];
        cv::absdiff(at(smoothed, k), at(smoothed, k - 1), d);
        after += cv::mean(d)[0];
    }
    // Neighbouring mattes differ by 80, so before is 5 * 80 = 400 and after must stay below 200.
    EXPECT_LT(after, 0.5 * before);

    // A cancel file fails the request; no targets is refused.
    tsy::testing::write_file(tmp / "cancel", "");
    request["cancel_file"] = (tmp / "cancel").string();
    EXPECT_NE(failure(link, "temporal_smooth", request), "no failure");
    // The request has none of the other keys, so an empty target list is refused before they are
    // needed.
    EXPECT_EQ(failure(link, "temporal_smooth", Json{{"targets", Json::array()}}), "temporal_smooth without frames");
    link.close();
}

}  // namespace server_pipes_test
