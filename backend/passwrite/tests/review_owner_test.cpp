// A layer's matte review changes only by its own publish and removal: a regenerate's
// rollback around it, a publish cut off at each of its steps, a removal after such a publish,
// a leftover stage and a reader of the review frame by frame all leave the review as the
// user left it, compared byte for byte.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "backend/base/mattes/matte_transaction.h"
#include "backend/base/mattes/soft_matte.h"
#include "backend/passwrite/passwrite.h"
#include "backend/passwrite/tests/support.h"
#include "backend/shotmemo/matte_review_publish.h"

namespace review_owner_test {

namespace fs = std::filesystem;
namespace mt = tsy::matte_transaction;
namespace pw = tsy::passwrite;
namespace pub = tsy::matte_review::publish;
using namespace tsy::passwrite_testing;
using tsy::testing::read_file;
using Tree = std::map<std::string, std::string>;

constexpr int kReviewFrames = 12;
const tsy::deletion::Jobs kNoJobs{};

Tree tree_of(const fs::path& dir) {
    Tree out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) out[it->path().lexically_relative(dir).generic_string()] = read_file(it->path());
    return out;
}

// `count` frames 1001... of one review ("alpha_001001.png", ...), each naming the review.
fs::path review_frames(const fs::path& folder, const std::string& which, int count = kReviewFrames) {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "alpha_%06d.png", 1001 + i);
        write_file(folder / name, which + " frame " + std::to_string(1001 + i));
    }
    return folder;
}

// A clip whose layer 1 has its Soft mattes and an approved review of 12 frames.
struct Clip {
    TempDir tmp;
    fs::path root = tmp / "Shot_010";
    Clip() {
        fs::create_directories(root);
        write_frames(root / "alpha/Soft/layer_1", kReviewFrames);
        pub::publish_review(root, 1, review_frames(tmp / "approved", "approved"));
    }
    fs::path review() const { return root / "review/layer_1"; }
    fs::path fix() const { return review() / ".review_fix"; }
    std::optional<pw::OutputRow> listed() const { return pw::_review_fix_output(root, 1, nullptr); }
};

// A MEMatte regenerate of frames [2, 5] (1003-1006) snapshots the layer's matte and its
// review; while it runs the user changes the review, then the run is settled by its own
// rollback or, having died, by the next recovery. The run's own frames go back; the review
// stays as the user left it, and the user's files in the review folder stay.
TEST(ReviewOwner, ARollbackPutsBackOnlyWhatItsRunWrote) {
    struct Case {
        const char* name;
        std::function<void(Clip&)> user;  // none: the user leaves the review alone
        bool replaces_review;              // a publish or removal of the review's owner
    };
    const Case cases[] = {
        {"the user does nothing", {}, false},
        {"the user publishes a new review",
         [](Clip& c) { pub::publish_review(c.root, 1, review_frames(c.tmp / "new", "new")); }, true},
        {"the user deletes the review", [](Clip& c) { EXPECT_TRUE(pw::delete_review_output(c.root, 1, {}, kNoJobs)); },
         true},
        {"the user adds files of the range to the review folder",
         [](Clip& c) {
             write_file(c.review() / "soft_export/layer_1.1004.exr", "the user's export");
             write_file(c.review() / "notes/shot010.1005.jpg", "the user's note");
         },
         false},
    };
    for (const bool died : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (died ? ", the run dies" : ", the run is cancelled"));
            Clip clip;
            const Tree matte_before = tree_of(clip.root / "alpha/Soft/layer_1");
            Tree review_expected = tree_of(clip.review());
            {
                mt::MatteRegenerateTransaction tx(clip.root, {"alpha/Soft/layer_1", "review/layer_1"}, "job",
                                                  {.frames = mt::FrameRange{2, 5}, .start_frame = 1001});
                tx.begin();
                for (int n = 1003; n <= 1006; ++n)
                    write_file(clip.root / "alpha/Soft/layer_1" / ("layer_1." + std::to_string(n) + ".png"), "run");
                // A MEMatte run rewrites the review's frames of its range in place.
                write_file(clip.fix() / "alpha_001004.png", "the run's review frame");
                if (c.user) c.user(clip);
                // The owner's review as it left it; else the review as it was, the run's
                // frame put back, with whatever the user added beside it.
                const Tree now = tree_of(clip.review());
                if (c.replaces_review) {
                    review_expected = now;
                } else {
                    for (const auto& [rel, content] : now)
                        if (!rel.starts_with(".review_fix/")) review_expected[rel] = content;
                }
                if (!died) tx.rollback();
            }
            if (died) {
                EXPECT_EQ(mt::recover_stale_transactions(clip.root).rolled_back.size(), 1u);
            }
            EXPECT_EQ(tree_of(clip.root / "alpha/Soft/layer_1"), matte_before) << "the run's own frames go back";
            EXPECT_EQ(tree_of(clip.review()), review_expected);
            EXPECT_TRUE(fs::is_empty(clip.root / ".tessaly/matte_transactions"));
        }
    }
}

