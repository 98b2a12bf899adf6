/*
 * Checks that writes, image writes and copies put a file in place whole or leave the target as it
 * was, with no temporary file left over. Each test works in a scratch folder of its own, sets up
 * files with plain streams, calls the function under test, then compares both the contents and the
 * folder's full listing. The failure tests also check that the error names the file the caller
 * asked for. The later tests carry the same promise over to copies, on a full disk and into a
 * folder whose name has been redirected.
 */
#include "backend/base/core/atomic_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "backend/base/core/held_folder.h"
#include "backend/base/tests/link_swaps.h"
#include "backend/base/tests/small_disk.h"

namespace atomic_io_test {

namespace fs = std::filesystem;
namespace aio = tsy::atomic_io;

// The process id and the test's name make the folder unique, so test programs running side by side
// do not meet in it. Clearing it first removes what an earlier process with the same id may have
// left, which would otherwise show up in the listings.
class AtomicIo : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("tsy_atomic_io_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Lists the top level, hidden names included, so a leftover temporary file makes an exact
    // comparison fail. Sub-folders appear by name and are not entered.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename());
        return names;
    }

    // Writes without the code under test, so a fault there cannot spoil a test's starting state.
    // The stream is a temporary, so the file is closed before the call returns.
    static void put(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }

    fs::path dir_;
};

TEST_F(AtomicIo, WritesAndReplacesWholeFilesLeavingNothingElse) {
    const fs::path target = dir_ / "record.json";
    // The explicit length keeps the bytes after the embedded NUL; built from the literal alone,
    // the string would end after "a".
    const std::string binary("a\0b\xff\n", 5);
    aio::write_bytes(target, binary);
    EXPECT_EQ(aio::read_bytes(target), binary);
    aio::write_text(target, "second");
    EXPECT_EQ(aio::read_bytes(target), "second");
    // Empty content must leave an existing file of zero bytes, not remove the target.
    aio::write_bytes(target, "");
    EXPECT_EQ(aio::read_bytes(target), "");
    EXPECT_EQ(entries(), std::set<std::string>{"record.json"});
}

// A write left for the folder's flush replaces the file whole as a flushed one does; the
// flush leaves every file as it was, passes over links and sub-folders, and names a folder
// it cannot flush.
TEST_F(AtomicIo, AnUnflushedWriteIsWholeAndTheFolderFlushKeepsItsFiles) {
    // The third argument says whether this write flushes by itself; with false that is left to
    // flush_folder below. Writing the same name twice checks that an unflushed write still
    // replaces.
    aio::write_bytes(dir_ / "frame_0001.exr", "one", false);
    aio::write_bytes(dir_ / "frame_0001.exr", "first", false);
    aio::write_bytes(dir_ / "frame_0002.exr", "second", true);
    fs::create_directory(dir_ / "sub");
    // The link leads nowhere, so a flush that followed it would fail to open its target.
    fs::create_symlink(dir_ / "missing", dir_ / "link.exr");
    aio::flush_folder(dir_);
    EXPECT_EQ(aio::read_bytes(dir_ / "frame_0001.exr"), "first");
    EXPECT_EQ(aio::read_bytes(dir_ / "frame_0002.exr"), "second");
    EXPECT_EQ(entries(), (std::set<std::string>{"frame_0001.exr", "frame_0002.exr", "sub", "link.exr"}));
    try {
        aio::flush_folder(dir_ / "gone");
        FAIL() << "a missing folder was flushed";
    } catch (const fs::filesystem_error& e) {
        EXPECT_NE(std::string(e.what()).find("gone"), std::string::npos) << e.what();
    }
}

