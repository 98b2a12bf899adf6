// Which engine logs a new log leaves: the ones last written by the file server's stamps,
// whatever clock named them, and every log a session still has open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "backend/base/core/logging.h"
#include "backend/engine_host/hostlink_internal.h"
#include "test_support.h"

namespace hltest {
namespace log_prune_test {

namespace fs = std::filesystem;
namespace hd = tsy::hostlink::detail;
using namespace std::chrono_literals;

class LogPrune : public ::testing::Test {
protected:
    tsy::testing::TempDir tmp{"tsy-log-prune"};
    const fs::path dir = tmp.path();
    // One file stamp of this file system: the times below are set from it, never from this
    // host's clock.
    fs::file_time_type base;

    void SetUp() override {
        tsy::testing::write_file(dir / "probe", "");
        base = fs::last_write_time(dir / "probe");
        fs::remove(dir / "probe");
    }

    // A log named with `ms` (the clock of the host that made it), last written `age` before
    // the base stamp.
    fs::path log(long long ms, std::chrono::seconds age, const std::string& prefix = "srv_env_") {
        const fs::path path = dir / (prefix + std::to_string(ms) + ".log");
        tsy::testing::write_file(path, "# header\n");
        fs::last_write_time(path, base - age);
        return path;
    }

    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
        return out;
    }
};

TEST_F(LogPrune, KeepsTheLastWrittenByTheFileServersStampsAndEveryLogInUse) {
    constexpr long long DAY_AHEAD = 1767100000000LL + 86400000LL;
    struct Case {
        const char* name;
        // Logs by the number in their name and how long before the base they were last
        // written; the one in `open` is held by a running session.
        std::vector<std::pair<long long, int>> logs;
        std::set<long long> open;
        std::set<long long> tail_written_last;  // a tail file written at the base
        std::size_t kept;
        std::set<long long> gone;
    };
    const std::vector<Case> cases = {
        {"in order: the oldest go", {{1, 50}, {2, 40}, {3, 30}, {4, 20}}, {}, {}, 2, {1, 2}},
        // A host a day ahead named its logs with larger numbers; the one made after its
        // clock came back carries the smallest and is the newest.
        {"names from a clock a day ahead do not order them",
         {{DAY_AHEAD + 1, 50}, {DAY_AHEAD + 2, 40}, {DAY_AHEAD + 3, 30}, {1767100000000LL, 0}}, {}, {}, 2,
         {DAY_AHEAD + 1, DAY_AHEAD + 2}},
        {"a log still open stays however old", {{1, 500}, {2, 40}, {3, 30}, {4, 20}}, {1}, {}, 2, {2}},
        {"every old one in use: nothing goes", {{1, 50}, {2, 40}, {3, 0}}, {1, 2}, {}, 1, {}},
        {"a log whose tail was written last is recent", {{1, 50}, {2, 40}, {3, 30}}, {}, {1}, 2, {2}},
        {"within the bound nothing goes", {{1, 50}, {2, 40}}, {}, {}, 2, {}},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        log(7, 9000s, "other_env_");  // another server's log is not this kind's to prune
        tsy::testing::write_file(dir / "srv_env_x.log", "");
        std::vector<std::FILE*> held;
        for (const auto& [ms, age] : c.logs) {
            const fs::path path = log(ms, std::chrono::seconds(age));
            fs::path tail = path;
            tail += ".tail";
            tsy::testing::write_file(tail, "late line\n");
            fs::last_write_time(tail, c.tail_written_last.count(ms) ? base : base - std::chrono::seconds(age));
            if (c.open.count(ms)) {
                std::FILE* fp = hd::open_log_in_use(path);
                ASSERT_NE(fp, nullptr) << c.name;
                held.push_back(fp);
            }
        }
        hd::prune_old_logs(dir, "srv_env_", c.kept);
        for (std::FILE* fp : held) std::fclose(fp);
        std::set<std::string> expected = {"other_env_7.log", "srv_env_x.log"};
        for (const auto& [ms, age] : c.logs) {
            if (c.gone.count(ms)) continue;
            expected.insert("srv_env_" + std::to_string(ms) + ".log");
            expected.insert("srv_env_" + std::to_string(ms) + ".log.tail");
        }
        EXPECT_EQ(names(), expected) << c.name;
    }
}

// Opening a log on a host whose clock went back a day after 21 logs: the log it announces
// stays, and the oldest written goes.
TEST_F(LogPrune, TheLogJustOpenedStaysAfterTheClockCameBack) {
    for (int i = 0; i < 21; ++i) log(1767186400000LL + i, std::chrono::seconds(3600 - i));
    hd::Shared shared;
    shared.label = "srv[env]";
    shared.log_path = dir / "srv_env_1767100000000.log";
    shared.write_stderr_file("first line");
    ASSERT_TRUE(fs::exists(shared.log_path));
    const auto left = names();
    EXPECT_EQ(left.size(), hd::LOGS_KEPT);
    EXPECT_FALSE(left.count("srv_env_1767186400000.log"));
    EXPECT_FALSE(left.count("srv_env_1767186400001.log"));
    EXPECT_TRUE(left.count("srv_env_1767186400020.log"));
    // Open in the session, it outlasts any number of later logs.
    for (int i = 0; i < 25; ++i) {
        hd::Shared later;
        later.label = "srv[env]";
        later.log_path = dir / ("srv_env_" + std::to_string(1767200000000LL + i) + ".log");
        later.write_stderr_file("a re-track");
        later.close_stderr_file();
    }
    EXPECT_TRUE(fs::exists(shared.log_path));
    EXPECT_EQ(names().size(), hd::LOGS_KEPT + 1);
    shared.write_stderr_file("second line");
    EXPECT_NE(tsy::testing::read_file(shared.log_path).find("second line"), std::string::npos);
}

// What stands at a server's log file, or at its tail file once the head is full, in a logs
// folder someone else can write: a FIFO (read by nobody, or held open by a reader), or a
// link to a device. The server's lines are taken at once, never held in the open of the
// log or written into the device; the log is said once not to be written, naming it.
TEST_F(LogPrune, AFifoOrADeviceAtALogIsRefusedAtOnceAndSaidOnce) {
    struct Case {
        const char* name;
        std::string at;  // "log" or "tail"
        std::string put;  // "fifo", "fifo read", "device"
    };
    const Case cases[] = {
        {"a FIFO at the log", "log", "fifo"},
        {"a FIFO with a reader at the log", "log", "fifo read"},
        {"a link to a device at the log", "log", "device"},
        {"a FIFO at the tail file", "tail", "fifo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path log_path = dir / "srv_env_1.log";
        fs::path file = log_path;
        if (c.at == "tail") file += ".tail";
        int reader = -1;
        if (c.put == "device") {
            fs::create_symlink("/dev/full", file);
        } else {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
            if (c.put == "fifo read") reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }
        const tsy::logging::LogCapture capture;
        auto shared = std::make_shared<hd::Shared>();
        shared->label = "srv[env]";
        shared->log_path = log_path;
        // A head already full sends the lines to the tail file.
        if (c.at == "tail") {
            tsy::testing::write_file(log_path, "# header\n");
            shared->log_claimed = true;  // the proxy's own log
            shared->write_stderr_file("first line");
            shared->log_bytes = hd::LOG_HEAD_BYTES;
        }
        std::future<void> written = std::async(std::launch::async, [shared] {
            for (int i = 0; i < 3; ++i) shared->write_stderr_file("line " + std::to_string(i));
        });
        if (written.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            const int end = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ADD_FAILURE() << "the server's lines waited on the " << c.at;
            written.wait();
            if (end >= 0) ::close(end);
        }
        if (reader >= 0) {
            char got[64];
            EXPECT_LE(::read(reader, got, sizeof got), 0) << "nothing written into the FIFO";
            ::close(reader);
        }
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(file))) << "what stood there stays";
        if (c.at == "log") {
            int said = 0;
            for (const std::string& m : capture.messages("", tsy::logging::Level::warning))
                if (m.find("is not written to " + log_path.string()) != std::string::npos) ++said;
            EXPECT_EQ(said, 1) << "said once, naming the log";
        }
        shared->close_stderr_file();
    }
}

}  // namespace log_prune_test
}  // namespace hltest
