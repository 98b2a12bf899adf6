// The move of a result into a path: files, folders, links, and a move between volumes.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "backend/base/core/held_folder.h"
#include "backend/base/tests/link_swaps.h"
#include "backend/base/tests/support.h"
#include "backend/holefill/move_replace.h"

namespace move_replace_test {

namespace fs = std::filesystem;
using tsy::holefill::_move_replace;
using tsy::testing::read_file;
using tsy::testing::TempDir;
using tsy::testing::write_file;

TEST(MoveReplace, AFileOrAFolderMovesAndReplacesAFileStandingThere) {
    TempDir tmp("tsy-move");
    struct Case {
        const char* name;
        bool src_folder;
        bool file_at_dst;
    };
    const Case cases[] = {
        {"file to nothing", false, false},
        {"file over a file", false, true},
        {"folder to nothing", true, false},
        {"folder over a file", true, true},
    };
    // All cases share one temporary folder, so each takes its own pair of names: src0 and dst0,
    // then src1 and dst1. Only the second use raises n, which keeps a pair on one number.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path src = tmp / ("src" + std::to_string(n));
        const fs::path dst = tmp / ("dst" + std::to_string(n++));
        if (c.src_folder) {
            write_file(src / "a/frame_1001.exr", "one");
            write_file(src / "frame_1002.exr", "two");
        } else {
            write_file(src, "new");
        }
        // A plain rename() cannot put a folder over a file, so the last case passes only if the
        // file is cleared out of the way first.
        if (c.file_at_dst) write_file(dst, "old");
        _move_replace(src, dst);
        // Separates a move from a copy: the content must arrive and the source must be gone.
        EXPECT_FALSE(fs::exists(src));
        if (c.src_folder) {
            EXPECT_EQ(read_file(dst / "a/frame_1001.exr"), "one");
            EXPECT_EQ(read_file(dst / "frame_1002.exr"), "two");
        } else {
            EXPECT_EQ(read_file(dst), "new");
        }
    }
}

// An existing folder is neither replaced nor merged into. The call throws with both trees as they
// were, so a caller has to move the old folder aside first.
TEST(MoveReplace, AFolderAtTheDestinationFailsTheCallAndNothingMoves) {
    TempDir tmp("tsy-move");
    write_file(tmp / "src/f.exr", "new");
    write_file(tmp / "dst/kept.exr", "old");
    EXPECT_THROW(_move_replace(tmp / "src", tmp / "dst"), fs::filesystem_error);
    EXPECT_EQ(read_file(tmp / "src/f.exr"), "new");
    EXPECT_EQ(read_file(tmp / "dst/kept.exr"), "old");
    // Catches a partial merge, which the two checks on the original files would not notice.
    EXPECT_FALSE(fs::exists(tmp / "dst/f.exr"));
}

TEST(MoveReplace, ALinkToAFolderIsReplacedAndItsTargetLeftAlone) {
    TempDir tmp("tsy-move");
    write_file(tmp / "target/kept.exr", "old");
    fs::create_directory_symlink(tmp / "target", tmp / "link");
    write_file(tmp / "src/f.exr", "new");
    // The path leads to a folder, yet this does not fail as a real folder there would: the link
    // itself is what gets replaced.
    _move_replace(tmp / "src", tmp / "link");
    // symlink_status looks at the entry itself; fs::status would follow a link and report the
    // folder behind it.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(tmp / "link")));
    EXPECT_EQ(read_file(tmp / "link/f.exr"), "new");
    EXPECT_EQ(read_file(tmp / "target/kept.exr"), "old");
    EXPECT_FALSE(fs::exists(tmp / "target/f.exr"));
}

// The destination is cleared before the source is moved, and it is not put back when the move
// fails. A caller cannot count on the old file after an exception.
TEST(MoveReplace, AMissingSourceFailsAndAFileAtTheDestinationStaysRemoved) {
    TempDir tmp("tsy-move");
    write_file(tmp / "dst", "old");
    EXPECT_THROW(_move_replace(tmp / "nothing", tmp / "dst"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(tmp / "dst"));
}

// Two paths with the same st_dev are on one volume. A path that cannot be read gives 0, so two
// unreadable paths compare as equal and the test below is skipped.
dev_t device_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_dev;
}

