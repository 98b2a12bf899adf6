// Several processes and threads on one inbox, through the second program.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "backend/base/core/subprocess.h"
#include "backend/base/core/values.h"
#include "cli/renderhost/renderhost.h"
#include "cli/renderhost/tests/support.h"

namespace race_test {

using namespace renderhost_test;
namespace rh = tsy::renderhost;
namespace sp = tsy::subprocess;

// Splits the file at newlines. A trailing newline adds no empty entry and an empty file gives an
// empty list, so a process that claimed nothing adds no ids to the tally.
std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    std::istringstream in(read_file(p));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(Race, EveryRequestIsClaimedExactlyOnce) {
    constexpr int kRequests = 300;
    constexpr int kProcesses = 3;
    constexpr int kThreads = 3;
    TempDir tmp;
    const fs::path inbox = tmp / "inbox";
    fs::create_directory(inbox);
    for (int i = 0; i < kRequests; ++i)
        put_request(inbox, std::to_string(i) + ".json", R"({"job_id": ")" + std::to_string(i) + "\"}", i % 7);

    // Each child gets the inbox, its thread count, its own output file (out0 to out2) and the path
    // of the shared "go" file, which does not exist yet.
    std::vector<sp::Child> children;
    for (int p = 0; p < kProcesses; ++p)
        children.push_back(sp::spawn({.argv = {RENDERHOST_SCRIPTED, "claim", inbox.string(), std::to_string(kThreads),
                                               (tmp / ("out" + std::to_string(p))).string(), (tmp / "go").string()}}));

    std::mutex m;
    std::vector<std::string> mine;
    std::vector<std::thread> threads;
    // These threads hold back until "go" exists, so none can drain the inbox while others are
    // still being started. The claim runs outside the lock, which guards only `mine`, so the
    // threads really compete in _claim_next; an empty result ends the loop.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            while (!fs::exists(tmp / "go")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            while (const auto req = rh::_claim_next(inbox)) {
                std::lock_guard<std::mutex> lock(m);
                mine.push_back(req->at("job_id").get<std::string>());
            }
        });
    write_file(tmp / "go", "");
    // Joining first makes it safe to read `mine` without the lock, and waiting for the children
    // means their output files are finished before they are read.
    for (auto& t : threads) t.join();
    for (auto& c : children) EXPECT_EQ(c.wait(std::chrono::seconds(60)), std::optional<int>(0));

    // Both checks are needed: a lost request leaves 299 keys, while one claimed twice still leaves
    // 300 keys but has a count of 2.
    std::map<std::string, int> claims;
    for (const auto& id : mine) ++claims[id];
    for (int p = 0; p < kProcesses; ++p)
        for (const auto& id : lines_of(tmp / ("out" + std::to_string(p)))) ++claims[id];
    EXPECT_EQ(claims.size(), static_cast<std::size_t>(kRequests));
    for (const auto& [id, n] : claims) EXPECT_EQ(n, 1) << "request " << id;
    EXPECT_FALSE(rh::_has_pending(inbox));
    // A claim keeps the request's file in the inbox under another name, so 300 entries remain
    // though none is pending.
    EXPECT_EQ(all_names(inbox).size(), static_cast<std::size_t>(kRequests));
}

struct Job {
    fs::path dir;
    fs::path claimed;
};

// The action also serves as job id, folder and request name: "kill" gives the folder kill and
// inbox/kill.json. The task file is written before the request that points to it. `claimed` is
// only the expected path; nothing exists there yet.
Job drop_request(const fs::path& tmp, const std::string& action) {
    const fs::path dir = tmp / action;
    fs::create_directories(dir);
    write_file(dir / "task.json", R"({"task_id": "t", "task_type": "scripted", "action": ")" + action + "\"}");
    fs::create_directories(tmp / "inbox");
    put_request(tmp / "inbox", action + ".json",
                tsy::json::dumps(Json{{"job_id", action}, {"job_dir", dir.string()},
                                      {"task_file", (dir / "task.json").string()}}));
    return {dir, tmp / "inbox" / (action + ".json.claimed")};
}

TEST(SecondProgram, RunsAClaimedRequestToItsDoneMarker) {
    TempDir tmp;
    const Job job = drop_request(tmp.path(), "succeed");
    sp::Child child = sp::spawn({.argv = {RENDERHOST_SCRIPTED, "process", (tmp / "inbox").string()},
                                 .stderr_mode = sp::Stdio::null});
    EXPECT_EQ(child.wait(std::chrono::seconds(60)), std::optional<int>(0));
    EXPECT_EQ(read_file(job.dir / "server.done"), "0");
    EXPECT_EQ(tsy::json::loads(read_file(job.dir / "result.json"))["success"], true);
    EXPECT_FALSE(fs::exists(job.claimed));
}

TEST(SecondProgram, AKilledServerLeavesTheClaimForTheNextStart) {
    TempDir tmp;
    const Job job = drop_request(tmp.path(), "kill");
    sp::Child child = sp::spawn({.argv = {RENDERHOST_SCRIPTED, "process", (tmp / "inbox").string()},
                                 .stderr_mode = sp::Stdio::null});
    // A child ended by a signal reports the negated signal number, here -9 on Linux.
    EXPECT_EQ(child.wait(std::chrono::seconds(60)), std::optional<int>(-SIGKILL));
    EXPECT_TRUE(fs::exists(job.claimed));
    EXPECT_FALSE(fs::exists(job.dir / "server.done"));
    EXPECT_FALSE(fs::exists(job.dir / "result.json"));
}

}  // namespace race_test
