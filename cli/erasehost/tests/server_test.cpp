// The server's settings and state in-process: the module search list, the OpenEXR
// switch, the resolved start-up paths, the video reader, the console-input guard, the GPU
// memory modes and the weight-storage report.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "backend/base/gpu/device_probe.h"
#include "backend/base/tests/support.h"
#include "cli/erasehost/server.h"
#include "cli/erasehost/video_reader.h"
#include "cli/erasehost/weight_storage.h"
#include "backend/base/core/subprocess.h"
#include "engines/erase_cpu/console.h"
#include "engines/erase_cpu/pipeline.h"
#include "engines/erase_cpu/predict.h"
#include "engines/erase_cpu/video_package.h"
#include "engines/erase_cpu/repository.h"

namespace server_test {

namespace fs = std::filesystem;
namespace eh = tsy::erasehost;
namespace ec = tsy::erase_cpu;
namespace dp = tsy::device_probe;
using tsy::Json;

// Standard error captured for the life of the object.
class CapturedStderr {
public:
    // rdbuf both installs the new buffer and returns the old one, so redirecting and saving are
    // one step. It relies on buffer_ being declared before saved_: members are built in
    // declaration order, and buffer_ must exist when its buffer is handed to std::cerr.
    CapturedStderr() : saved_(std::cerr.rdbuf(buffer_.rdbuf())) {}
    // The destructor body runs before the members go, so std::cerr is back on its old buffer by
    // the time buffer_ is destroyed. Nested captures have to end in reverse order.
    ~CapturedStderr() { std::cerr.rdbuf(saved_); }
    std::string text() const { return buffer_.str(); }

private:
    std::stringstream buffer_;
    std::streambuf* saved_;
};

// Sets or unsets one environment variable, and puts it back afterwards.
class EnvVar {
public:
    // The old value is copied into a string before set() runs, because setenv may invalidate the
    // pointer getenv returned. A variable that was absent leaves old_ empty and is unset again at
    // the end, not set to "".
    EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        set(value);
    }
    ~EnvVar() { set(old_); }

private:
    // An empty optional removes the variable, while an empty string sets it to "". The tests below
    // need both, since code under test may tell the two apart.
    void set(const std::optional<std::string>& v) {
        if (v)
            ::setenv(name_.c_str(), v->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    std::string name_;
    std::optional<std::string> old_;
};

// Constructing a VoidServer changes the process-wide module search list, so the fixture copies the
// list before each test and puts it back afterwards. Without that, temporary folders would stay in
// the list for later tests.
class SearchList : public ::testing::Test {
protected:
    void SetUp() override { saved_ = ec::search_path(); }
    void TearDown() override { ec::set_search_path(saved_); }
    tsy::testing::TempDir tmp;
    std::vector<fs::path> saved_;
};

TEST_F(SearchList, RepositoryFoldersGoFirstOnceEach) {
    // The server stores resolved paths. If the temporary folder is reached through a link,
    // comparing with the plain path would fail, so the expected folders are built from the
    // canonical one.
    const fs::path root = fs::canonical(tmp.path());
    const fs::path inference = root / "inference", cogvideox = inference / "cogvideox_fun";
    const fs::path other = "/some/other";
    struct Case {
        std::vector<fs::path> before;
        std::vector<fs::path> after;
    };
    // Folders not yet in the list are put in front in the order root, inference, cogvideox_fun;
    // those already there keep their place. In the third row inference stays behind /some/other,
    // and just root and cogvideox_fun are added in front.
    const std::vector<Case> cases = {
        {{other}, {root, inference, cogvideox, other}},
        {{inference, other, root, cogvideox}, {inference, other, root, cogvideox}},
        {{other, inference}, {root, cogvideox, other, inference}},
    };
    for (const Case& c : cases) {
        ec::set_search_path(c.before);
        // The constructor itself extends the list: the check that follows comes before any
        // explicit call. Neither the model folder nor the weights file exists, and construction
        // does not need them.
        eh::VoidServer server(root, tmp.path() / "model", tmp.path() / "p1.safetensors");
        EXPECT_EQ(ec::search_path(), c.after);
        server._inject_void_sys_path();  // a second time changes nothing
        EXPECT_EQ(ec::search_path(), c.after);
    }
}

TEST_F(SearchList, PathsAreResolvedAndThePassPicksTheWeights) {
    const fs::path base = fs::canonical(tmp.path());
    fs::create_directories(base / "real");
    fs::create_symlink(base / "real", base / "link");
    // One construction covers four inputs: a link that must be followed, a relative path taken
    // from the current folder, a weights file that does not exist, and an empty Pass 2 path.
    eh::VoidServer server(base / "link", "relative/model", base / "missing" / "p1.safetensors", fs::path(""),
                          std::nullopt);
    EXPECT_EQ(server.void_root, base / "real");
    EXPECT_EQ(server.model_path, fs::current_path() / "relative" / "model");
    EXPECT_FALSE(server.transformer_path_pass2.has_value());  // empty counts as not given
    EXPECT_FALSE(server.raft_weights.has_value());
    EXPECT_EQ(server.transformer_path(), base / "missing" / "p1.safetensors");
    // transformer_path() chooses by _loaded_pass, so setting that field by hand tests the choice
    // without loading weights. With no Pass 2 file it falls back to the Pass 1 path.
    server._loaded_pass = "pass2";
    EXPECT_EQ(server.transformer_path(), server.transformer_path_pass1);  // no Pass 2 weights

    eh::VoidServer both(base, base / "m", base / "p1", base / "p2");
    EXPECT_EQ(both.transformer_path(), base / "p1");
    both._loaded_pass = "pass2";
    EXPECT_EQ(both.transformer_path(), base / "p2");
    // A pass name the server does not know selects the Pass 1 weights even when Pass 2 weights are
    // present.
    both._loaded_pass = "pass3";
    EXPECT_EQ(both.transformer_path(), base / "p1");
}

TEST(ServerSettings, OpenExrSwitchKeepsAValuePresent) {
    {
        // Presence decides, not meaning: "0" would read as off, yet it is left as it is. The value
        // "1" is written when the variable is missing.
        EnvVar v("OPENCV_IO_ENABLE_OPENEXR", "0");
        eh::enable_openexr_unless_present();
        EXPECT_STREQ(std::getenv("OPENCV_IO_ENABLE_OPENEXR"), "0");
    }
    {
        EnvVar v("OPENCV_IO_ENABLE_OPENEXR", std::nullopt);
        eh::enable_openexr_unless_present();
        EXPECT_STREQ(std::getenv("OPENCV_IO_ENABLE_OPENEXR"), "1");
    }
}

TEST(ServerSettings, DebugWritesOnePrefixedLine) {
    CapturedStderr err;
    // A JSON number is written as its digits, and the string below comes out without JSON quotes.
    // Comparing the whole text also proves that each call ends its line and adds nothing else.
    eh::debug(Json(42));
    eh::debug("text");
    EXPECT_EQ(err.text(), "[void_cli] 42\n[void_cli] text\n");
}

TEST(ServerSettings, ConsoleGuardNeverReads) {
    try {
        eh::no_stdin_input("Install? [y/N] ");
        FAIL();
    } catch (const std::runtime_error& e) {
        // rfind with position 0 can match only at the very start, so a result of 0 means "begins
        // with". The same idiom is used for the other prefix checks in these tests.
        EXPECT_EQ(std::string(e.what()).rfind("void_cli: ", 0), 0u);
    }
}

// The engine's video package put back when the test ends.
class SavedVideoPackage {
public:
    // read_video_as_builds_do() replaces the process-wide read_frames function. Tests declare this
    // object first, so it is destroyed last and the replacement does not reach other tests.
    SavedVideoPackage() : saved_(ec::video_package().read_frames.get()) {}
    ~SavedVideoPackage() { ec::video_package().read_frames = saved_; }

private:
    ec::ReadFramesFn saved_;
};

TEST(ServerSettings, VideoReaderTakesFfmpegBinOnlyForAFileAndOnlyOnce) {
    SavedVideoPackage package;
    tsy::testing::TempDir tmp;
    const fs::path file = tmp.path() / "ffmpeg";
    tsy::testing::write_file(file, "");
    fs::create_symlink(file, tmp.path() / "ffmpeg-link");
    struct Case {
        std::optional<std::string> bin;
        std::optional<std::string> before;
        std::optional<std::string> after;
    };
    // A file or a link to a file is accepted, and the path is passed on as given: the link row
    // expects the link, not its target. A location already set wins, and a folder, a missing path,
    // an empty value or no value leaves the variable unset.
    const std::vector<Case> cases = {
        {file.string(), std::nullopt, file.string()},
        {(tmp.path() / "ffmpeg-link").string(), std::nullopt, (tmp.path() / "ffmpeg-link").string()},
        {file.string(), "/usr/bin/mine", "/usr/bin/mine"},
        {tmp.path().string(), std::nullopt, std::nullopt},
        {(tmp.path() / "missing").string(), std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EnvVar bin("FFMPEG_BIN", c.bin);
        // Besides setting the starting value, this guard removes whatever the call below writes,
        // so no row's result outlives its iteration.
        EnvVar exe(eh::FFMPEG_LOCATION_ENV, c.before);
        eh::read_video_as_builds_do();
        const char* now = std::getenv(eh::FFMPEG_LOCATION_ENV);
        EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, c.after) << c.bin.value_or("<unset>");
    }
}

TEST(ServerSettings, TheRepositoryReadsMoviesThroughTheApplicationsReader) {
    SavedVideoPackage package;
    tsy::testing::TempDir tmp;
    const fs::path movie = tmp.path() / "clip.mp4";
    // Makes a three-frame blue clip of 32x24. Lossless encoding with full colour resolution keeps
    // the blue close to exact for the threshold below. It needs an ffmpeg with libx264 on the
    // search path; without one the test fails here.
    const auto made = tsy::subprocess::run({.argv = {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                                     "color=c=blue:size=32x24:rate=5", "-frames:v", "3", "-c:v",
                                                     "libx264", "-crf", "0", "-pix_fmt", "yuv444p", movie.string()},
                                            .stdin_mode = tsy::subprocess::Stdio::null,
                                            .search_path = true});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // With FFMPEG_BIN unset, the call below has no location to copy, so the program used depends
    // on the guards that follow and not on the surrounding environment.
    EnvVar bin("FFMPEG_BIN", std::nullopt);
    EnvVar own("TESSALY_VIDEO_FFMPEG", std::nullopt);
    // The reader is installed before the location variable is set to a missing program. The
    // failure expected below therefore also shows that the variable is read at decoding time, not
    // at installation.
    eh::read_video_as_builds_do();
    {
        // The application's reader runs the program IMAGEIO_FFMPEG_EXE names; the engine's
        // own reader would not look at it.
        EnvVar exe(eh::FFMPEG_LOCATION_ENV, (tmp.path() / "no-such-ffmpeg").string());
        try {
            ec::decode_video(movie, 0, 12, 16, false);
            FAIL();
        } catch (const std::exception& e) {
            // Any decoding error would reach this handler, so the message must name the missing
            // program to prove which reader ran.
            EXPECT_NE(std::string(e.what()).find("no-such-ffmpeg"), std::string::npos) << e.what();
        }
    }
    EnvVar exe(eh::FFMPEG_LOCATION_ENV, std::nullopt);
    // The count of 2 cuts the three-frame clip short, and 12 and 16 are the height and width: the
    // pixel read below at row 6, column 8 is the middle of the frame.
    const auto frames = ec::decode_video(movie, 2, 12, 16, false);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].type(), CV_32FC3);
    // A value near 1 in the last channel shows both the float scale and the channel order; in BGR
    // order that channel would hold red, near 0 here.
    EXPECT_GT(frames[0].at<cv::Vec3f>(6, 8)[2], 0.8f);  // blue, last in RGB order
    // A count of 0 means no limit, so all three frames come back. The last argument switches the
    // result from three float channels to one 8-bit channel.
    const auto quads = ec::decode_video(movie, 0, 6, 8, true);
    ASSERT_EQ(quads.size(), 3u);
    EXPECT_EQ(quads[0].type(), CV_8UC1);
}

