// The frames of a layer's Soft matte.
#include "backend/base/mattes/soft_matte.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/json.h"
#include "backend/base/jobs/process_owner.h"
#include "backend/base/tests/link_swaps.h"
#include "backend/base/tests/support.h"

namespace soft_matte_test {

namespace fs = std::filesystem;
namespace sm = tsy::soft_matte;
using tsy::testing::TempDir;
using tsy::testing::write_file;

TEST(SoftMatte, FramesAreTheAlphaFilesByNumber) {
    TempDir tmp;
    const sm::SoftSource soft{.review_dir = tmp / "review", .frames_dir = tmp / "review" / ".review_fix"};
    EXPECT_TRUE(sm::frames(soft).empty());  // no folder yet
    for (const char* name : {"r.001001.png", "r.1002.exr", "r.1003.tif", "r.1004.jpg", "notes.txt", "r.1001.tiff"})
        write_file(soft.frames_dir / name, "x");
    fs::create_directories(soft.frames_dir / "r.1005.png");
    const auto frames = sm::frames(soft);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames.at(1001), std::make_pair(std::string("r.001001.png"), soft.frames_dir / "r.001001.png"));
    EXPECT_EQ(frames.at(1002).second, soft.frames_dir / "r.1002.exr");
    EXPECT_EQ(frames.at(1003).second, soft.frames_dir / "r.1003.tif");
}

// Runs on two hosts with equal pids read one layer's Soft at once: each gets a copy of its
// own, and neither take sweeps the other host's copy. Copies a process known ended on this
// kernel left (named by its record, or by its pid in the earlier form) are swept.
TEST(SoftSnapshot, CopiesOfRunsOnTwoHostsWithEqualPidsNeverMeet) {
    if (const std::string why = tsy::testing::HostProcess::unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempDir tmp;
    const fs::path clip = tmp.path();
    write_file(clip / "review/layer_1/.review_fix/layer_1.1001.png", "soft");
    const fs::path reads = clip / ".tessaly/review_reads";
    tsy::process_owner::Owner ended = tsy::process_owner::Owner::of_this_process();
    ended.pid_start += 1;  // this kernel, no such process
    write_file(reads / "ended-layer_1/layer_1.1001.png", "left by a run that ended");
    write_file(tsy::process_owner::record_beside(reads / "ended-layer_1"), tsy::json::dumps(ended.to_json()));
    write_file(reads / "999999-0-layer_1/layer_1.1001.png", "left by an earlier build");
    const auto host = [&](const std::string& me, const std::string& other) {
        return [&clip, &reads, me, other] {
            const auto snapshot = sm::SoftSnapshot::take(clip, 1);
            if (!snapshot || sm::frames(snapshot->source()).size() != 1) return 2;
            // Put in place whole: the other host reads it as soon as the name stands.
            tsy::atomic_io::write_text(clip / (me + ".copy"), snapshot->source().frames_dir.filename().string());
            while (!fs::exists(clip / (other + ".copy"))) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // The other host's copy stands while it reads, whatever this host's take swept.
            const std::string theirs = tsy::testing::read_file(clip / (other + ".copy"));
            const bool kept = fs::exists(reads / theirs / "layer_1.1001.png");
            write_file(clip / (me + ".done"), "");
            while (!fs::exists(clip / (other + ".done"))) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return kept ? 0 : 3;
        };
    };
    tsy::testing::HostProcess a("hosta", host("a", "b"));
    tsy::testing::HostProcess b("hostb", host("b", "a"));
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
    EXPECT_NE(tsy::testing::read_file(clip / "a.copy"), tsy::testing::read_file(clip / "b.copy"));
    // The copy of a process that ended on this kernel is judged here only.
    EXPECT_TRUE(fs::exists(reads / "ended-layer_1"));
    EXPECT_TRUE(sm::SoftSnapshot::take(clip, 1));
    EXPECT_FALSE(fs::exists(reads / "ended-layer_1"));
    EXPECT_FALSE(fs::exists(reads / "999999-0-layer_1"));
    EXPECT_TRUE(fs::is_empty(reads));  // each copy went with its run
}


// A reader's copy of a layer's Soft is its own, gone with it and made again after a cut:
// taking one flushes no more for a long clip than for a short one, where flushing its
// folder after each frame's link grew with the clip. The take's own flushes are counted:
// the keeper of the copy's record writes its next beat on a thread of its own, landing
// inside the take or after it as the machine's load has it.
TEST(SoftSnapshot, TakingACopyFlushesAsMuchForALongClipAsForAShortOne) {
    std::map<int, unsigned long long> flushes;
    for (const int frames : {4, 32}) {
        TempDir tmp;
        const fs::path clip = tmp.path();
        for (int n = 1001; n < 1001 + frames; ++n)
            write_file(clip / ("review/layer_1/.review_fix/layer_1." + std::to_string(n) + ".png"), "soft");
        std::atomic<unsigned long long> taken{0};
        tsy::durable::detail::set_trace([&taken, take = std::this_thread::get_id()](tsy::durable::detail::Flush, int) {
            if (std::this_thread::get_id() == take) ++taken;
        });
        const auto snapshot = sm::SoftSnapshot::take(clip, 1);
        tsy::durable::detail::set_trace({});
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(sm::frames(snapshot->source()).size(), static_cast<std::size_t>(frames));
        flushes[frames] = taken.load();
    }
    EXPECT_GT(flushes[4], 0u) << "the take flushed nothing on its own thread";
    EXPECT_EQ(flushes[32], flushes[4]) << flushes[4] << " flushes for 4 frames, " << flushes[32] << " for 32";
}

}  // namespace soft_matte_test