TEST_F(AtomicIo, TempNameIsHiddenInTheSameFolderAndKeepsTheExtension) {
    // The tag is the process id, the number passed to temp_name (4 here) and the kernel tag, so
    // writers differing in one of them get different names for the same target.
    const std::string pid = std::to_string(::getpid()) + "-4-" + aio::kernel_tag();
    struct Case {
        const char* name;
        std::string expected;
    } cases[] = {
        {"mask.png", ".mask.png." + pid + ".tmp.png"},
        {"frame.0001.exr", ".frame.0001.exr." + pid + ".tmp.exr"},
        {"noext", ".noext." + pid + ".tmp.tmp"},
        {".hidden", "..hidden." + pid + ".tmp.tmp"},
        {"shot.1001", ".shot.1001." + pid + ".tmp.tmp"},
    };
    // The real extension is repeated at the end, so a codec chosen by extension still works on the
    // temporary file. Names without one get .tmp, and so does shot.1001, whose numeric ending is
    // not kept as an extension.
    for (const auto& c : cases) {
        const fs::path tmp = aio::detail::temp_name(dir_ / c.name, 4);
        EXPECT_EQ(tmp.parent_path(), dir_);
        EXPECT_EQ(tmp.filename().string(), c.expected);
    }
    // A name near the length limit still gives a name the file system accepts.
    const fs::path longest = dir_ / (std::string(251, 'x') + ".png");
    // 251 letters and ".png" already fill the usual 255-byte limit for a name, so the leading dot
    // and the tag fit only if the stem is cut, and the extension must survive the cut.
    const std::string leaf = aio::detail::temp_name(longest, 123456789).filename().string();
    EXPECT_LE(leaf.size(), 255u);
    EXPECT_EQ(fs::path(leaf).extension(), ".png");
    aio::write_bytes(longest, "ok");
    EXPECT_EQ(aio::read_bytes(longest), "ok");
}

TEST_F(AtomicIo, FailedWriteNamesTheTargetAndLeavesNoTempFile) {
    // A missing folder fails at the temporary file; a folder in the target's place fails
    // at the rename, after the temporary file was written.
    fs::create_directories(dir_ / "taken" / "inner");
    // The inner folder shows that a failed rename leaves the contents of the folder in its way
    // alone.
    const fs::path targets[] = {dir_ / "missing" / "record.json", dir_ / "taken"};
    for (const auto& target : targets) {
        try {
            aio::write_bytes(target, "data");
            ADD_FAILURE() << "no error for " << target;
        } catch (const fs::filesystem_error& e) {
            // The error has to carry the caller's path; the temporary name would mean nothing to
            // whoever reads the message.
            EXPECT_EQ(e.path1(), target);
            EXPECT_NE(std::string(e.what()).find(target.string()), std::string::npos) << e.what();
        }
        EXPECT_EQ(entries(), std::set<std::string>{"taken"}) << target;
        EXPECT_TRUE(fs::is_directory(dir_ / "taken" / "inner"));
    }
}

TEST_F(AtomicIo, ReplaceWithLetsAnotherWriterFillTheTempPath) {
    const fs::path target = dir_ / "mask.png";
    put(target, "old");
    fs::path seen;
    aio::replace_with(target, [&](const fs::path& tmp) {
        // Kept so that the path can be checked after replace_with returns.
        seen = tmp;
        // In the target's folder, reached through the writer's own descriptor of it.
        EXPECT_TRUE(fs::equivalent(tmp.parent_path(), dir_)) << tmp;
        EXPECT_EQ(tmp.extension(), ".png");
        EXPECT_EQ(tmp.filename().string()[0], '.');
        put(tmp, "new");
    });
    EXPECT_EQ(aio::read_bytes(target), "new");
    EXPECT_FALSE(fs::exists(seen));
    EXPECT_EQ(entries(), std::set<std::string>{"mask.png"});
}