// Request lines from a pipe that holds `text` and is then closed.
class PipeLines {
public:
    // The whole text is written before anyone reads, so it must fit in the pipe's buffer or the
    // write would block for good. Closing the write end gives the reader an end of input, which
    // lets run_loop return.
    explicit PipeLines(const std::string& text) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_fd_ = fds[0];
        EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fds[1]);
        // CommandLines needs the descriptor, which is known only once pipe() has run, hence the
        // optional filled in here instead of an initialiser.
        lines.emplace(tsy::base_server::CommandLinesOptions{.fd = read_fd_});
    }
    ~PipeLines() { ::close(read_fd_); }
    std::optional<tsy::base_server::CommandLines> lines;

private:
    int read_fd_ = -1;
};

TEST(ConsoleGuard, APromptDuringACommandFailsThatCommandAndTheNextIsServed) {
    const ec::ConsoleInputFn saved_prompt = ec::console_input().get();
    auto& m = eh::module_state();
    const auto saved_emit = m.emit;
    std::vector<Json> events;
    // The prompt function and the emitter are process-wide, so both are saved above. The emitter
    // now collects events in a vector that lives on this test's stack, so it must be put back
    // before the test returns.
    m.emit = [&](const Json& e) { events.push_back(e); };
    eh::install_console_prompt_guard();

    PipeLines input("{\"id\": 1, \"command\": \"install\"}\n{\"id\": 2, \"command\": \"ping\"}\n");
    eh::VoidServer server("/no/void", "/no/model", "/no/p1.safetensors");
    std::vector<std::pair<std::string, eh::VoidServer::Handler>> table = {
        {"install",
         [&](const Json& id, const Json&) {
             // The installed guard makes this throw, so the success answer below it is not
             // reached. run_loop turns the exception into the failed response checked later, then
             // goes on to the next request.
             ec::ask_console("Install the missing module? [y/N] ");
             server._respond(id, true, Json{{"answered", true}});
         }},
        {"ping", [&](const Json& id, const Json&) { server._respond(id, true, Json::object()); }},
    };
    {
        CapturedStderr err;
        server.run_loop(*input.lines, table);
    }
    // Restored before the checks, because a failing ASSERT returns from the test at once and would
    // leave the guard and a dangling emitter behind.
    ec::console_input() = saved_prompt;
    m.emit = saved_emit;

    // One event comes before the two answers; its contents are not checked. The answers follow in
    // request order.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1]["id"], 1);
    EXPECT_EQ(events[1]["success"], false);
    EXPECT_EQ(events[1]["data"]["error"].get<std::string>().rfind("void_cli: interactive console input is forbidden", 0),
              0u)
        << events[1].dump();
    EXPECT_EQ(events[2], Json({{"id", 2}, {"type", "response"}, {"success", true}, {"data", Json::object()}}));
}

