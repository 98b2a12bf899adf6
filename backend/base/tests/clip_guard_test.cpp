#include "backend/base/clip/clip_guard.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/frame_io.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/safe_rename.h"
#include "backend/base/mattes/void_mask_utils.h"
#include "backend/base/jobs/process_owner.h"
#include "backend/base/tests/link_swaps.h"
#include "backend/base/tests/support.h"

namespace clip_guard_test {

namespace fs = std::filesystem;
namespace guard = tsy::clip_guard;
using tsy::testing::TempDir;
using tsy::testing::write_file;

// A clip root with a sentinel folder beside it (outside the clip) and links planted at
// the given places below the root.
struct World {
    TempDir tmp;
    fs::path root = tmp / "clip";
    fs::path outside = tmp / "elsewhere";
    World() {
        fs::create_directories(root);
        fs::create_directories(outside);
        write_file(outside / "sentinel.txt", "keep me");
    }
};

TEST(ClipGuard, RefusesEveryLinkOnTheWayAndMakesNothingThrough) {
    struct Case {
        std::string link;    // clip-relative place of the planted link ("" for none)
        std::string target;  // "out", "in" (another folder of the clip), "dangling"
        std::string folder;  // the folder a writer asks for
        bool refused;
        std::string named;   // text the refusal holds
    };
    const Case cases[] = {
        {"", "", "alpha/Soft/layer_1", false, ""},
        {"", "", ".", false, ""},
        {"alpha/Soft", "out", "alpha/Soft/layer_1", true, "'alpha/Soft' is a link"},
        {"alpha/Soft/layer_1", "out", "alpha/Soft/layer_1", true, "'alpha/Soft/layer_1' is a link"},
        {"alpha/Soft/layer_1", "in", "alpha/Soft/layer_1", true, "'alpha/Soft/layer_1' is a link"},
        {".tessaly", "out", ".tessaly/trash", true, "'.tessaly' is a link"},
        {"cleanup/edge_extend/layer_1/v001", "dangling", "cleanup/edge_extend/layer_1/v001", true,
         "that leads nowhere"},
        {"source/plate_1", "out", "source/plate_1/frames", true, "'source/plate_1' is a link"},
        // A link beside the folder is none of its business.
        {"alpha/Pre_Soft", "out", "alpha/Soft/layer_1", false, ""},
        {"", "", "../elsewhere", true, "does not lie below it"},
        {"", "", "alpha/../../elsewhere", true, "does not lie below it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link + " -> " + c.folder);
        World w;
        if (!c.link.empty()) {
            fs::create_directories((w.root / c.link).parent_path());
            fs::path target = c.target == "out" ? w.outside
                              : c.target == "in" ? (fs::create_directories(w.root / "other"), w.root / "other")
                                                 : w.tmp / "gone";
            fs::create_directory_symlink(target, w.root / c.link);
        }
        for (int make = 0; make < 2; ++make) {
            try {
                const fs::path got = make ? guard::make_folder(w.root, c.folder, "test job")
                                          : guard::checked(w.root, w.root / c.folder, "test job");
                EXPECT_FALSE(c.refused) << "accepted " << got;
                EXPECT_EQ(got, c.folder == "." ? w.root : w.root / c.folder);
                if (make) {
                    EXPECT_TRUE(fs::is_directory(got));
                }
            } catch (const tsy::ValueError& e) {
                EXPECT_TRUE(c.refused) << e.what();
                const std::string text = e.what();
                EXPECT_TRUE(text.starts_with("test job: ")) << text;
                EXPECT_NE(text.find("leads out of the clip root"), std::string::npos) << text;
                EXPECT_NE(text.find(c.named), std::string::npos) << text;
                EXPECT_NE(text.find("clip root " + w.root.string()), std::string::npos) << text;
            }
            EXPECT_EQ(guard::stays_inside(w.root, c.folder), !c.refused);
        }
        // Nothing was made outside and the sentinel is as it was.
        EXPECT_EQ(tsy::testing::names_in(w.outside), std::vector<std::string>{"sentinel.txt"});
        EXPECT_EQ(tsy::testing::read_file(w.outside / "sentinel.txt"), "keep me");
        EXPECT_FALSE(fs::exists(w.tmp / "gone"));
    }
}

TEST(ClipGuard, AClipRootReachedThroughALinkIsTheUsersChoice) {
    World w;
    fs::create_directory_symlink(w.root, w.tmp / "chosen");
    EXPECT_EQ(guard::make_folder(w.tmp / "chosen", "alpha/Hard", "t"), w.tmp / "chosen" / "alpha/Hard");
    // A folder spelled through the root's resolved form is the same place.
    EXPECT_NO_THROW(guard::checked(w.tmp / "chosen", w.root / "alpha/Hard", "t"));
    EXPECT_TRUE(fs::is_directory(w.root / "alpha/Hard"));
}

TEST(ClipGuard, AFileIsJudgedByItsFolder) {
    World w;
    fs::create_directories(w.root / "alpha");
    fs::create_directory_symlink(w.outside, w.root / "alpha/Soft");
    write_file(w.root / "plain.json", "{}");
    fs::create_symlink(w.outside / "sentinel.txt", w.root / "linked.json");
    EXPECT_THROW(guard::checked_file(w.root, "alpha/Soft/layer_1.json", "t"), tsy::ValueError);
    EXPECT_EQ(guard::checked_file(w.root, w.root / "plain.json", "t"), w.root / "plain.json");
    // The file's own name is replaced by a rename, never followed: its folder decides.
    EXPECT_EQ(guard::checked_file(w.root, "linked.json", "t"), w.root / "linked.json");
    EXPECT_THROW(guard::checked_file(w.root, ".", "t"), tsy::ValueError);
}

TEST(ClipGuard, AFileWhereAFolderBelongsIsNoFolder) {
    World w;
    write_file(w.root / "alpha", "x");
    EXPECT_THROW(guard::make_folder(w.root, "alpha/Soft", "t"), fs::filesystem_error);
}

// What stands at a name: a regular file (with its inode), a link, or nothing.
std::string kind_at(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return "none";
    if (S_ISLNK(st.st_mode)) return "link";
    return S_ISREG(st.st_mode) ? "file" : "other";
}

// Plants `how` ("symbolic", "hard", "dangling") at `at`, pointing at `target` outside.
void plant(const std::string& how, const fs::path& target, const fs::path& at) {
    fs::create_directories(at.parent_path());
    if (how == "hard") fs::create_hard_link(target, at);
    else fs::create_symlink(how == "dangling" ? target.parent_path() / "made_outside" : target, at);
}

// A file written in a held folder replaces whatever link stands at its name, or at any
// name the writer may pick for its temporary file, and never writes through one.
TEST(HeldFolder, AWriteReplacesALinkAtTheNameNeverWritingThroughIt) {
    const std::string hows[] = {"symbolic", "hard", "dangling"};
    for (const std::string& how : hows) {
        for (const bool image : {false, true}) {
            SCOPED_TRACE(how + (image ? " link, image write" : " link, bytes"));
            World w;
            const fs::path target = w.root / "alpha/Hard/_raw/obj_1.1002.png";
            plant(how, w.outside / "sentinel.txt", target);
            // The temporary names the next writes would pick, taken by links too.
            const unsigned long next = tsy::atomic_io::detail::next_counter() + 1;
            for (unsigned long n = 0; n < 4; ++n)
                plant(how, w.outside / "sentinel.txt", tsy::atomic_io::detail::temp_name(target, next + n));
            const tsy::held_folder::HeldFolder held =
                guard::hold(w.root, "alpha/Hard/_raw", "test job", /*make=*/false);
            if (image) {
                ASSERT_TRUE(tsy::held_folder::imwrite_in(held, "obj_1.1002.png", cv::Mat(4, 4, CV_8U, cv::Scalar(255))));
                EXPECT_EQ(cv::imread(target.string(), cv::IMREAD_GRAYSCALE).at<uchar>(0, 0), 255);
            } else {
                held.write_bytes("obj_1.1002.png", "the job's own");
                EXPECT_EQ(tsy::testing::read_file(target), "the job's own");
            }
            EXPECT_EQ(kind_at(target), "file");
            EXPECT_EQ(tsy::testing::read_file(w.outside / "sentinel.txt"), "keep me");
            EXPECT_EQ(fs::hard_link_count(w.outside / "sentinel.txt"), how == "hard" ? 5u : 1u);
            EXPECT_FALSE(fs::exists(w.outside / "made_outside"));
        }
    }
}

// The held folder is the one that was checked: moved aside and its name linked elsewhere
// after the hold, the writes still land in it; a link put on the way before the hold is
// refused naming it.
TEST(HeldFolder, AFolderSwappedAfterTheHoldStillTakesTheWrites) {
    World w;
    fs::create_directories(w.root / "alpha/Soft/layer_1");
    const tsy::held_folder::HeldFolder held = guard::hold(w.root, "alpha/Soft/layer_1", "test job", false);
    fs::rename(w.root / "alpha/Soft/layer_1", w.root / "alpha/Soft/moved");
    fs::create_directory_symlink(w.outside, w.root / "alpha/Soft/layer_1");
    held.write_bytes("layer_1.1001.png", "matte");
    EXPECT_EQ(tsy::testing::read_file(w.root / "alpha/Soft/moved/layer_1.1001.png"), "matte");
    EXPECT_EQ(tsy::testing::names_in(w.outside), std::vector<std::string>{"sentinel.txt"});
    try {
        guard::hold(w.root, "alpha/Soft/layer_1", "test job", true);
        ADD_FAILURE() << "a link on the way was held";
    } catch (const tsy::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("'alpha/Soft/layer_1' is a link"), std::string::npos) << e.what();
    }
    // Made one name at a time, through no link.
    EXPECT_EQ(guard::hold(w.root, "review/layer_1/.review_fix", "t", true).path(), w.root / "review/layer_1/.review_fix");
    EXPECT_TRUE(fs::is_directory(w.root / "review/layer_1/.review_fix"));
    EXPECT_THROW(guard::hold(w.root, "review/layer_2", "t", false), fs::filesystem_error);
}

// A folder a job makes, moved aside the moment it appears and its name linked to a folder
// outside, beside a loaded machine (the job's thread then waits for a core between making
// the folder and holding it): the job's writes go into the folder it made, or the link is
// refused; nothing is written through it.
TEST(HeldFolder, AFolderSwappedForALinkAsItIsMadeTakesNoWriteElsewhereBesideALoadedMachine) {
    World w;
    const tsy::testing::BusyLoad load;
    const auto before = tsy::testing::tree_of(w.outside);
    int swapped = 0, refused = 0;
    for (int i = 0; i < 200; ++i) {
        const fs::path made = w.root / "alpha/Hard" / ("layer_" + std::to_string(i));
        tsy::testing::SwapAsItAppears swapper(made, w.outside);
        try {
            const tsy::held_folder::HeldFolder held = tsy::held_folder::HeldFolder::make(made);
            held.write_bytes("layer.1001.png", "the job's mask");
            EXPECT_EQ(held.path(), made);
        } catch (const fs::filesystem_error&) {
            ++refused;
        }
        if (swapper.swapped()) ++swapped;
        ASSERT_EQ(tsy::testing::tree_of(w.outside), before) << "a write went through the link at " << made;
    }
    std::cout << "[          ] " << swapped << " folders swapped as they were made, " << refused
              << " refused, beside " << load.size() << " busy processes\n";
    EXPECT_GT(swapped, 0) << "no folder was swapped as it was made";
}

// While a job pins the folder it checked, its writers by path keep writing into that
// folder when it is moved aside and its name linked to another project's folder: the
// other folder gets nothing, and a read-back by path is refused. A pinned folder removed
// meanwhile is refused, not written.
TEST(HeldFolder, WritersByPathWriteIntoThePinnedFolderAfterASwap) {
    struct Case {
        std::string name;
        std::function<bool(const fs::path& folder)> write;  // by path, into `folder`
        std::string written;                                // the file it makes, below the folder
    };
    const Case cases[] = {
        {"an image", [](const fs::path& f) {
             return tsy::atomic_io::atomic_imwrite((f / "layer_1.1002.png").string(), cv::Mat(2, 2, CV_8U, cv::Scalar(9)));
         }, "layer_1.1002.png"},
        {"bytes", [](const fs::path& f) { tsy::atomic_io::write_bytes(f / "layer_1.1003.png", "x"); return true; },
         "layer_1.1003.png"},
        {"a record in a sub-folder", [](const fs::path& f) {
             tsy::atomic_io::write_text(f / ".tessaly/artifact_identity.json", "{}");
             return true;
         }, ".tessaly/artifact_identity.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        const fs::path folder = w.root / "alpha/Soft/layer_1";
        fs::create_directories(folder / ".tessaly");
        fs::create_directories(w.outside / ".tessaly");
        {
            const tsy::held_folder::Pin pin(guard::hold(w.root, folder, "test job", false));
            EXPECT_NO_THROW(tsy::held_folder::check_in_place(folder));
            fs::rename(folder, w.root / "alpha/Soft/aside");
            fs::create_directory_symlink(w.outside, folder);
            // Read back by path, the folder is no longer the one written: refused naming it.
            EXPECT_THROW(tsy::held_folder::check_in_place(folder), fs::filesystem_error);
            EXPECT_THROW(tsy::held_folder::check_in_place(folder / ".tessaly"), fs::filesystem_error);
            EXPECT_TRUE(c.write(folder));
            EXPECT_TRUE(fs::is_regular_file(w.root / "alpha/Soft/aside" / c.written));
            EXPECT_FALSE(fs::exists(w.outside / c.written));
            // Removed while pinned: refused, and still nothing outside.
            fs::remove_all(w.root / "alpha/Soft/aside");
            EXPECT_ANY_THROW(tsy::atomic_io::write_bytes(folder / "layer_1.1004.png", "x"));
            EXPECT_FALSE(tsy::atomic_io::atomic_imwrite((folder / "layer_1.1004.png").string(), cv::Mat(2, 2, CV_8U)));
            EXPECT_FALSE(fs::exists(w.outside / "layer_1.1004.png"));
        }
        // Once the pin is gone, a path is a path again.
        EXPECT_NO_THROW(tsy::held_folder::check_in_place(folder));
        tsy::atomic_io::write_bytes(folder / "after.txt", "x");
        EXPECT_TRUE(fs::exists(w.outside / "after.txt"));
    }
}

// A run's folders are checked all together before any is made: a link at any of them is
// refused with nothing made. Accepted, each is held for as long as the pins live (made
// when missing, or left out without `make`), so a swap afterwards sends no write elsewhere.
TEST(ClipGuard, PinnedFoldersAreCheckedTogetherThenHeldForTheRun) {
    struct Case {
        std::string linked;  // which of the two folders is a link out ("" for none)
        bool make;
        std::vector<std::string> held;  // what a write by path reaches after a swap of each
    };
    const Case cases[] = {
        {"", true, {"layer_1", "layer_2"}},
        {"", false, {"layer_1"}},  // layer_2 is missing and left out
        {"alpha/Soft/layer_2", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("link at '" + c.linked + "', make " + std::to_string(c.make));
        World w;
        fs::create_directories(w.root / "alpha/Soft/layer_1");
        if (!c.linked.empty()) fs::create_directory_symlink(w.outside, w.root / c.linked);
        const std::vector<fs::path> folders = {"alpha/Soft/layer_1", "alpha/Soft/layer_2"};
        if (!c.linked.empty()) {
            fs::remove_all(w.root / "alpha/Soft/layer_1");
            EXPECT_THROW(guard::pin_folders(w.root, folders, "test job", c.make), tsy::ValueError);
            EXPECT_FALSE(fs::exists(w.root / "alpha/Soft/layer_1")) << "nothing made before every folder is checked";
            continue;
        }
        const std::vector<tsy::held_folder::Pin> pins = guard::pin_folders(w.root, folders, "test job", c.make);
        EXPECT_EQ(pins.size(), c.held.size());
        for (const std::string& name : c.held) {
            const fs::path folder = w.root / "alpha/Soft" / name;
            fs::rename(folder, w.root / ("aside_" + name));
            fs::create_directory_symlink(w.outside, folder);
            tsy::atomic_io::write_bytes(folder / "matte.png", name);
            EXPECT_EQ(tsy::testing::read_file(w.root / ("aside_" + name) / "matte.png"), name);
            EXPECT_FALSE(fs::exists(w.outside / "matte.png"));
        }
    }
}

// A write by path goes through the nearest pin above it: an inner pin before an outer one,
// never a pin whose path is only a prefix of the name ("ab" does not cover "abc"), the
// outer one again once the inner is gone, and a folder pinned twice stays pinned until
// both pins are gone.
TEST(HeldFolder, AWriteByPathGoesThroughTheNearestPinAboveIt) {
    World w;
    const fs::path a = w.root / "alpha/a", b = a / "b", ab = w.root / "alpha/ab", abc = w.root / "alpha/abc";
    for (const fs::path& f : {b, ab, abc}) fs::create_directories(f);
    const auto swap_out = [&](const fs::path& folder, const std::string& aside) {
        fs::rename(folder, folder.parent_path() / aside);
        fs::create_directory_symlink(w.outside, folder);
    };
    std::optional<tsy::held_folder::Pin> outer(guard::hold(w.root, a, "test job", false));
    std::optional<tsy::held_folder::Pin> inner(guard::hold(w.root, b, "test job", false));
    std::optional<tsy::held_folder::Pin> again(guard::hold(w.root, b, "test job", false));
    const tsy::held_folder::Pin sibling(guard::hold(w.root, ab, "test job", false));
    swap_out(b, "b_aside");
    swap_out(ab, "ab_aside");
    tsy::atomic_io::write_bytes(b / "x.png", "x");
    EXPECT_EQ(tsy::testing::read_file(a / "b_aside/x.png"), "x");
    tsy::atomic_io::write_bytes(ab / "y.png", "y");
    EXPECT_EQ(tsy::testing::read_file(w.root / "alpha/ab_aside/y.png"), "y");
    tsy::atomic_io::write_bytes(abc / "z.png", "z");
    EXPECT_EQ(tsy::testing::read_file(abc / "z.png"), "z");
    inner.reset();
    tsy::atomic_io::write_bytes(b / "x2.png", "x2");
    EXPECT_EQ(tsy::testing::read_file(a / "b_aside/x2.png"), "x2") << "the second pin of the folder still holds it";
    again.reset();
    // Through the outer pin the name "b" is a link now: refused, nothing written outside.
    EXPECT_ANY_THROW(tsy::atomic_io::write_bytes(b / "x3.png", "x3"));
    EXPECT_FALSE(fs::exists(w.outside / "x3.png"));
    outer.reset();
    EXPECT_FALSE(fs::exists(w.outside / "x.png"));
    EXPECT_FALSE(fs::exists(w.outside / "y.png"));
}

// A lock file is opened in place, made when missing, and never followed: a link at its
// name (dangling or not) is refused naming the lock file, and nothing is made outside.
TEST(HeldFolder, ALinkAtALocksNameIsRefusedNamingIt) {
    struct Case {
        std::string planted;  // "", "symbolic", "dangling", "hard", "fifo", "folder"
        bool refused;
        std::string words;
    };
    const Case cases[] = {
        {"", false, ""},
        {"hard", false, ""},  // a hard link is a file of the folder: locking it writes nothing
        {"symbolic", true, "is a link to "},
        {"dangling", true, "is a link to "},
        {"fifo", true, "is a FIFO"},
        {"folder", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("lock at " + (c.planted.empty() ? std::string("nothing") : c.planted));
        World w;
        const fs::path lock = w.root / ".tessaly/project.lock";
        fs::create_directories(lock.parent_path());
        if (c.planted == "fifo") ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
        else if (c.planted == "folder") fs::create_directories(lock);
        else if (!c.planted.empty()) plant(c.planted, w.outside / "sentinel.txt", lock);
        try {
            const int fd = tsy::held_folder::open_lock_file(lock);
            EXPECT_FALSE(c.refused);
            EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
            ::close(fd);
            EXPECT_NE(kind_at(lock), "link");
        } catch (const tsy::ValueError& e) {
            EXPECT_TRUE(c.refused) << e.what();
            EXPECT_NE(std::string(e.what()).find("'" + lock.string() + "'"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("remove"), std::string::npos) << e.what();
        } catch (const fs::filesystem_error& e) {
            EXPECT_TRUE(c.refused && c.planted == "folder") << e.what();
        }
        EXPECT_FALSE(fs::exists(w.outside / "made_outside"));
        EXPECT_EQ(tsy::testing::read_file(w.outside / "sentinel.txt"), "keep me");
    }
}

}  // namespace clip_guard_test

namespace clip_guard_test {

// Every reader of a job's pictures (masks, mattes, reviews, prompt masks) meets the one
// check while the job reads its project: a picture reached through a link that leads out
// of the project, or nowhere, is refused naming it before a byte is read; a link that
// stays inside, a hard link, and any read outside a job's scope read as before. The
// snapshot copy and the move of a file refuse a link as well, never copying one as a link.
TEST(ClipGuard, AJobReadsNoPictureThroughALinkOutOfItsProject) {
    struct Case {
        const char* name;
        std::string link;    // below the clip root
        std::string target;  // "out", "in", "nowhere", "hard" (a hard link inside)
        bool scoped;
        bool refused;
    };
    const Case cases[] = {
        {"a mask linked out", "alpha/Hard/layer_1/layer_1.1003.png", "out", true, true},
        {"a review matte linked out", "review/layer_1/.review_fix/layer_1.1003.png", "out", true, true},
        {"a mask folder linked out", "alpha/Hard/layer_1", "out-folder", true, true},
        {"a mask linked nowhere", "alpha/Hard/layer_1/layer_1.1003.png", "nowhere", true, true},
        {"a mask linked to another file of the project", "alpha/Hard/layer_1/layer_1.1003.png", "in", true, false},
        {"a hard link out", "alpha/Hard/layer_1/layer_1.1003.png", "hard", true, false},
        {"a link read outside any job", "alpha/Hard/layer_1/layer_1.1003.png", "out", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path root = tmp / "clip", outside = tmp / "elsewhere";
        fs::create_directories(outside);
        const cv::Mat white(4, 6, CV_8UC1, cv::Scalar(255));
        ASSERT_TRUE(cv::imwrite((outside / "secret.png").string(), white));
        ASSERT_TRUE(cv::imwrite((outside / "layer_1.1003.png").string(), white));
        fs::create_directories(root / "alpha/Hard");
        ASSERT_TRUE(cv::imwrite((root / "alpha/Hard/other.png").string(), white));
        const fs::path at = root / c.link;
        fs::create_directories(at.parent_path());
        const std::string t = c.target;
        if (t == "out") fs::create_symlink(outside / "secret.png", at);
        if (t == "out-folder") fs::create_directory_symlink(outside, at);
        if (t == "nowhere") fs::create_symlink(tmp / "gone.png", at);
        if (t == "in") fs::create_symlink(root / "alpha/Hard/other.png", at);
        if (t == "hard") fs::create_hard_link(outside / "secret.png", at);
        const fs::path file = t == "out-folder" ? at / "layer_1.1003.png" : at;
        std::optional<guard::ReadScope> scope;
        if (c.scoped) scope.emplace(root);
        std::string refusal;
        try {
            const std::optional<cv::Mat> read = tsy::frame_io::read_cv_image(file.string(), cv::IMREAD_GRAYSCALE);
            if (!read) refusal = "(unread)";
        } catch (const guard::OutsideProject& e) {
            refusal = e.what();
        }
        if (c.refused) {
            EXPECT_NE(refusal.find(file.string()), std::string::npos) << refusal;
            EXPECT_NE(refusal.find("is a link"), std::string::npos) << refusal;
        } else {
            EXPECT_EQ(refusal, "") << refusal;
        }
        if (t == "out" || t == "nowhere") {
            // The snapshot copy and the move of a file never take the link for a file.
            fs::create_directories(root / ".tessaly/reads/snap");
            EXPECT_THROW(tsy::atomic_io::link_or_copy(at, root / ".tessaly/reads/snap/layer_1.1003.png"),
                         fs::filesystem_error);
            EXPECT_THROW(tsy::held_folder::move_file(at, root / ".tessaly/reads/snap/moved.png"), fs::filesystem_error);
            EXPECT_TRUE(fs::is_empty(root / ".tessaly/reads/snap"));
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(at)));
        }
    }
}

}  // namespace clip_guard_test

namespace clip_guard_test {

// A folder a job pins is moved aside and its name linked to another shot's folder holding
// the same names: each removal by path goes from the folder held, and the other shot keeps
// everything it had. Without a pin a link at the name itself is never followed either.
TEST(HeldFolder, ARemovalByPathGoesFromThePinnedFolderNeverFromOneSwappedIn) {
    namespace hf = tsy::held_folder;
    struct Case {
        const char* name;
        std::vector<std::string> files, folders;  // below the pinned folder, in both shots
        std::function<std::error_code(const fs::path& folder)> remove;
        std::vector<std::string> gone;  // what the held folder has no more afterwards
        bool whole;                     // the held folder itself goes (or is emptied)
        const char* text = nullptr;     // what each file holds in both shots (else its own words)
    };
    namespace po = tsy::process_owner;
    const auto done = [](bool removed) { return removed ? std::error_code() : std::make_error_code(std::errc::io_error); };
    const char* owned = R"({"owner":{"session":"s","host":"h","pid":1,"nonce":"n1"},"beat":3})";
    const Case cases[] = {
        {"a file", {"layer_1.1001.png"}, {}, [](const fs::path& f) { return hf::remove_file_at(f / "layer_1.1001.png"); },
         {"layer_1.1001.png"}, false},
        {"a sub-folder with what it holds", {"crop/obj_1.0001.png", "crop/.transport/obj_1.0001.sup"}, {},
         [](const fs::path& f) { return hf::remove_tree(f / "crop"); }, {"crop"}, false},
        {"an empty sub-folder", {}, {"crop"}, [](const fs::path& f) { return hf::remove_empty_folder(f / "crop"); },
         {"crop"}, false},
        {"the pinned folder with what it holds", {"layer_1.1001.png", "crop/obj_1.0001.png"}, {},
         [](const fs::path& f) { return hf::remove_tree(f); }, {"layer_1.1001.png", "crop"}, true},
        {"the pinned folder, empty", {}, {}, [](const fs::path& f) { return hf::remove_empty_folder(f); }, {}, true},
        // A sweep judged a frame view's owner gone by the record beside it.
        {"a settled folder and its record", {"view/layer_1.1001.png", "view.owner.json"}, {},
         [&](const fs::path& f) { return done(po::remove_settled_folder(f / "view", tsy::json::loads(owned))); },
         {"view", "view.owner.json"}, false, owned},
        // A holder lets its record go as it ends (a frame view's, a lease, a lock).
        {"a record its holder lets go", {"view.owner.json"}, {},
         [&](const fs::path& f) {
             po::remove_own_record(f / "view.owner.json", "n1");
             return std::error_code();
         },
         {"view.owner.json"}, false, owned},
        {"a record taken aside", {"lock.owner"}, {},
         [&](const fs::path& f) { return done(po::take_aside(f / "lock.owner", f / ".lock.owner.stale", tsy::json::loads(owned))); },
         {"lock.owner"}, false, owned},
        // Where the file system has no no-replace rename: a link to the new name, then the
        // old name's removal.
        {"a file moved by a link and a removal", {"lock.owner"}, {},
         [](const fs::path& f) {
             tsy::safe_rename::detail::link_then_unlink(f / "lock.owner", f / ".lock.owner.moved");
             return std::error_code();
         },
         {"lock.owner"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        const fs::path folder = w.root / "alpha/Hard/_inflight/run", other = w.tmp / "other shot/alpha/Hard/_inflight/run";
        fs::create_directories(folder);
        fs::create_directories(other);
        for (const std::string& file : c.files) {
            write_file(folder / file, c.text ? c.text : "ours");
            write_file(other / file, c.text ? c.text : "the other shot's");
        }
        for (const std::string& sub : c.folders) {
            fs::create_directories(folder / sub);
            fs::create_directories(other / sub);
        }
        const auto before = tsy::testing::tree_of(other);
        const hf::Pin held(guard::hold(w.root, folder, "test job", false));
        const fs::path aside = tsy::testing::swap_for_link(folder, other);
        EXPECT_EQ(c.remove(folder), std::error_code()) << "done, from the folder held";
        EXPECT_EQ(tsy::testing::tree_of(other), before) << "the other shot keeps everything";
        EXPECT_TRUE(fs::is_symlink(folder)) << "the other shot's link is left";
        for (const std::string& name : c.gone) EXPECT_FALSE(fs::exists(aside / name)) << name;
        if (c.whole) {
            EXPECT_TRUE(fs::is_empty(aside)) << "the held folder, moved aside, is emptied and left";
        }
    }

    // No pin: a link at the name itself is removed as a link, or left, never followed.
    World w;
    fs::create_directories(w.root / "alpha");
    fs::create_directories(w.outside / "empty");
    fs::create_directory_symlink(w.outside, w.root / "alpha/views");
    fs::create_directory_symlink(w.outside / "empty", w.root / "alpha/crop");
    EXPECT_FALSE(hf::remove_tree(w.root / "alpha/views"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(w.root / "alpha/views")));
    EXPECT_EQ(hf::remove_empty_folder(w.root / "alpha/crop"), std::errc::not_a_directory);
    EXPECT_TRUE(fs::is_symlink(w.root / "alpha/crop"));
    EXPECT_EQ(tsy::testing::read_file(w.outside / "sentinel.txt"), "keep me");
    EXPECT_TRUE(fs::is_directory(w.outside / "empty"));
    EXPECT_FALSE(hf::remove_empty_folder(w.root / "alpha/gone")) << "nothing there: nothing to do";
}

}  // namespace clip_guard_test

namespace clip_guard_test {

// A job holds the plate's frames folder (its read pin), and a colleague swaps the folder's
// name for a link to a folder outside holding other pictures, some under the same names.
// Every look the job takes at the folder by its path afterwards (the frames' check, the
// pin taken again for a later stage, a picture read, the frame names listed) answers for
// the folder held: the job neither refuses its own frames nor reads, lists or counts the
// other folder's. A link out inside the held folder is still refused, naming it.
TEST(HeldFolder, EveryLookAtAHeldFolderByItsPathAnswersForTheFolderHeld) {
    namespace hf = tsy::held_folder;
    struct Case {
        const char* name;
        std::function<std::string(const fs::path& root, const fs::path& folder)> look;
        std::string held;  // what the look says of the held folder
    };
    const auto grey_of = [](const fs::path& file) {
        const std::optional<cv::Mat> read = tsy::frame_io::read_cv_image(file.string(), cv::IMREAD_GRAYSCALE);
        return read ? std::to_string(read->at<unsigned char>(0, 0)) : std::string("(unread)");
    };
    const auto refusal = [](const std::function<void()>& act) {
        try {
            act();
            return std::string("accepted");
        } catch (const guard::LeadsOut& e) {
            return std::string("refused: ") + e.what();
        }
    };
    const Case cases[] = {
        {"the frames' check",
         [&](const fs::path& root, const fs::path& folder) {
             return refusal([&] { guard::checked_frames(root, folder, "the frames"); });
         },
         "accepted"},
        {"the pin taken again",
         [&](const fs::path&, const fs::path& folder) {
             std::string said = refusal([&] {
                 const std::vector<hf::Pin> again = guard::pin_reads({folder}, "the frames");
                 if (again.size() != 1) throw std::runtime_error("no pin taken");
             });
             const hf::FolderIdentity id = hf::identity_of(folder);
             struct stat st {};
             EXPECT_EQ(::stat((folder.string() + ".aside").c_str(), &st), 0);
             return said + (id.ino == st.st_ino ? ", the held folder" : ", another folder");
         },
         "accepted, the held folder"},
        {"a picture read", [&](const fs::path&, const fs::path& folder) { return grey_of(folder / "frame_1001.png"); },
         "90"},
        {"the frame names",
         [](const fs::path&, const fs::path& folder) {
             std::string names;
             for (const fs::path& f : tsy::void_mask_utils::_list_sorted_frames(folder)) names += f.filename().string() + " ";
             return names;
         },
         "frame_1001.png frame_1002.png "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        const fs::path folder = w.root / "source/plate_1/frames", other = w.outside / "frames";
        fs::create_directories(folder);
        fs::create_directories(other);
        const cv::Mat grey(4, 6, CV_8UC1, cv::Scalar(90)), white(4, 6, CV_8UC1, cv::Scalar(255));
        for (const char* name : {"frame_1001.png", "frame_1002.png"}) ASSERT_TRUE(cv::imwrite((folder / name).string(), grey));
        for (const char* name : {"frame_0999.png", "frame_1001.png"}) ASSERT_TRUE(cv::imwrite((other / name).string(), white));
        const guard::ReadScope scope(w.root);
        const std::vector<hf::Pin> pins = guard::pin_reads({folder}, "the frames");
        ASSERT_EQ(pins.size(), 1u);
        tsy::testing::swap_for_link(folder, other);
        EXPECT_EQ(c.look(w.root, folder), c.held);
    }

    // The check through the pin still refuses a link out among the held folder's frames.
    World w;
    const fs::path folder = w.root / "source/plate_1/frames";
    fs::create_directories(folder);
    ASSERT_TRUE(cv::imwrite((w.outside / "secret.png").string(), cv::Mat(4, 6, CV_8UC1, cv::Scalar(255))));
    fs::create_symlink(w.outside / "secret.png", folder / "frame_1001.png");
    const guard::ReadScope scope(w.root);
    const std::vector<hf::Pin> pins = guard::pin_reads({folder}, "the frames");
    tsy::testing::swap_for_link(folder, w.outside);
    try {
        guard::checked_frames(w.root, folder, "the frames");
        ADD_FAILURE() << "a link out among the held frames is refused";
    } catch (const guard::LeadsOut& e) {
        EXPECT_NE(std::string(e.what()).find("frame_1001.png' is a link"), std::string::npos) << e.what();
    }
    EXPECT_THROW(tsy::frame_io::read_cv_image((folder / "frame_1001.png").string(), cv::IMREAD_GRAYSCALE),
                 guard::OutsideProject);
}

// Below a folder the job holds, a folder that is not there (a layer's prompt masks removed
// before the run) is looked at as one not there outside any hold: no picture, nothing to
// check, nothing to pin; never an error that fails the job.
TEST(HeldFolder, AFolderMissingBelowAHeldOneIsLookedAtAsMissing) {
    struct Case {
        const char* look;
        std::function<std::string(const fs::path& root, const fs::path& missing)> answer;
        const char* expected;
    };
    const Case cases[] = {
        {"a picture read",
         [](const fs::path&, const fs::path& missing) {
             return std::string(
                 tsy::frame_io::read_cv_image((missing / "frame_1001.png").string(), cv::IMREAD_GRAYSCALE) ? "a picture"
                                                                                                        : "none");
         },
         "none"},
        {"the frames' check",
         [](const fs::path& root, const fs::path& missing) {
             guard::checked_frames(root, missing, "the prompts");
             return std::string("accepted");
         },
         "accepted"},
        {"a pin taken",
         [](const fs::path&, const fs::path& missing) {
             return std::to_string(guard::pin_reads({missing}, "the prompts").size()) + " pin(s)";
         },
         "0 pin(s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.look);
        World w;
        const fs::path held = w.root / "alpha/Hard";
        fs::create_directories(held);
        const guard::ReadScope scope(w.root);
        const std::vector<tsy::held_folder::Pin> pins = guard::pin_reads({held}, "the masks");
        ASSERT_EQ(pins.size(), 1u);
        std::string answer;
        try {
            answer = c.answer(w.root, held / "prompts");
        } catch (const std::exception& e) {
            answer = std::string("raised: ") + e.what();
        }
        EXPECT_EQ(answer, c.expected);
    }
}

}  // namespace clip_guard_test