TEST_F(AtomicIo, ReplaceWithKeepsTheTargetWhenTheWriterFails) {
    const fs::path target = dir_ / "mask.png";
    put(target, "old");
    // The writer's own exception comes through unchanged.
    EXPECT_THROW(aio::replace_with(target,
                                   [](const fs::path& tmp) {
                                       // The throw comes after some bytes are on disk, so the
                                       // clean-up has a real partial file to remove.
                                       put(tmp, "half");
                                       throw std::runtime_error("codec failed");
                                   }),
                 std::runtime_error);
    EXPECT_EQ(aio::read_bytes(target), "old");
    EXPECT_EQ(entries(), std::set<std::string>{"mask.png"});

    // A writer that leaves no file at the temporary path is a failure, not an empty file.
    EXPECT_THROW(aio::replace_with(target, [](const fs::path& tmp) { fs::remove(tmp); }),
                 fs::filesystem_error);
    EXPECT_EQ(aio::read_bytes(target), "old");
    EXPECT_EQ(entries(), std::set<std::string>{"mask.png"});
}

TEST_F(AtomicIo, ReadBytesNamesAMissingFile) {
    const fs::path missing = dir_ / "nope.json";
    try {
        aio::read_bytes(missing);
        FAIL() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.path1(), missing);
        // Comparing with the errc condition checks that the system's reason is kept, not just that
        // something was thrown.
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
}

TEST_F(AtomicIo, ReaderNeverSeesAHalfWrittenFile) {
    const fs::path target = dir_ / "big.bin";
    // At 1 MiB of a single letter, a write lasts long enough for reads to overlap it, and a mix of
    // old and new or a short read matches neither string.
    const std::string a(1 << 20, 'a');
    const std::string b(1 << 20, 'b');
    // The target must exist before the thread starts, or the first read could find no file.
    aio::write_bytes(target, a);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 50; ++i) aio::write_bytes(target, i % 2 ? a : b);
        done = true;
    });
    // Testing the flag at the end guarantees at least one read even if the writer finishes first.
    do {
        const std::string got = aio::read_bytes(target);
        if (got != a && got != b) {
            ADD_FAILURE() << "torn read of " << got.size() << " bytes";
            // Leaves by break, not by a fatal assertion, because returning with the thread still
            // joinable would end the program.
            break;
        }
    } while (!done);
    writer.join();
    EXPECT_EQ(entries(), std::set<std::string>{"big.bin"});
}

TEST_F(AtomicIo, ImageWritesWholeOrReportsFailure) {
    const cv::Mat ramp(3, 5, CV_8UC1, cv::Scalar(7));
    const fs::path target = dir_ / "frame_0003.png";
    EXPECT_TRUE(aio::atomic_imwrite(target.string(), ramp));
    EXPECT_EQ(entries(), std::set<std::string>{"frame_0003.png"});
    const cv::Mat back = cv::imread(target.string(), cv::IMREAD_UNCHANGED);
    // The comparison gives a nonzero pixel wherever the images differ, so a count of zero means
    // PNG returned the same values.
    EXPECT_EQ(cv::countNonZero(back != ramp), 0);
    // Failures are a false result and leave nothing behind.
    EXPECT_FALSE(aio::atomic_imwrite((dir_ / "empty.png").string(), cv::Mat()));
    EXPECT_FALSE(aio::atomic_imwrite((dir_ / "no" / "folder.png").string(), ramp));
    EXPECT_FALSE(aio::atomic_imwrite((dir_ / "unknown.codec").string(), ramp));
    EXPECT_EQ(entries(), std::set<std::string>{"frame_0003.png"});
    // The staging name is hidden, keeps the extension for the codec, and is one the sweeps know.
    const std::string staging = aio::detail::image_staging_name(target, 3).filename().string();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(staging.rfind(".frame_0003.png.", 0), 0u) << staging;
    EXPECT_EQ(fs::path(staging).extension(), ".png");
    EXPECT_TRUE(aio::is_staging_name(staging));
}