// A publish killed at each of its steps leaves the approved review, whole, once the next
// scan has settled it: no stage folder stays, the listing shows the approved review, and a
// removal after it takes every folder of the review, so nothing comes back.
TEST(ReviewOwner, APublishCutOffAtAnyStepSettlesToOneWholeReview) {
    Clip clip;
    const fs::path& root = clip.root;
    const auto review = [&] { return clip.review(); };
    const auto fix = [&] { return clip.fix(); };
    const auto listed = [&] { return clip.listed(); };
    const fs::path& tmp = clip.tmp.path();
    struct Case {
        const char* step;
        std::size_t frames;
        const char* whole;  // which review stands once the scan has settled it
    };
    const Case cases[] = {
        {"staging", 3, "approved"},
        {"staged", kReviewFrames, "approved"},
        {"swapping", kReviewFrames, "approved"},
        {"swapped", kReviewFrames, "new"},
    };
    const fs::path replacement = review_frames(tmp / "new", "new");
    const Tree approved = tree_of(fix()), renewed = tree_of(replacement);
    for (const Case& c : cases) {
        for (const bool remove_first : {false, true}) {
            SCOPED_TRACE(std::string(c.step) + (remove_first ? ", then the review is deleted" : ""));
            fs::remove_all(review());
            pub::publish_review(root, 1, tmp / "approved");
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                pub::publish_review(root, 1, replacement, {.at_step = [&](std::string_view step, std::size_t n) {
                                        if (step == c.step && n == c.frames) ::raise(SIGKILL);
                                    }});
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the publish ran past " << c.step;
            if (remove_first) {
                EXPECT_TRUE(pw::delete_review_output(root, 1, {}, kNoJobs));
                for (const auto& e : fs::directory_iterator(review()))
                    ADD_FAILURE() << "left in the review folder: " << e.path().filename();
                pub::recover_clip_reviews(root);
                EXPECT_FALSE(fs::exists(fix())) << "a deleted review came back";
                EXPECT_FALSE(listed());
                continue;
            }
            pub::recover_clip_reviews(root);
            EXPECT_EQ(tree_of(fix()), std::string(c.whole) == "new" ? renewed : approved);
            std::vector<std::string> left;
            for (const auto& e : fs::directory_iterator(review())) left.push_back(e.path().filename().string());
            EXPECT_EQ(left, std::vector<std::string>{".review_fix"});
            const auto row = listed();
            ASSERT_TRUE(row);
            EXPECT_EQ(row->frame_count, kReviewFrames);
        }
    }
}

// A reader's snapshot holds the review it was taken of, frame for frame, whatever is
// published after; it goes when the reader is done.
TEST(ReviewOwner, ASnapshotReadsOneReviewWhileANewOneIsPublished) {
    Clip clip;
    const fs::path& root = clip.root;
    const auto review = [&] { return clip.review(); };
    const auto fix = [&] { return clip.fix(); };
    const fs::path& tmp = clip.tmp.path();
    const Tree approved = tree_of(fix());
    fs::path copy;
    {
        auto snapshot = tsy::soft_matte::SoftSnapshot::take(root, 1);
        ASSERT_TRUE(snapshot);
        copy = snapshot->source().frames_dir;
        pub::publish_review(root, 1, review_frames(tmp / "new", "new"));
        EXPECT_EQ(tree_of(copy), approved);
        EXPECT_EQ(snapshot->source().review_dir, review());
        EXPECT_EQ(tsy::soft_matte::frame_count(snapshot->source()), kReviewFrames);
        EXPECT_NE(tree_of(fix()), approved);
    }
    EXPECT_FALSE(fs::exists(copy));
    fs::remove_all(review());
    EXPECT_FALSE(tsy::soft_matte::SoftSnapshot::take(root, 1));
}

}  // namespace review_owner_test