namespace soft_matte_test {

// A colleague swaps a layer's review folder between the real one and a link to a folder of
// outside mattes of the same names, before the take and in a tight loop while takes run:
// a take refuses the link (naming the folder) or copies the layer's own mattes, never the
// outside ones, and no outside file becomes a hard link inside the project.
TEST(SoftSnapshot, ASwappedReviewFolderIsRefusedOrCopiedAsItWasNeverFromOutside) {
    struct Case {
        const char* name;
        bool loop;  // swapped back and forth while the takes run, else once before them
    };
    for (const Case c : {Case{"swapped before the take", false}, Case{"swapped in a tight loop", true}}) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path clip = tmp / "clip", outside = tmp / "outside";
        const fs::path review = clip / "review/layer_1/.review_fix", aside = clip / "review/layer_1/.aside";
        for (int i = 1001; i <= 1006; ++i) {
            const std::string name = "layer_1." + std::to_string(i) + ".png";
            write_file(review / name, "ours");
            write_file(outside / name, "theirs");
        }
        std::atomic<bool> done{false};
        std::thread colleague;
        if (!c.loop) {
            fs::rename(review, aside);
            fs::create_directory_symlink(outside, review);
        } else {
            colleague = std::thread([&] {
                while (!done) {
                    std::error_code ec;
                    fs::rename(review, aside, ec);
                    fs::create_directory_symlink(outside, review, ec);
                    std::this_thread::yield();
                    fs::remove(review, ec);
                    fs::rename(aside, review, ec);
                    std::this_thread::yield();
                }
            });
        }
        int refused = 0, copied = 0;
        for (int round = 0; round < (c.loop ? 200 : 1); ++round) {
            try {
                const auto snapshot = sm::SoftSnapshot::take(clip, 1);
                if (!snapshot) continue;
                for (const auto& [number, entry] : sm::frames(snapshot->source()))
                    ASSERT_EQ(tsy::testing::read_file(entry.second), "ours") << entry.first;
                ++copied;
            } catch (const std::exception& e) {
                ++refused;
                EXPECT_NE(std::string(e.what()).find("review/layer_1/.review_fix"), std::string::npos) << e.what();
            }
        }
        done = true;
        if (colleague.joinable()) colleague.join();
        if (!c.loop) {
            EXPECT_EQ(refused, 1);
        }
        for (const auto& entry : fs::directory_iterator(outside)) {
            EXPECT_EQ(tsy::testing::read_file(entry.path()), "theirs");
            EXPECT_EQ(fs::hard_link_count(entry.path()), 1u) << entry.path();
        }
        SCOPED_TRACE(std::to_string(copied) + " copied, " + std::to_string(refused) + " refused");
    }
}

}  // namespace soft_matte_test

namespace soft_matte_test {

// While a reader holds its copy of a layer's Soft, a colleague moves the clip's reads folder
// aside and links its name to another shot's, which holds a copy of the same name and one a
// reader that ended left: when the copy goes, it goes from the reads folder it was made in,
// and the other shot keeps both of its copies.
TEST(SoftSnapshot, ACopyGoesFromTheReadsFolderItWasMadeInNeverFromOneSwappedIn) {
    TempDir tmp;
    const fs::path clip = tmp / "shot", other = tmp / "other shot/.tessaly/review_reads";
    write_file(clip / "review/layer_1/.review_fix/layer_1.1001.png", "soft");
    const fs::path reads = clip / ".tessaly/review_reads";
    std::string name;
    fs::path aside;
    {
        const auto snapshot = sm::SoftSnapshot::take(clip, 1);
        ASSERT_TRUE(snapshot);
        name = snapshot->source().frames_dir.filename().string();
        write_file(other / name / "layer_1.1001.png", "the other shot's");
        write_file(other / "999999-0-layer_1/layer_1.1001.png", "the other shot's, of a reader that ended");
        aside = tsy::testing::swap_for_link(reads, other);
    }
    EXPECT_EQ(tsy::testing::read_file(other / name / "layer_1.1001.png"), "the other shot's");
    EXPECT_TRUE(fs::exists(other / "999999-0-layer_1/layer_1.1001.png"));
    EXPECT_FALSE(fs::exists(aside / name)) << "the copy went from the folder it was made in";
}

}  // namespace soft_matte_test
