#include "backend/base/jobs/process_owner.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/json.h"
#include "backend/base/tests/support.h"

namespace process_owner_test {

namespace fs = std::filesystem;
namespace po = tsy::process_owner;
using tsy::Json;
using tsy::testing::TempDir;
using tsy::testing::write_file;

// The beat count of the record at `path`; -1 when it cannot be read.
long long beat_of(const fs::path& path) {
    const auto record = po::read_record(path);
    return record && record->is_object() ? record->value("beat", -1LL) : -1LL;
}

// A holder's record that reads as garbage once (a network client's glitch) keeps being
// beaten, so the holder does not look gone; a record that names another holder is given
// up, and the lock then says, at the moment it would publish, who holds it now.
TEST(RecordLock, BeatsThroughAFailedReadAndTellsWhenItIsTakenOver) {
    TempDir tmp;
    const fs::path path = tmp / "project.lock.owner";
    po::RecordLock lock(path);
    EXPECT_NO_THROW(lock.check_held("cannot save"));
    const std::string mine = tsy::testing::read_file(path);
    write_file(path, "{\"owner\": ");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    write_file(path, mine);
    const long long restored = beat_of(path);
    EXPECT_TRUE(tsy::testing::eventually([&] { return beat_of(path) > restored; }, std::chrono::seconds(4)))
        << "the keeper stopped beating after one failed read";

    Json other = tsy::json::loads(mine);
    other["owner"]["host"] = "hostb";
    other["owner"]["pid"] = 2;
    other["owner"]["nonce"] = "another";
    write_file(path, tsy::json::dumps(other));
    try {
        lock.check_held("cannot save the project file p.tsy");
        ADD_FAILURE() << "no refusal";
    } catch (const po::LostHold& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("cannot save the project file p.tsy"), std::string::npos) << text;
        EXPECT_NE(text.find("host hostb, pid 2"), std::string::npos) << text;
    }
    // The new holder's record is left as it stands, by the keeper and by the release.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(beat_of(path), other.value("beat", -1LL));
}

// Leases and heartbeats lie in folders a studio's users share: they take the modes the
// writer's umask gives, so a colleague of the group can take a stale one over.
TEST(RecordLock, RecordsAndBeatsTakeTheUmasksModes) {
    TempDir tmp;
    const mode_t mask = ::umask(002);
    const fs::path path = tmp / "lease.owner";
    {
        po::RecordLock lock(path);
        const long long first = beat_of(path);
        EXPECT_TRUE(tsy::testing::eventually([&] { return beat_of(path) > first; }, std::chrono::seconds(4)));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0664u);
    }
    ::umask(mask);
}

// A host started in a pid namespace of its own without a /proc of its own finds another
// process at its pid in /proc, and a host started after it ended may get its namespace's
// number: neither names itself nor judges the other by pid, so a lost run is settled by
// its record's stillness, not kept for a live one.
TEST(Owner, AHostWithoutAProcOfItsOwnIsNeverJudgedByPid) {
    if (const std::string why = tsy::testing::HostProcess::unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    const fs::path record = dir.path() / "owner.json";
    {
        tsy::testing::HostProcess a("hosta", [&] {
            write_file(record, tsy::json::dumps(po::Owner::of_this_process().to_json()));
            return 0;
        });
        ASSERT_EQ(a.wait(), 0);
    }
    const po::Owner lost = po::Owner::read(tsy::json::loads(tsy::testing::read_file(record)));
    EXPECT_EQ(lost.pid_ns, "") << "its pid cannot be judged";
    // Long enough for the kernel to free the ended namespace's number for the next one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tsy::testing::HostProcess b("hosta", [&] {
        po::Owner as_stored = lost;
        as_stored.pid_ns = tsy::atomic_io::pid_namespace();
        // Neither the lost host's record nor one naming this very namespace is told by pid.
        for (const po::Owner& who : {lost, as_stored})
            if (who.known_alive() || who.known_ended()) return 1;
        return 0;
    });
    EXPECT_EQ(b.wait(), 0);
}

}  // namespace process_owner_test
