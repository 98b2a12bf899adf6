// Reading the announced request ahead: equality of params, hand-over and closing, the
// failures that make a request read for itself, the guarded slot (a start after a drop
// installs nothing) and the run command's use of it. This group also runs under
// ThreadSanitizer (tsy_alphahost_tsan_tests).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "backend/base/core/held_folder.h"
#include "backend/base/gpu/memory_budget.h"
#include "backend/base/tests/memory_group.h"
#include "cli/alphahost/read_ahead.h"
#include "cli/alphahost/tests/host_fixture.h"

namespace read_ahead_test {

using namespace host_fixture;

std::vector<std::string> names_of(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("f" + std::to_string(i) + ".png");
    return out;
}

std::vector<std::string> drain(const std::shared_ptr<ah::FrameSourceBase>& source) {
    std::vector<std::string> got;
    while (auto item = source->pull()) got.push_back(item->name);
    return got;
}

TEST(ReadAheadParams, WholeMapValueEquality) {
    struct Case {
        const char* label;
        Json a, b;
        bool same;
    };
    const Json p{{"frames", Json::array({"a", "b"})}, {"frames_dir", "/f"}, {"n", 2}, {"opts", Json{{"x", 1.5}}}};
    const Case cases[] = {
        {"another key order", p,
         Json{{"opts", Json{{"x", 1.5}}}, {"n", 2}, {"frames_dir", "/f"}, {"frames", Json::array({"a", "b"})}}, true},
        {"2 against 2.0", Json{{"n", 2}}, Json{{"n", 2.0}}, true},
        {"unsigned against signed", Json{{"n", 2u}}, Json{{"n", 2}}, true},
        {"another value", Json{{"n", 2}}, Json{{"n", 3}}, false},
        {"an extra key", Json{{"n", 2}}, Json{{"n", 2}, {"m", nullptr}}, false},
        {"a missing key", Json{{"n", 2}, {"m", 1}}, Json{{"n", 2}}, false},
        {"list order", Json{{"l", Json::array({1, 2})}}, Json{{"l", Json::array({2, 1})}}, false},
        {"nested map in another order", Json{{"o", Json{{"a", 1}, {"b", 2}}}}, Json{{"o", Json{{"b", 2.0}, {"a", 1}}}},
         true},
        {"null only equals null", Json{{"n", nullptr}}, Json{{"n", 0}}, false},
        {"text against number", Json{{"n", "2"}}, Json{{"n", 2}}, false},
        {"true is no number", Json{{"n", true}}, Json{{"n", 1}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(ah::detail::same_params(c.a, c.b), c.same) << c.label;
}

class ReadAheadTest : public ::testing::Test {
protected:
    tsy::testing::TempDir tmp{"alphahost"};
    FakeFrames frames;
    Lines lines;
    std::shared_ptr<ReadingEngine> engine = std::make_shared<ReadingEngine>();

    std::shared_ptr<ah::ReadAheadSlot> slot(double join = ah::READER_JOIN_TIMEOUT) {
        return std::make_shared<ah::ReadAheadSlot>(ah::ReadAheadSlot::Setup{
            .prefetch = 4,
            .join_timeout = join,
            .debug = [this](const std::string& l) { lines.add(l); },
            .load_batch = frames.loader()});
    }
    Json request(int n) const {
        return Json{{"frames", names_of(n)}, {"frames_dir", tmp.path().string()}, {"out_dir", (tmp / "out").string()},
                    {"frame_ms", 2}};
    }
    // Waits until the reader decoded `n` frames.
    void wait_decoded(std::size_t n) const {
        EXPECT_TRUE(tsy::testing::eventually([&] { return frames.decoded().size() >= n; }))
            << "the reader never decoded " << n << " frame(s)";
    }
    // A take of six frames with three read ahead: handed over whole when `dropped` is empty,
    // else dropped naming it; and the one line it said since `before` lines.
    void expect_take(const std::shared_ptr<ah::FrameSourceBase>& source, std::size_t before,
                     const fs::path& dropped) {
        EXPECT_EQ(static_cast<bool>(source), dropped.empty());
        if (source) {
            EXPECT_EQ(drain(source), names_of(6));
        }
        const std::vector<std::string> all = lines.get();
        const std::vector<std::string> said(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0], dropped.empty()
                               ? std::string("read ahead handed over: 3 frame(s) read, the rest follows")
                               : "read ahead dropped, the request reads for itself: " + dropped.string() + " is no file now");
    }
};

TEST_F(ReadAheadTest, EqualParamsHandOverTheFramesReadAndTheRest) {
    auto s = slot();
    engine->want = 3;
    s->start(engine, request(6));
    ASSERT_TRUE(s->holds());
    wait_decoded(3);
    // The same request with its keys in another order, 2.0 for 2, and the folders for its
    // writes that the job adds as it sends a run (an announcement names none).
    Json arriving{{"frame_ms", 2.0}, {"out_dir", (tmp / "out").string()}, {"frames_dir", tmp.path().string()},
                  {"frames", names_of(6)},
                  {"write_folders", Json::array({Json{{"path", (tmp / "out").string()}, {"dev", 1}, {"ino", 2}}})}};
    auto source = s->take(arriving);
    ASSERT_TRUE(source);
    EXPECT_FALSE(s->holds());
    EXPECT_EQ(drain(source), names_of(6));
    EXPECT_EQ(frames.decoded(), names_of(6));  // nothing decoded twice
    // The hand-over is the one line: no failure, no stop.
    EXPECT_EQ(lines.get(), std::vector<std::string>{"read ahead handed over: 3 frame(s) read, the rest follows"});
    // No output folder was made for the announced request.
    EXPECT_FALSE(fs::exists(tmp / "out"));
}

TEST_F(ReadAheadTest, AnyDifferenceClosesAndTheRequestReadsForItself) {
    auto s = slot();
    for (const char* change : {"value", "extra key", "missing key"}) {
        s->start(engine, request(4));
        ASSERT_TRUE(s->holds()) << change;
        Json arriving = request(4);
        if (std::string(change) == "value") arriving["frame_ms"] = 3;
        if (std::string(change) == "extra key") arriving["cancel_file"] = nullptr;
        if (std::string(change) == "missing key") arriving.erase("frame_ms");
        EXPECT_FALSE(s->take(arriving)) << change;
        EXPECT_FALSE(s->holds()) << change;
    }
    EXPECT_FALSE(s->take(request(4)));  // nothing waits any more
    EXPECT_TRUE(lines.get().empty());
}

TEST_F(ReadAheadTest, AShortRequestEndsAtItsLastFrame) {
    auto s = slot();
    engine->want = 5;
    s->start(engine, request(2));
    auto source = s->take(request(2));
    ASSERT_TRUE(source);
    EXPECT_EQ(drain(source), names_of(2));
    EXPECT_FALSE(source->pull());
}

TEST_F(ReadAheadTest, StartsThatReadNothing) {
    auto s = slot();
    engine->want = 0;
    s->start(engine, request(3));
    EXPECT_FALSE(s->holds());
    EXPECT_TRUE(lines.get().empty());  // nothing to read: nothing said

    engine->want = 3;
    Json missing = request(3);
    missing["frames_dir"] = (tmp / "nowhere").string();
    s->start(engine, missing);
    EXPECT_FALSE(s->holds());
    EXPECT_EQ(lines.get(), (std::vector<std::string>{"read ahead not started: frames_dir does not exist: " +
                                                      (tmp / "nowhere").string()}));
    EXPECT_TRUE(frames.decoded().empty());
}

// The read-ahead holds what fits the memory budget's share of the room (40 % of what the
// process may take): the run reads the rest itself, and gets every frame once.
TEST_F(ReadAheadTest, WhatIsReadAheadFitsTheMemoryBudget) {
    struct Case {
        const char* name;
        const char* available_kb;  // the host's MemAvailable
        std::size_t read_ahead;
    };
    // A frame of the fake loader takes 18 bytes (2 x 3 pixels of 3 bytes).
    const Case cases[] = {
        {"no room: the first frame only", "0", 1},
        {"40 % of 1 KiB: 22 frames", "1", 22},
        {"room to spare: all that is wanted", "1048576", 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tsy::testing::replace_file(tmp / "meminfo", std::string("MemTotal: 4194304 kB\nMemAvailable: ") + c.available_kb + " kB\n");
        std::ofstream(tmp / "cgroup") << "";
        std::ofstream(tmp / "mountinfo") << "";
        tsy::memory_budget::detail::set_sources({tmp / "cgroup", tmp / "mountinfo", tmp / "meminfo"});
        auto s = slot();
        engine->want = 30;
        s->start(engine, request(40));
        auto source = s->take(request(40));
        tsy::memory_budget::detail::set_sources({"", "", ""});
        ASSERT_TRUE(source);
        EXPECT_EQ(drain(source), names_of(40));
        EXPECT_EQ(lines.get().back(),
                  "read ahead handed over: " + std::to_string(c.read_ahead) + " frame(s) read, the rest follows");
    }
}

// The room shrinks while the read-ahead reads (the engine loads beside it): what is read
// ahead fits the share of the room now, not of the room the reading began with.
TEST_F(ReadAheadTest, WhatIsReadAheadFitsTheRoomAsItShrinks) {
    const tsy::test_memory_group::FakeGroupLimits limits(tmp.path(), std::nullopt, std::nullopt, 1048576);
    // The reading reads the file as the loader changes it: a file cut short would read as
    // no figure at all, and the machine's room would stand in.
    const auto room = [this](const char* available_kb) {
        tsy::testing::replace_file(tmp / "meminfo", std::string("MemAvailable: ") + available_kb + " kB\n");
    };
    // The engine takes all but 1 KiB once the reading is under way, once. The feed reads at
    // most its 4 frames ahead before the reading takes one, so the room shrinks at the ninth
    // frame: by then the reading has begun whatever the threads' timing.
    auto shrunk = std::make_shared<std::atomic<bool>>(false);
    auto s = std::make_shared<ah::ReadAheadSlot>(ah::ReadAheadSlot::Setup{
        .prefetch = 4,
        .debug = [this](const std::string& l) { lines.add(l); },
        .load_batch = [room, shrunk, inner = frames.loader()](const fs::path& dir,
                                                               const std::vector<std::string>& names) {
            for (const std::string& name : names)
                if (std::stoi(name.substr(1)) >= 8 && !shrunk->exchange(true)) room("1");
            return inner(dir, names);
        }});
    engine->want = 60;
    s->start(engine, request(80));
    auto source = s->take(request(80));
    ASSERT_TRUE(source);
    EXPECT_EQ(drain(source), names_of(80));
    // 35 frames of 18 bytes and one more are past 40 % of 1 KiB and what the 35 hold.
    EXPECT_EQ(lines.get().back(), "read ahead handed over: 35 frame(s) read, the rest follows");
}

TEST_F(ReadAheadTest, AFailedReadMakesTheRequestReadForItself) {
    auto s = slot();
    frames.shared->bad = {"f2.png"};
    engine->want = 4;
    s->start(engine, request(5));
    EXPECT_FALSE(s->take(request(5)));
    EXPECT_EQ(lines.get(), (std::vector<std::string>{"read ahead failed, the request reads for itself: could not read "
                                                      "frame " + (tmp / "f2.png").string()}));
}

// A picture of the request replaced by a link once its reading ahead began (read already,
// or still to come): a run that read it now would be refused it, so nothing read ahead is
// handed over and the request reads for itself. A picture replaced by another file is no
// reason.
TEST_F(ReadAheadTest, APictureReplacedByALinkMakesTheRequestReadForItself) {
    struct Case {
        const char* label;
        std::string name;
        bool link;
    };
    const std::vector<Case> cases = {
        {"a frame read ahead, now a link", "f1.png", true},
        {"a later frame, now a link", "f5.png", true},
        {"a frame read ahead, now another file", "f1.png", false},
    };
    tsy::testing::write_file(tmp / "elsewhere.png", "elsewhere");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::size_t before = lines.get().size();
        auto s = slot();
        engine->want = 3;
        // Counted before the start: the reader may be on its way by the time of a count after.
        const std::size_t decoded = frames.decoded().size();
        s->start(engine, request(6));
        wait_decoded(decoded + 3);
        const fs::path path = tmp / c.name;
        fs::remove(path);
        if (c.link)
            fs::create_symlink(tmp / "elsewhere.png", path);
        else
            tsy::testing::write_file(path, "another");
        expect_take(s->take(request(6)), before, c.link ? path : fs::path());
        fs::remove(path);
    }
}

// While the request's folder is held (its reads pinned), the pictures are looked at in the
// folder held, not in whatever folder stands at its path by now: a link put in the held
// folder after it was moved aside drops the read-ahead though the folder at the path has
// files only, and a link in the folder put at the path is no reason, since the run reads
// the held one.
TEST_F(ReadAheadTest, APictureIsLookedAtInTheFolderHeldNotTheOneAtItsPathNow) {
    struct Case {
        const char* label;
        bool link_in_held;  // the link in the folder held (moved aside), else in the one put at its path
    };
    const std::vector<Case> cases = {
        {"a link in the held folder, moved aside", true},
        {"a link in the folder put at its path", false},
    };
    tsy::testing::write_file(tmp / "elsewhere.png", "elsewhere");
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path plate = tmp / ("plate" + std::to_string(round));
        const fs::path aside = tmp / ("aside" + std::to_string(round++));
        fs::create_directories(plate);
        for (const std::string& name : names_of(6)) tsy::testing::write_file(plate / name, "frame");
        const tsy::held_folder::Pin pin(tsy::held_folder::HeldFolder::open(plate));
        Json req = request(6);
        req["frames_dir"] = plate.string();
        const std::size_t before = lines.get().size();
        auto s = slot();
        engine->want = 3;
        // Counted before the start: the reader may be on its way by the time of a count after.
        const std::size_t decoded = frames.decoded().size();
        s->start(engine, req);
        wait_decoded(decoded + 3);
        fs::rename(plate, aside);
        fs::create_directories(plate);
        for (const std::string& name : names_of(6)) tsy::testing::write_file(plate / name, "frame");
        const fs::path linked = (c.link_in_held ? aside : plate) / "f1.png";
        fs::remove(linked);
        fs::create_symlink(tmp / "elsewhere.png", linked);
        expect_take(s->take(req), before, c.link_in_held ? plate / "f1.png" : fs::path());
    }
}

TEST_F(ReadAheadTest, AStuckReaderIsLeftBehindAndToldToStop) {
    auto s = slot(0.05);
    engine->want = 3;
    frames.hold(true);
    s->start(engine, request(8));
    EXPECT_FALSE(s->take(request(8)));
    EXPECT_EQ(lines.get(),
              (std::vector<std::string>{"matting-read-ahead did not stop within 0s; left to the process"}));
    frames.hold(false);
    // The reader that was left behind stops after its current pull and closes its source.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(frames.decoded().size(), 4u);
}

TEST_F(ReadAheadTest, AStartOvertakenByADropIsNeverInstalled) {
    auto s = slot();
    // A start that knows of an older epoch does nothing at all.
    const std::uint64_t before = s->epoch();
    s->drop();
    s->start(engine, request(3), before);
    EXPECT_FALSE(s->holds());
    EXPECT_TRUE(frames.decoded().empty());

    // A drop that comes while a start works out its frames closes what that start opens.
    engine->ahead_delay_ms = 150;
    auto inside = [&] {
        EXPECT_TRUE(tsy::testing::eventually([&] { return engine->in_frames_ahead.load(); }));
        engine->in_frames_ahead = false;
    };
    std::thread starter([&] { s->start(engine, request(3)); });
    inside();
    s->drop();
    starter.join();
    EXPECT_FALSE(s->holds());
    // A fence (a load that answered while its watcher lingered) has the same effect.
    std::thread second([&] { s->start(engine, request(3)); });
    inside();
    s->fence();
    second.join();
    EXPECT_FALSE(s->holds());
    EXPECT_TRUE(lines.get().empty());
}

TEST_F(ReadAheadTest, ANewStartClosesTheOneWaiting) {
    auto s = slot();
    s->start(engine, request(3));
    Json other = request(3);
    other["frame_ms"] = 9;
    s->start(engine, other);
    EXPECT_EQ(s->held_params(), std::optional<Json>(other));
    EXPECT_FALSE(s->take(request(3)));
}

// The run command: the last-window hook starts the announced request's read-ahead, which
// the next run of the same params takes; a run that fails after the hook leaves none.
class ReadAheadRun : public ReadAheadTest {
protected:
    void SetUp() override {
        host = std::make_unique<Host>(tmp.path());
        host->server->tune({.join_timeout = 1.0, .load_batch = frames.loader()});
        host->server->set_host_debug([this](const std::string& l) { lines.add(l); });
        host->hold(engine);
    }
    std::unique_ptr<Host> host;
};

TEST_F(ReadAheadRun, TheHookReadsTheNextRequestWhichTheNextRunTakes) {
    Json first = request(3);
    const Json next = request(5);
    first["read_ahead"] = next;
    engine->want = 2;
    engine->hook_thread = true;
    engine->ahead_delay_ms = 100;  // the hook is still at work when the run's loop ends
    host->server->handle_run("r1", first);
    // The read-ahead that the hook started on the engine's thread is in place.
    EXPECT_EQ(host->server->read_ahead_slot()->held_params(), std::optional<Json>(next));
    EXPECT_EQ(host->answer()["frames_written"], 3);
    EXPECT_TRUE(first.contains("read_ahead"));  // the caller's params are left as they were
    engine->seen.clear();
    host->server->handle_run("r2", request(5));
    EXPECT_EQ(engine->seen, names_of(5));
    EXPECT_EQ(frames.decoded().size(), 8u);  // 3 + 5: the frames read ahead were not decoded again
    EXPECT_FALSE(host->server->read_ahead_slot()->holds());
}

// What a run left to go once answered (the heaps it kept) goes after the answer is
// written, and before the command returns.
TEST_F(ReadAheadRun, WhatARunLeavesUntilItsAnswerGoesOnceTheAnswerIsWritten) {
    std::vector<Json> answers_at_let_go;
    engine->on_let_go = [&] { answers_at_let_go.push_back(host->answer()); };
    host->server->handle_run("r1", request(3));
    ASSERT_EQ(answers_at_let_go.size(), 1u);
    EXPECT_EQ(answers_at_let_go[0]["frames_written"], 3);
}

TEST_F(ReadAheadRun, ARunThatFailsAfterTheHookLeavesNoReadAhead) {
    Json first = request(3);
    first["read_ahead"] = request(4);
    engine->fail_after_hook = true;
    for (bool on_thread : {false, true}) {
        engine->hook_thread = on_thread;
        EXPECT_THROW(host->server->handle_run("r", first), tsy::EngineError);
        EXPECT_FALSE(host->server->read_ahead_slot()->holds()) << on_thread;
    }
}

TEST_F(ReadAheadRun, ARefusedRunLeavesTheReadAheadWaiting) {
    engine->load(Json::object());
    host->server->_start_read_ahead(request(3));
    ASSERT_TRUE(host->server->read_ahead_slot()->holds());
    Json refused = request(3);
    refused["frames"] = Json::array();
    EXPECT_THROW(host->server->handle_run("r", refused), tsy::EngineError);
    EXPECT_TRUE(host->server->read_ahead_slot()->holds());
    host->server->handle_memory_preflight("m", Json{{"width", 4}, {"height", 4}, {"total", 1}});
    EXPECT_TRUE(host->server->read_ahead_slot()->holds());
}

}  // namespace read_ahead_test
