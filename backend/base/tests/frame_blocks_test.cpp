// The frame-sized blocks a run keeps for its next pictures: found again by a picture of
// about the same size, never held beyond the most the run had live at once, and all given
// back when the run ends.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/gpu/frame_blocks.h"
#include "backend/base/gpu/memory_budget.h"
#include "backend/base/tests/memory_group.h"

namespace {

using namespace tsy;

constexpr int MiB = 1024 * 1024;

// A picture of `bytes` bytes, every byte written.
cv::Mat picture(int bytes) {
    cv::Mat m(1, bytes, CV_8U);
    m.setTo(7);
    return m;
}

class FrameBlocks : public ::testing::Test {
protected:
    void SetUp() override {
        if constexpr (memory_budget::SANITIZER_ALLOCATOR)
            GTEST_SKIP() << "an AddressSanitizer build makes every picture afresh, so that a use after free shows";
        frame_blocks::install();
    }
};

// Which later pictures find the block an earlier one left, within a run.
TEST_F(FrameBlocks, APictureOfAboutTheSameSizeFindsTheBlockTheLastOneLeft) {
    struct Case {
        const char* what;
        int first, second;
        bool same_block;
    };
    const Case cases[] = {
        {"the same size", 8 * MiB, 8 * MiB, true},
        {"a little smaller", 8 * MiB, 8 * MiB - 300 * 1024, true},
        {"a little larger, in the same step", 8 * MiB - 300 * 1024, 8 * MiB, true},
        {"half the size", 8 * MiB, 4 * MiB, false},
        {"below the large blocks", 512 * 1024, 512 * 1024, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const frame_blocks::Scope run;
        const std::int64_t reused = frame_blocks::counts().reused;
        const void* first = nullptr;
        {
            const cv::Mat a = picture(c.first);
            first = a.data;
        }
        const cv::Mat b = picture(c.second);
        // (A block below the large ones may come back from the C library's own heap.)
        if (c.same_block) {
            EXPECT_EQ(static_cast<const void*>(b.data), first);
        }
        EXPECT_EQ(frame_blocks::counts().reused - reused, c.same_block ? 1 : 0);
        EXPECT_TRUE(cv::countNonZero(b != 7) == 0);
    }
}

// What is kept goes as the run ends, or at once outside a run, and a picture of a size
// none is kept for never makes the kept and the live blocks more than the run had live.
TEST_F(FrameBlocks, KeptBlocksNeverOutgrowWhatTheRunHeldLiveAndGoWhenItEnds) {
    {
        const frame_blocks::Scope run;
        {
            std::vector<cv::Mat> four;
            for (int i = 0; i < 4; ++i) four.push_back(picture(8 * MiB));
        }
        EXPECT_EQ(frame_blocks::counts().kept_bytes, 32 * MiB);
        // 20 MiB beside the 32 kept would make 52: kept ones go until the two stay within 32.
        const cv::Mat other = picture(20 * MiB);
        EXPECT_LE(frame_blocks::counts().kept_bytes, 12 * MiB);
        EXPECT_GT(frame_blocks::counts().kept_bytes, 0);
    }
    EXPECT_EQ(frame_blocks::counts().kept_bytes, 0);
    { const cv::Mat outside = picture(8 * MiB); }
    EXPECT_EQ(frame_blocks::counts().kept_bytes, 0);
    {
        const frame_blocks::Scope run;
        { const cv::Mat kept = picture(8 * MiB); }
        EXPECT_EQ(frame_blocks::counts().kept_bytes, 8 * MiB);
        frame_blocks::give_back_kept();
        EXPECT_EQ(frame_blocks::counts().kept_bytes, 0);
    }
}

// The pages of a kept block beyond what its next, smaller picture takes are not held.
TEST_F(FrameBlocks, ABlockTakenForASmallerPictureHoldsNoPagesBeyondIt) {
    const frame_blocks::Scope run;
    const void* first = nullptr;
    {
        const cv::Mat a = picture(16 * MiB);
        first = a.data;
    }
    const int smaller = 15 * MiB + 256 * 1024;
    const cv::Mat b(1, smaller, CV_8U);
    ASSERT_EQ(static_cast<const void*>(b.data), first);
    const long page = ::sysconf(_SC_PAGESIZE);
    const auto at = [&](std::uintptr_t address) { return address / page * page; };
    const auto base = reinterpret_cast<std::uintptr_t>(b.data);
    const auto resident = [&](std::uintptr_t from, std::uintptr_t to) {
        std::vector<unsigned char> in((to - from) / page);
        EXPECT_EQ(::mincore(reinterpret_cast<void*>(from), to - from, in.data()), 0);
        std::size_t n = 0;
        for (unsigned char c : in) n += c & 1;
        return n;
    };
    // Well inside: the old picture's pages; beyond: none.
    EXPECT_GT(resident(at(base) + page, at(base + smaller) - page), 0u);
    EXPECT_EQ(resident(at(base + smaller) + 2 * page, at(base + 16 * MiB) - page), 0u);
}

// A process short of room keeps no more freed blocks than half the room it has left, so
// that a run that gives frames up to fit its group gives the room back, not to kept
// blocks; and a room that shrinks while blocks are kept makes the next new picture give
// them back. The host's room is a fake meminfo, rewritten as the kernel would see it (what
// the process holds, kept blocks too, is not in it); no group limits the process.
TEST_F(FrameBlocks, KeptBlocksTakeAtMostHalfTheRoomTheProcessHasLeft) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("tsy-frame-blocks-" + std::to_string(::getpid()));
    // The room the host says it has, read by the allocator once its last reading is old.
    const auto say_room = [&](std::int64_t mib) {
        tsy::testing::replace_file(root / "meminfo", "MemAvailable: " + std::to_string(mib * 1024) + " kB\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    };
    struct Case {
        const char* what;
        std::int64_t room_mib;        // the room left beside four 8 MiB pictures held at once
        std::int64_t kept_mib;        // kept once they are freed
        std::int64_t shrunk_to_mib;   // the room the host then says it has left (0: unchanged)
        std::int64_t kept_after_mib;  // the most kept once a 4 MiB picture was made after that
    };
    const Case cases[] = {
        {"room to spare keeps every block", 4064, 32, 0, 24},
        {"room for a few keeps those that leave half of it", 48, 24, 0, 24},
        {"no room beyond what the run holds keeps one once the others went back", 8, 8, 0, 8},
        {"a room that shrinks gives kept blocks back at the next new picture", 4064, 32, 40, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const tsy::test_memory_group::FakeGroupLimits fake(root, std::nullopt, std::nullopt, (c.room_mib + 32) * 1024);
        const frame_blocks::Scope run;
        {
            std::vector<cv::Mat> four;
            for (int i = 0; i < 4; ++i) four.push_back(picture(8 * MiB));
            say_room(c.room_mib);
        }
        EXPECT_EQ(frame_blocks::counts().kept_bytes, c.kept_mib * MiB);
        if (c.shrunk_to_mib > 0) say_room(c.shrunk_to_mib);
        const cv::Mat other = picture(4 * MiB);
        EXPECT_LE(frame_blocks::counts().kept_bytes, c.kept_after_mib * MiB);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
}

// The blocks of a megabyte or more that code other than OpenCV's pictures makes (the
// buffers of a file read or written, a codec's lines, a string of a frame's bytes): in a
// process that gives its large blocks back, a run finds a freed one again with its pages
// in, and gives the pages back when the room is short. Counted in
// page faults of the thread that fills the block again.
TEST_F(FrameBlocks, ALargeBlockOfOtherCodeIsFoundAgainWithinARunAndGoesBackWhenRoomIsShort) {
    namespace fs = std::filesystem;
    memory_budget::give_large_blocks_back();
    const fs::path root = fs::temp_directory_path() / ("tsy-frame-blocks-heaps-" + std::to_string(::getpid()));
    // Through a pointer the compiler cannot see through, so that no block is left out.
    void* (*volatile take)(std::size_t) = std::malloc;
    void (*volatile give)(void*) = std::free;
    constexpr std::size_t BYTES = 16 * MiB;
    const long pages = static_cast<long>(BYTES) / ::sysconf(_SC_PAGESIZE);
    // A block of the heap has others after it, as in a run: freed, it is not the heap's top,
    // which goes back as it grows. Of two blocks the lower is filled and freed.
    std::vector<void*> after_blocks;
    const auto faults_filling = [&] {
        void* block = take(BYTES);
        void* beside = take(BYTES);
        if (beside < block) std::swap(block, beside);
        // Written, as a run writes what it holds: the room's reading tells kept pages from
        // held ones by what is resident.
        std::memset(beside, 5, BYTES);
        after_blocks.push_back(beside);
        rusage before{}, after{};
        ::getrusage(RUSAGE_THREAD, &before);
        std::memset(block, 5, BYTES);
        ::getrusage(RUSAGE_THREAD, &after);
        give(block);
        return after.ru_minflt - before.ru_minflt;
    };
    struct Case {
        const char* what;
        std::int64_t room_mib;  // the room the host says it has left as the block is freed
        bool found_again;
    };
    const Case cases[] = {
        {"room to spare", 4064, true},
        {"less room than twice the block", 24, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const tsy::test_memory_group::FakeGroupLimits fake(root, std::nullopt, std::nullopt, (c.room_mib + 32) * 1024);
        const frame_blocks::Scope run(frame_blocks::Heaps::kept);
        cv::Mat held = picture(2 * MiB);
        tsy::testing::replace_file(root / "meminfo", "MemAvailable: " + std::to_string(c.room_mib * 1024) + " kB\n");
        // The room is read again as a large picture goes, once its last reading is old.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        // The reading's own small blocks, made once already, are found in the heaps' small
        // bins rather than cut from the large block freed.
        memory_budget::usable_bytes();
        faults_filling();
        held.release();
        const long faults = faults_filling();
        if (c.found_again) {
            // Frame after frame: a block freed is found again by the next, but now and then
            // when the heaps cut a small block from it.
            long later = faults;
            for (int i = 0; i < 6; ++i) later += faults_filling();
            EXPECT_LT(later, pages * 2);
        } else {
            EXPECT_GT(faults, pages * 7 / 8);
        }
    }
    for (void* block : after_blocks) give(block);
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace
