// The fitting of a job's own work to the memory its process may take: the FFmpeg
// encoder's threads, and the check between the steps of a long run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/gpu/memory_budget.h"
#include "backend/base/gpu/road_fit.h"

namespace road_fit_test {

namespace rf = tsy::road_fit;
constexpr std::int64_t MiB = 1024 * 1024;

// A control group of its own for the step checks: its files written under a folder of the
// test's, read as this process's group while the fixture lives.
struct FakeGroup {
    std::filesystem::path root;
    explicit FakeGroup(const std::string& name)
        : root(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(root);
        put("cgroup", "0::/job\n");
        put("mountinfo", "30 24 0:26 / " + (root / "cg").string() + " rw - cgroup2 cgroup2 rw\n");
        put("meminfo", "MemAvailable: " + std::to_string(std::int64_t{64} << 20) + " kB\n");
        tsy::memory_budget::detail::set_sources({root / "cgroup", root / "mountinfo", root / "meminfo"});
    }
    ~FakeGroup() {
        tsy::memory_budget::detail::set_sources({"", "", ""});
        std::filesystem::remove_all(root);
    }
    void put(const std::string& name, const std::string& text) const {
        const std::filesystem::path file = root / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    // The group's limit and its use, in MiB.
    void holds(std::int64_t limit, std::int64_t used) const {
        put("cg/job/memory.max", std::to_string(limit * MiB) + "\n");
        put("cg/job/memory.current", std::to_string(used * MiB) + "\n");
    }
};

TEST(RoadFit, EncoderThreadsFollowTheRoomAndTheCores) {
    struct Case {
        const char* name;
        std::int64_t width, height, room;
        int cores, threads;
    };
    const Case cases[] = {
        {"HD with room to spare takes the cores", 1920, 1080, 2048 * MiB, 8, 8},
        {"HD in 600 MiB", 1920, 1080, 600 * MiB, 8, 2},
        {"no room for even one thread still runs one", 1920, 1080, 100 * MiB, 8, 1},
        {"one core", 1920, 1080, 2048 * MiB, 1, 1},
        {"UHD in the room two HD threads fit in", 3840, 2160, 600 * MiB, 8, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int t = rf::x264_threads(c.width, c.height, c.room, c.cores);
        EXPECT_EQ(t, c.threads);
        // What the count chose fits in its share of the room, or is the one thread left.
        if (t > 1) {
            EXPECT_LE(rf::x264_bytes(c.width, c.height, t), c.room);
        }
    }
}

TEST(RoadFit, AStepThatCannotFitIsRefusedNamingTheJobAndAStepLearnsWhatItTook) {
    rf::StepBudget hopeless("Edge Fix", std::int64_t{1} << 60);
    try {
        hopeless.check("on frame 1001 of layer 1 in /clips/shot", "a frame of 1920x1080");
        FAIL() << "a step of an exabyte was let run";
    } catch (const tsy::RuzevuzidError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("Edge Fix ran out of the host's memory on frame 1001 of layer 1 in /clips/shot"),
                  std::string::npos) << text;
        EXPECT_NE(text.find("out of memory: a frame of 1920x1080 needs about"), std::string::npos) << text;
        EXPECT_NE(text.find("give the job more memory"), std::string::npos) << text;
    }

    if (!rf::process_memory()) GTEST_SKIP() << "this system shows no process memory";
    rf::StepBudget budget("Edge Fix", 0);
    budget.check("on frame 1", "a frame");
    {
        std::vector<char> block(static_cast<std::size_t>(96 * MiB));
        std::memset(block.data(), 1, block.size());
        volatile char sink = block[block.size() / 2];
        (void)sink;
    }
    budget.learned();
    EXPECT_GE(budget.need(), 90 * MiB);
    const std::int64_t learned = budget.need();
    // A lighter step keeps the need the heavier one taught.
    budget.check("on frame 2", "a frame");
    budget.learned();
    EXPECT_GE(budget.need(), learned);
}

// A step judged against the room of a group whose files say what it holds (a fake /proc
// and /sys), beside what the run holds itself: a block of this process, counted in the
// group's use as the kernel counts it. The run's count starts before it reads anything,
// so what it read and still holds is room of its own, not room taken.
TEST(RoadFit, AStepRunsWhenTheGroupsRoomAndWhatTheRunHoldsCoverItsNeedWithTheMargin) {
    if (!rf::process_memory()) GTEST_SKIP() << "this system shows no process memory";
    struct Case {
        const char* what;
        std::int64_t limit, used;  // the group's limit and its use when the run's count starts, in MiB
        std::int64_t read;         // what the run read after that and still holds, in MiB
        std::int64_t need;         // the step's need, in MiB (its margin 15 % more)
        bool runs;
    };
    const Case cases[] = {
        {"room beyond the need and its margin", 400, 50, 0, 280, true},
        {"room for the need but not its margin", 400, 50, 0, 320, false},
        {"what the run read is counted once: in its need, not as room taken", 400, 50, 64, 280, true},
        {"a read does not make room the need lacks", 400, 50, 64, 320, false},
        {"a group over its limit has no room", 400, 450, 0, 10, false},
    };
    const FakeGroup group("tsy-road-fit");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        group.holds(c.limit, c.used);
        rf::StepBudget budget("Edge Fix", c.need * MiB);
        // Every byte written, so that what the run read is resident (an empty one has no data to write).
        const std::vector<char> frame(static_cast<std::size_t>(c.read * MiB), 1);
        group.put("cg/job/memory.current", std::to_string((c.used + c.read) * MiB) + "\n");
        bool ran = true;
        try {
            budget.check("on frame 1002", "a frame");
        } catch (const tsy::RuzevuzidError&) {
            ran = false;
        }
        EXPECT_EQ(ran, c.runs);
    }
}

// A run that writes behind leaves its frames to the kernel to write: until they are on
// disk, their pages count as the group's use, and on a slow disk the frames written since
// the run began shrink its room by more than its margin. A step short of room has the
// run's own writes finished and flushed (make_room) and is judged again; one that fits is
// not held up by it, and one the flush does not make room for is still refused.
TEST(RoadFit, AStepShortOfRoomIsJudgedAgainOnceTheRunsOwnWrittenPagesAreOnDisk) {
    if (!rf::process_memory()) GTEST_SKIP() << "this system shows no process memory";
    namespace mb = tsy::memory_budget;
    const FakeGroup group("tsy-road-fit-written");
    // The group's file pages, all of them the run's written frames: `dirty` of them wait for the disk.
    const auto file_pages = [&](std::int64_t pages, std::int64_t dirty) {
        group.put("cg/job/memory.stat", "active_file " + std::to_string(pages * MiB) + "\ninactive_file 0\n" +
                                             "file_mapped 0\nfile_dirty " + std::to_string(dirty * MiB) +
                                             "\nfile_writeback 0\n");
    };
    struct Case {
        const char* what;
        std::int64_t limit, used;  // the group's limit and its use, its file pages included, in MiB
        std::int64_t written;      // the run's written pages that wait for the disk, in MiB
        std::int64_t need;         // the step's need, in MiB (its margin 15 % more: 280 -> 322)
        bool runs, waited;         // whether the step runs; whether the run's writes were waited for
    };
    const Case cases[] = {
        {"the frames written behind are on disk once flushed, and the frame fits", 400, 140, 90, 280, true, true},
        {"a frame that fits is not held up for the writes", 400, 50, 40, 280, true, false},
        {"the flush does not make the room the margin lacks", 400, 100, 10, 280, false, true},
        {"nothing written waits: refused as before", 400, 50, 0, 320, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        group.holds(c.limit, c.used);
        file_pages(c.written, c.written);
        rf::StepBudget budget("Edge Fix", c.need * MiB);
        bool waited = false;
        bool ran = true;
        try {
            budget.check("on frame 1011", "a frame of 1920x1080", [&] {
                waited = true;
                file_pages(c.written, 0);  // written: clean pages the kernel takes back as it needs
            });
        } catch (const tsy::RuzevuzidError& e) {
            ran = false;
            // The figure said is the need with its margin.
            const std::string said = "a frame of 1920x1080 needs about " + mb::size_text(rf::with_margin(c.need * MiB));
            EXPECT_NE(std::string(e.what()).find(said), std::string::npos) << e.what();
        }
        EXPECT_EQ(ran, c.runs);
        EXPECT_EQ(waited, c.waited);
    }
}

}  // namespace road_fit_test