TEST(ConsoleGuard, StandardInputIsKeptForTheRequestsAndPointsAtTheNullDevice) {
    // The real standard input is kept as a duplicate, because descriptor 0 is replaced twice: by
    // the pipe here and then by the guard.
    const int saved_stdin = ::dup(0);
    ASSERT_GE(saved_stdin, 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::dup2(fds[0], 0), 0);
    ::close(fds[0]);
    ASSERT_EQ(::write(fds[1], "line\n", 5), 5);
    ::close(fds[1]);

    const int request_fd = eh::guard_console_input();
    char buf[16] = {};
    // Reading descriptor 0 first matters. If it were still the pipe, this read would take the five
    // bytes and the private descriptor would find nothing.
    const ssize_t on_zero = ::read(0, buf, sizeof buf);  // the null device: at its end at once
    const ssize_t on_private = ::read(request_fd, buf, sizeof buf);
    const int flags = ::fcntl(request_fd, F_GETFD);
    ::close(request_fd);
    ::dup2(saved_stdin, 0);
    ::close(saved_stdin);

    // The checks wait until the real standard input is back, so a failing one cannot leave the
    // process on the null device.
    EXPECT_EQ(on_zero, 0);
    ASSERT_EQ(on_private, 5);
    EXPECT_EQ(std::string(buf, 5), "line\n");
    EXPECT_TRUE(flags & FD_CLOEXEC);  // a child never inherits the request stream
}

