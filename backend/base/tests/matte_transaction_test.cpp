#include "backend/base/mattes/matte_transaction.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "backend/base/clip/cleanup_takes.h"
#include "backend/base/tests/support.h"

namespace matte_transaction_test {

namespace fs = std::filesystem;
namespace mt = tsy::matte_transaction;
using tsy::testing::TempDir;
using tsy::testing::write_file;

TEST(MatteTransaction, RollsBackStaleJournalsAndLeavesLiveOnes) {
    TempDir tmp;
    const fs::path root = tmp.path();
    write_file(root / "alpha/Soft/layer_1/half.png", "half");
    write_file(root / ".tessaly/backup/layer_1/old.png", "old");
    write_file(root / ".tessaly/matte_transactions/dead.json",
               R"({"pid": 0, "backups": [{"live": "alpha/Soft/layer_1", "backup": ".tessaly/backup/layer_1"},
                                        {"live": "../outside", "backup": ".tessaly/backup/layer_1"}]})");
    write_file(root / ".tessaly/matte_transactions/mine.json",
               R"({"pid": )" + std::to_string(::getpid()) + R"(, "backups": []})");
    write_file(root / ".tessaly/matte_transactions/broken.json", "{oops");

    auto result = mt::recover_stale_transactions(root, {.refuse_live = true});
    EXPECT_EQ(result.rolled_back, std::vector<std::string>{"dead"});
    EXPECT_EQ(result.left_live, std::vector<std::string>{"mine"});
    EXPECT_EQ(tsy::testing::read_file(root / "alpha/Soft/layer_1/old.png"), "old");
    EXPECT_FALSE(fs::exists(root / "alpha/Soft/layer_1/half.png"));
    EXPECT_FALSE(fs::exists(root / ".tessaly/matte_transactions/dead.json"));
    EXPECT_FALSE(fs::exists(root / ".tessaly/matte_transactions/broken.json"));
    EXPECT_TRUE(fs::exists(root / ".tessaly/matte_transactions/mine.json"));

    EXPECT_EQ(mt::recover_stale_transactions(root).rolled_back, std::vector<std::string>{"mine"});
    EXPECT_TRUE(mt::recover_stale_transactions(tmp / "missing").rolled_back.empty());
}

TEST(CleanupTakes, RunRecordIsAnObjectOrNothing) {
    TempDir tmp;
    EXPECT_FALSE(tsy::cleanup_takes::_read_manifest(tmp.path()));
    write_file(tmp / "params.json", R"({"layer_uid": "abc"})");
    EXPECT_EQ((*tsy::cleanup_takes::_read_manifest(tmp.path()))["layer_uid"], "abc");
    write_file(tmp / "other.json", "[1, 2]");
    EXPECT_FALSE(tsy::cleanup_takes::_read_manifest(tmp.path(), {.name = "other.json"}));
    write_file(tmp / "params.json", "{broken");
    EXPECT_FALSE(tsy::cleanup_takes::_read_manifest(tmp.path()));
}

}  // namespace matte_transaction_test
