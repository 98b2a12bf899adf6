// File identity keys: equal for an unchanged file, different once it is rewritten in place
// or replaced under its name, and a missing file named in the error.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "backend/base/core/file_identity.h"
#include "backend/base/tests/support.h"

namespace file_identity_test {

namespace fs = std::filesystem;
using tsy::file_identity::file_key;

TEST(FileIdentity, ChangesWithTheFileAndOnlyThen) {
    tsy::testing::TempDir dir;
    const fs::path path = dir.path() / "frame.png";
    std::ofstream(path) << "first";
    const auto key = file_key(path);
    EXPECT_EQ(file_key(path), key);
    EXPECT_EQ(key.size, 5);

    // Rewritten in place with as many bytes: the time tells them apart.
    fs::last_write_time(path, fs::last_write_time(path) - std::chrono::seconds(10));
    const auto older = file_key(path);
    { std::ofstream(path, std::ios::trunc) << "other"; }
    EXPECT_NE(file_key(path), older);

    // Replaced under its name by another file with the same size and time: a new inode.
    const fs::path other = dir.path() / "other.png";
    std::ofstream(other) << "third";
    fs::last_write_time(other, fs::last_write_time(path));
    const auto before = file_key(path);
    fs::rename(other, path);
    EXPECT_NE(file_key(path), before);
    EXPECT_FALSE(file_key(path).text().empty());

    // Rewritten in place with as many bytes and its modification time put back, as cp -p,
    // rsync -t --inplace or a restore from backup leave it: the change time tells them
    // apart. (The file system's clock moves in ticks of a few milliseconds: the pause lets
    // the rewrite fall in a later tick.)
    const auto restored = file_key(path);
    const auto mtime = fs::last_write_time(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    { std::ofstream(path, std::ios::trunc) << "forth"; }
    fs::last_write_time(path, mtime);
    const auto after = file_key(path);
    EXPECT_EQ(after.size, restored.size);
    EXPECT_EQ(after.mtime_ns, restored.mtime_ns);
    EXPECT_EQ(after.inode, restored.inode);
    EXPECT_NE(after, restored);
    EXPECT_NE(after.text(), restored.text());

    try {
        file_key(dir.path() / "absent.png");
        ADD_FAILURE() << "a missing file has no key";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.path1(), dir.path() / "absent.png");
    }
}

}  // namespace file_identity_test