TEST(GpuMemoryModes, SanitizeByCapabilitySwitchAndFailures) {
    struct Case {
        std::string mode;
        std::optional<std::string> disable;
        bool cuda;
        std::optional<std::pair<int, int>> cc;
        bool fail;
        std::string expect;
        std::string line;  // expected fragment of the debug line, "" for none
    };
    const std::string q = "model_cpu_offload_and_qfloat8";
    // The mode changes when several things hold together: it names qfloat8, the switch is on ("1"
    // or "on", not "0" or absent), CUDA is present and the capability can be read with major
    // number 12. For example {12, 1} is reported as sm_121, while {10, 0} keeps the mode.
    const std::vector<Case> cases = {
        {"model_full_load", "1", true, std::pair{12, 0}, false, "model_full_load", ""},
        {"", "1", true, std::pair{12, 0}, false, "", ""},
        {q, std::nullopt, true, std::pair{12, 0}, false, q, ""},
        {q, "0", true, std::pair{12, 0}, false, q, ""},
        {q, "1", true, std::pair{8, 9}, false, q, ""},
        {q, "1", true, std::pair{10, 0}, false, q, ""},
        {q, "1", true, std::pair{12, 0}, false, "model_cpu_offload", "sm_120 (Blackwell)"},
        {q, "on", true, std::pair{12, 1}, false, "model_cpu_offload", "sm_121 (Blackwell)"},
        {q, "1", false, std::pair{12, 0}, false, q, ""},
        {q, "1", true, std::pair{12, 0}, true, q, ""},
        {"qfloat8_only", "1", true, std::pair{12, 0}, false, "qfloat8_only", "gpu_memory_mode=qfloat8_only"},
    };
    for (const Case& c : cases) {
        // Each row gets a new fake device, installed for that iteration alone, so the result does
        // not depend on the machine's GPU. A failing capability query leaves the mode unchanged
        // and writes nothing.
        auto probe = std::make_shared<dp::FakeProbe>();
        probe->cuda = c.cuda;
        probe->capability = c.cc;
        probe->fail_capability = c.fail;
        dp::ScopedProbe scope(probe);
        EnvVar env(eh::DISABLE_QFLOAT8_ENV, c.disable);
        CapturedStderr err;
        EXPECT_EQ(eh::_sanitize_gpu_memory_mode(c.mode), c.expect) << c.mode;
        if (c.line.empty()) {
            EXPECT_EQ(err.text(), "") << c.mode;
        } else {
            EXPECT_NE(err.text().find(c.line), std::string::npos) << err.text();
            EXPECT_EQ(err.text().rfind("[void_cli] qfloat8 disabled: sm_", 0), 0u) << err.text();
            // The newline is part of the searched text, so the mode must end the line; a longer
            // mode name with the same beginning would not match.
            EXPECT_NE(err.text().find("using gpu_memory_mode=" + c.expect + "\n"), std::string::npos) << err.text();
        }
    }
}

