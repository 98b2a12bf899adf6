// The fitting of a job's own work to the memory its process may take: the FFmpeg
// encoder's threads, and the check between the steps of a long run.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/gpu/road_fit.h"

namespace road_fit_test {

namespace rf = tsy::road_fit;
constexpr std::int64_t MiB = 1024 * 1024;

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

}  // namespace road_fit_test