TEST_F(AtomicIo, AFinishedFileReplacesTheTargetInOneStep) {
    const fs::path target = dir_ / "obj_1.0007.png";
    aio::write_bytes(target, "old");
    {
        // The inner scope closes the stream, so its bytes have left the buffer before the rename.
        std::ofstream tmp(dir_ / "obj_1.0007.png.tmp", std::ios::binary);
        tmp << "new";
    }
    aio::atomic_replace(dir_ / "obj_1.0007.png.tmp", target);
    EXPECT_EQ(aio::read_bytes(target), "new");
    EXPECT_EQ(entries(), std::set<std::string>{"obj_1.0007.png"});
    // A finished file that is not there leaves the target as it was.
    EXPECT_THROW(aio::atomic_replace(dir_ / "gone.tmp", target), fs::filesystem_error);
    EXPECT_EQ(aio::read_bytes(target), "new");
}

// The one copy: whole or not at all, with the umask's modes and, when asked, the times.
TEST_F(AtomicIo, ACopyArrivesWholeWithTheUmasksModes) {
    const fs::path src = dir_ / "private.tif";
    put(src, std::string(300000, 'p'));
    fs::permissions(src, fs::perms::owner_read | fs::perms::owner_write);
    // Access and modification times are set far in the past, so a copy made now cannot match them
    // by chance.
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), old, 0), 0);
    // New files start from 0666, and a umask of 002 leaves 0664, which differs from the source's
    // 0600 and so shows that the source's mode is not carried over. The mask belongs to the whole
    // process and is put back right after the copies.
    const mode_t mask = ::umask(002);
    aio::copy_file(src, dir_ / "plain.tif");
    aio::copy_file(src, dir_ / "timed.tif", /*keep_times=*/true);
    ::umask(mask);
    for (const char* name : {"plain.tif", "timed.tif"}) {
        EXPECT_EQ(fs::file_size(dir_ / name), 300000u) << name;
        EXPECT_EQ(fs::status(dir_ / name).permissions() & fs::perms::all, static_cast<fs::perms>(0664)) << name;
    }
    EXPECT_EQ(fs::last_write_time(dir_ / "timed.tif"), fs::last_write_time(src));
    EXPECT_NE(fs::last_write_time(dir_ / "plain.tif"), fs::last_write_time(src));
    EXPECT_EQ(entries(), (std::set<std::string>{"plain.tif", "private.tif", "timed.tif"}));
    // A tree: folders, files and links.
    fs::create_directories(dir_ / "tree/sub");
    put(dir_ / "tree/sub/a.png", "aaa");
    fs::create_symlink("sub/a.png", dir_ / "tree/link.png");
    aio::copy_tree(dir_ / "tree", dir_ / "copied");
    EXPECT_EQ(fs::file_size(dir_ / "copied/sub/a.png"), 3u);
    // The link's own relative text is copied, so it leads to the copied file inside the new tree.
    EXPECT_EQ(fs::read_symlink(dir_ / "copied/link.png"), "sub/a.png");
}

TEST_F(AtomicIo, ACopyTheDiskCutsShortFailsWithTheSystemsWordsAndLeavesTheTarget) {
    const fs::path small = dir_ / "small";
    // Where such a small disk cannot be mounted, the test is skipped, since running out of space
    // could not be brought about.
    tsy::testing::SmallFileSystem disk(small, 1 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    fs::create_directories(dir_ / "input");
    const fs::path src = dir_ / "input/plate.mp4";
    put(src, std::string(600000, 'm'));
    put(small / "plate.mp4", "the earlier movie");
    // What stays free beside the filler must be less than the 600000-byte source, so the copy
    // starts and then runs out of space.
    ASSERT_TRUE(disk.fill(small / "filler", 300000));
    for (const bool tree : {false, true}) {
        try {
            if (tree)
                aio::copy_tree(dir_ / "input", small / "tree");
            else
                aio::copy_file(src, small / "plate.mp4");
            ADD_FAILURE() << "a short copy passed for whole";
        } catch (const fs::filesystem_error& e) {
            EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("plate.mp4"), std::string::npos) << e.what();
        }
        std::set<std::string> left;
        for (const auto& e : fs::directory_iterator(small)) left.insert(e.path().filename());
        // For the tree copy this also means that the partly made "tree" folder is gone.
        EXPECT_EQ(left, (std::set<std::string>{"filler", "plate.mp4"})) << tree;
        std::ifstream in(small / "plate.mp4");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the earlier movie");
    }
}