TEST(GpuMemoryModes, StorageReport) {
    using P = eh::ParameterStorage;
    struct Case {
        std::vector<P> params;
        std::string expect;
    };
    // Each entry counts elements times bytes per element, summed per type in units of 10^9 bytes:
    // 3e9 x 2 + 2e9 x 2 = 10e9, shown as 10.00GB. Small totals round to 0.00GB, and float8_e4m3fn
    // standing before bfloat16 shows that names are not sorted.
    const std::vector<Case> cases = {
        {{{"bfloat16", 3'000'000'000, 2}, {"bfloat16", 2'000'000'000, 2}}, "bfloat16=10.00GB"},
        {{{"float32", 1'234'567, 1}}, "float32=0.00GB"},
        {{{"float8_e4m3fn", 1'000'000'000, 1}, {"bfloat16", 500'000'000, 2}, {"float8_e4m3fn", 5'000'000'000, 1}},
         "float8_e4m3fn=6.00GB, bfloat16=1.00GB"},
        {{}, "no parameters"},
    };
    for (const Case& c : cases) EXPECT_EQ(eh::_weight_storage_report(c.params), c.expect);
}

// Inherits the saving and restoring of the search list, which the test below replaces outright.
class FinishStorage : public SearchList {};

TEST_F(FinishStorage, ConvertsOnlyInTheEightBitModeThenReports) {
    ec::write_repository(tmp.path());
    ec::set_search_path({tmp.path()});
    // Modules loaded earlier are dropped so that they are looked up again through the new search
    // list.
    ec::forget_modules();
    struct Case {
        Json mode;
        std::string line;
    };
    // An empty or null mode is reported as model_full_load. The expected text stops at the equals
    // sign, so the rows fix the weight type and not the size.
    const std::vector<Case> cases = {
        {"", "[void_cli] gpu_memory_mode=model_full_load: transformer weights float32="},
        {nullptr, "[void_cli] gpu_memory_mode=model_full_load: transformer weights float32="},
        {"model_cpu_offload", "[void_cli] gpu_memory_mode=model_cpu_offload: transformer weights float32="},
        {"model_cpu_offload_and_qfloat8",
         "[void_cli] gpu_memory_mode=model_cpu_offload_and_qfloat8: transformer weights float8_e4m3fn="},
    };
    for (const Case& c : cases) {
        // A new pipeline for each row, because the eight-bit mode converts the transformer's
        // weights and a shared one would carry them into other rows.
        ec::CogVideoXFunInpaintPipeline pipeline;
        pipeline.transformer = ec::CogVideoXTransformer::from_config(Json{{"num_neighbours", 4}, {"stabilise_taps", 3}});
        CapturedStderr err;
        eh::_finish_weight_storage(pipeline, Json{{"system", {{"gpu_memory_mode", c.mode}}}});
        EXPECT_EQ(err.text().rfind(c.line, 0), 0u) << err.text();
    }
    // Without a transformer there is nothing to convert or report, even in the eight-bit mode: the
    // call returns quietly.
    ec::CogVideoXFunInpaintPipeline empty;
    CapturedStderr err;
    eh::_finish_weight_storage(empty, Json{{"system", {{"gpu_memory_mode", "model_cpu_offload_and_qfloat8"}}}});
    EXPECT_EQ(err.text(), "");
    // The fixture restores the search list but not the loaded modules, and these came from a
    // folder that is about to be deleted.
    ec::forget_modules();
}

}  // namespace server_test