// rename() cannot cross volumes, so this takes the road where the content is copied and the source
// then deleted. Nested files, a larger file and a link must all survive it.
TEST(MoveReplace, AFolderOnAnotherVolumeArrivesWholeAndTheSourceGoes) {
    // The shared-memory folder is a tmpfs on Linux; the test needs it apart from /tmp.
    const fs::path shm = "/dev/shm";
    TempDir tmp("tsy-move");
    if (!fs::is_directory(shm) || device_of(shm) == device_of(tmp.path()) || ::access(shm.c_str(), W_OK) != 0)
        GTEST_SKIP() << "no second volume to move across";
    std::string pattern = (shm / "tsy-move-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, which is why it needs the string's own
    // writable buffer; pattern holds the real path only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path other = pattern;
    write_file(other / "pass2/sub/frame_1001.exr", "one");
    write_file(other / "pass2/frame_1002.exr", std::string(200000, 'x'));
    // A relative link, so it points at the frame beside it in either place. It has to arrive as a
    // link, not as a second copy of the frame.
    fs::create_symlink("frame_1002.exr", other / "pass2/latest");
    write_file(tmp / "delivery", "old");
    _move_replace(other / "pass2", tmp / "delivery");
    EXPECT_FALSE(fs::exists(other / "pass2"));
    EXPECT_EQ(read_file(tmp / "delivery/sub/frame_1001.exr"), "one");
    EXPECT_EQ(fs::file_size(tmp / "delivery/frame_1002.exr"), 200000u);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(tmp / "delivery/latest")));
    std::error_code ec;
    // tmp does not cover this folder, so it is removed by hand; the error_code form keeps a failed
    // clean-up from throwing.
    fs::remove_all(other, ec);
}


// The removal's run folder is pinned for the run; a colleague swaps the folders and names
// the two moves of a Pass 2 result use (the run folder, the Pass 2 folder as it appears,
// the names the moves put their folders at) for links to a folder outside. Nothing outside
// changes, and what is refused names the folder.
TEST(MoveReplace, NoFolderOrNameOfAResultsMoveLeadsItOutside) {
    struct Case {
        const char* name;
        // Plays the colleague: called once the run folder is pinned and before either move.
        std::function<void(const fs::path& run, const fs::path& outside)> act;
        const char* refused;  // the folder a refusal names; none when the moves go through
    };
    // Takes the link's place first and its target second, the reverse of create_directory_symlink.
    const auto link_at = [](const fs::path& at, const fs::path& to) { fs::create_directory_symlink(to, at); };
    const Case cases[] = {
        {"the run folder swapped after it was pinned",
         [&](const fs::path& run, const fs::path& outside) {
             // A rename changes the folder's name, not the folder, so the pin still refers to the
             // same one while the old path now leads outside.
             fs::rename(run, run.string() + ".aside");
             link_at(run, outside);
         },
         nullptr},
        {"the Pass 2 folder swapped for a link as it appears",
         [&](const fs::path& run, const fs::path& outside) {
             fs::rename(run / "pass2", run / "pass2.aside");
             link_at(run / "pass2", outside);
         },
         "pass2"},
        {"a link planted ahead at the name Pass 1 moves aside to",
         [&](const fs::path& run, const fs::path& outside) { link_at(run / "pass1", outside); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp("tsy-move");
        const fs::path run = tmp / "clip/cleanup/Cleanup/layer_1/v001", outside = tmp / "outside";
        write_file(outside / "frames/frame_1001.png", "the user's own");
        write_file(outside / "frame_1001.png", "the user's own");
        write_file(run / "frames/frame_1001.png", "pass 1");
        write_file(run / "pass2/frame_1001.png", "pass 2");
        // Taken before act(), so the comparison at the end covers everything done to the outside
        // folder, by the swap and by the moves.
        const auto before = tsy::testing::tree_of(outside);
        // The pin must come before act(): the cases are about swaps made under a run that already
        // holds its folder. It lasts until the end of the iteration, past both moves.
        const tsy::held_folder::Pin pinned(tsy::held_folder::HeldFolder::open(run));
        c.act(run, outside);
        std::string refusal;
        try {
            // The order matters: Pass 1 has to leave "frames" before Pass 2 can take the name,
            // since a folder standing at the destination fails the call.
            _move_replace(run / "frames", run / "pass1");
            _move_replace(run / "pass2", run / "frames");
        } catch (const fs::filesystem_error& e) {
            // The first refusal skips whatever follows. In the "pass2" case the first move has
            // already gone through and the second one is refused.
            refusal = e.what();
        }
        EXPECT_EQ(tsy::testing::tree_of(outside), before);
        if (c.refused) {
            EXPECT_NE(refusal.find((run / c.refused).string()), std::string::npos) << refusal;
        } else {
            EXPECT_EQ(refusal, "");
            // The moves happened in the run folder pinned, wherever its path leads now.
            const fs::path held = fs::exists(run.string() + ".aside") ? fs::path(run.string() + ".aside") : run;
            EXPECT_EQ(read_file(held / "frames/frame_1001.png"), "pass 2");
            // With the link planted at "pass1", this also shows that a real folder took the link's
            // place, as the outside tree is unchanged.
            EXPECT_EQ(read_file(held / "pass1/frame_1001.png"), "pass 1");
        }
    }
}

}  // namespace move_replace_test