// A copy into a folder a job pinned, which a colleague moved aside with a link to a folder
// outside put at its name, or a link planted at the copy's own name: the copy lands in the
// folder pinned, the link is replaced, never written through, and nothing outside changes.
TEST_F(AtomicIo, ACopyReachesThePinnedFolderWhateverItsNameLeadsTo) {
    struct Case {
        const char* name;
        bool swap_folder;  // else a link planted at the target's name
        bool batch;        // through a CopyBatch (its flushes left to finish) rather than copy_file
        bool tree;         // a folder of files and a link copied whole
    };
    const Case cases[] = {
        {"copy_file, the folder swapped", true, false, false},
        {"a batch's copy, the folder swapped", true, true, false},
        {"copy_file, a link at the name", false, false, false},
        {"a batch's copy, a link at the name", false, true, false},
        {"a tree, the folder swapped", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's name serves as a folder name, so it must hold no slash. The outside folder
        // has its own f.tif, so a copy that went astray would overwrite it and be noticed.
        const fs::path root = dir_ / c.name, folder = root / "clip/frames", outside = root / "outside";
        fs::create_directories(folder);
        fs::create_directories(outside);
        put(root / "plate.tif", "the plate");
        put(outside / "f.tif", "theirs");
        // The pin must be taken before the swap, while the name still leads to the real folder,
        // and must live until the copies are done.
        const tsy::held_folder::Pin pin(tsy::held_folder::HeldFolder::open(folder));
        // Where the real folder can be found afterwards: at its old name, or at the place
        // swap_for_link reports once it has been moved.
        fs::path held = folder;
        if (c.swap_folder)
            held = tsy::testing::swap_for_link(folder, outside);
        else
            fs::create_symlink(outside / "f.tif", folder / "f.tif");
        // Taken after the swap or the planted link, so the later comparison shows only what the
        // copy itself did.
        const auto before = tsy::testing::tree_of(outside);
        if (c.tree) {
            fs::create_directories(root / "tree/sub");
            put(root / "tree/sub/f.tif", "the plate");
            fs::create_symlink("sub/f.tif", root / "tree/link.tif");
            aio::CopyBatch batch;
            // The destination is still spelled with the old name, which now leads outside; the
            // copy has to arrive under the held folder all the same.
            batch.copy_tree(root / "tree", folder / "copied");
            batch.finish();
            EXPECT_EQ(tsy::testing::tree_of(outside), before);
            EXPECT_EQ(fs::read_symlink(held / "copied/link.tif"), "sub/f.tif");
            std::ifstream in(held / "copied/sub/f.tif", std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the plate");
            continue;
        }
        if (c.batch) {
            aio::CopyBatch batch;
            // copy_tree also accepts a single file, which lets a batch take the same source as
            // copy_file.
            batch.copy_tree(root / "plate.tif", folder / "f.tif");
            // Completes the flushes the batch put off, so the checks below look at finished work.
            batch.finish();
        } else {
            aio::copy_file(root / "plate.tif", folder / "f.tif");
        }
        EXPECT_EQ(tsy::testing::tree_of(outside), before);
        // Reading the text alone would pass through a link that was still there, so the entry
        // itself is checked first.
        EXPECT_FALSE(fs::is_symlink(held / "f.tif"));
        std::ifstream in(held / "f.tif", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the plate");
    }
}

}  // namespace atomic_io_test
