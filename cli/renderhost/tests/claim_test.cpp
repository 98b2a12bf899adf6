// Claiming requests from real inbox folders.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/base/tests/cutfs/cut_fs.h"
#include "cli/renderhost/renderhost.h"
#include "cli/renderhost/tests/support.h"

namespace claim_test {

using namespace renderhost_test;
namespace rh = tsy::renderhost;
using tsy::logging::Level;
using tsy::logging::LogCapture;

constexpr const char* kLogger = "cli._renderhost";

std::string job_of(const std::optional<Json>& req) { return req ? req->value("job_id", "?") : "(none)"; }

std::string request(const std::string& id) { return R"({"job_id": ")" + id + R"(", "job_dir": "/jobs/)" + id + "\"}"; }

TEST(Claim, OldestFirstWhateverTheNames) {
    TempDir inbox;
    put_request(inbox.path(), "a.json", request("a"), 30);
    put_request(inbox.path(), "b.json", request("b"), 10);
    put_request(inbox.path(), "c.json", request("c"), 20);
    EXPECT_EQ(job_of(rh::_claim_next(inbox.path())), "b");
    EXPECT_EQ(job_of(rh::_claim_next(inbox.path())), "c");
    EXPECT_EQ(job_of(rh::_claim_next(inbox.path())), "a");
    EXPECT_EQ(rh::_claim_next(inbox.path()), std::nullopt);
    EXPECT_EQ(all_names(inbox.path()),
              (std::vector<std::string>{"a.json.claimed", "b.json.claimed", "c.json.claimed"}));
}

TEST(Claim, EqualTimesGoInListingOrder) {
    TempDir inbox;
    for (const char* id : {"m", "x", "b", "q", "a", "k"}) put_request(inbox.path(), std::string(id) + ".json", request(id), 5);
    std::vector<std::string> listing;
    for (const auto& e : fs::directory_iterator(inbox.path())) listing.push_back(e.path().stem().string());
    std::vector<std::string> claimed;
    while (auto req = rh::_claim_next(inbox.path())) claimed.push_back(job_of(req));
    EXPECT_EQ(claimed, listing);
}

TEST(Claim, NothingToClaimIsNoneAndSilent) {
    struct Case {
        const char* name;
        std::vector<std::string> entries;
    };
    const Case cases[] = {
        {"empty", {}},
        {"claimed, stop and hidden", {"a.json.claimed", ".stop", ".b.json", ".json", ".hidden"}},
        {"near misses", {"a.JSON", "a.jsonx", "a.json~", "json"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir inbox;
        for (const auto& e : c.entries) write_file(inbox / e, request("x"));
        LogCapture capture;
        EXPECT_EQ(rh::_claim_next(inbox.path()), std::nullopt);
        EXPECT_TRUE(capture.messages(kLogger).empty());
        EXPECT_EQ(all_names(inbox.path()), [&] {
            auto v = c.entries;
            std::sort(v.begin(), v.end());
            return v;
        }());
    }
    TempDir tmp;
    EXPECT_EQ(rh::_claim_next(tmp / "missing"), std::nullopt);
    write_file(tmp / "file", "");
    EXPECT_EQ(rh::_claim_next(tmp / "file"), std::nullopt);
}

TEST(Claim, AnUnreadableRequestIsDiscardedAndTheNextClaimed) {
    struct Case {
        const char* name;
        std::string content;
        const char* detail;
    };
    const Case cases[] = {
        {"empty", "", "JSONDecodeError: "},
        {"invalid UTF-8", "{\"job_id\": \"\xff\"}", "ValueError: "},
        {"byte-order mark", "\xEF\xBB\xBF{\"job_id\": \"bom\"}", "ValueError: Unexpected UTF-8 BOM"},
        {"not JSON", "{job_id: 1}", "JSONDecodeError: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir inbox;
        put_request(inbox.path(), "bad.json", c.content, 1);
        put_request(inbox.path(), "good.json", request("good"), 2);
        LogCapture capture;
        EXPECT_EQ(job_of(rh::_claim_next(inbox.path())), "good");
        const auto errors = capture.messages(kLogger, Level::error);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].starts_with("discarding unreadable request " + (inbox / "bad.json.claimed").string() +
                                          "\\x0a" + c.detail))
            << errors[0];
        EXPECT_EQ(all_names(inbox.path()), std::vector<std::string>{"good.json.claimed"});
    }
}

TEST(Claim, AValueThatIsNoObjectIsDiscardedWithAWarning) {
    // It can never run: left claimed it would fail again in every session that took it up.
    const std::pair<const char*, const char*> cases[] = {
        {"null", "null"}, {"[1, 2]", "array"}, {"\"text\"", "string"}, {"7", "number"}, {"true", "boolean"}};
    for (const auto& [content, type] : cases) {
        SCOPED_TRACE(content);
        TempDir inbox;
        put_request(inbox.path(), "odd.json", content, 1);
        put_request(inbox.path(), "next.json", request("next"), 2);
        LogCapture capture;
        EXPECT_EQ(job_of(rh::_claim_next(inbox.path())), "next");
        EXPECT_EQ(capture.messages(kLogger, Level::warning),
                  std::vector<std::string>{"discarding request " + (inbox / "odd.json.claimed").string() +
                                           ": it holds a JSON " + type + ", not an object"});
        EXPECT_EQ(all_names(inbox.path()), std::vector<std::string>{"next.json.claimed"});
    }
}

TEST(Claim, AnOwnedClaimRecordsItsOwnerAndClearsTheEarlierAnswers) {
    TempDir tmp;
    const fs::path inbox = tmp / "inbox";
    const fs::path job = tmp / "job";
    fs::create_directories(inbox);
    fs::create_directories(job);
    // A request dropped again under the same id: its job folder holds the last run's answers.
    write_file(job / "server.done", "2");
    write_file(job / "result.json", R"({"success": false, "cancelled": true})");
    write_file(job / "progress.json", "{}");
    const Json sent = {{"job_id", "again"}, {"job_dir", job.string()}, {"_claimed_by", {{"session", "0000dead"}}}};
    put_request(inbox, "again.json", tsy::json::dumps(sent), 5.0);
    const auto dropped = fs::last_write_time(inbox / "again.json");

    const rh::detail::ClaimOwner me = rh::detail::ClaimOwner::of_this_process();
    const auto req = rh::detail::claim_next(inbox, &me);
    ASSERT_TRUE(req);
    // The record is the request as sent: the owner lives in the claimed file alone.
    EXPECT_EQ(tsy::json::dumps(*req), R"({"job_id": "again", "job_dir": ")" + job.string() +
                                          R"(", "_claimed_path": ")" + (inbox / "again.json.claimed").string() + "\"}");
    const Json stored = tsy::json::loads(read_file(inbox / "again.json.claimed"));
    // The owner, and a nonce of this one claim's own.
    Json recorded = stored["_claimed_by"];
    ASSERT_TRUE(recorded.contains("nonce"));
    EXPECT_EQ(recorded["nonce"].get<std::string>().size(), 32u);
    recorded.erase("nonce");
    EXPECT_EQ(recorded, me.to_json());
    EXPECT_EQ(stored["_claimed_by"]["pid"], ::getpid());
    EXPECT_EQ(stored["job_id"], "again");
    EXPECT_EQ(fs::last_write_time(inbox / "again.json.claimed"), dropped);
    EXPECT_EQ(all_names(inbox), std::vector<std::string>{"again.json.claimed"});
    EXPECT_EQ(all_names(job), std::vector<std::string>{"progress.json"});
}

// On the write-dropping file system: cut at any of the claim's renames, or right after it,
// the inbox holds the request whole under one of its two names; the claim that records its
// owner never replaces the request's only copy by an unflushed file. (That the claim is on
// disk before its job starts: PipelineJob.AnAnsweredRequestIsAnsweredOnceThroughACutRightAfter.)
TEST(Claim, ACutAtAnyOfItsRenamesLeavesTheRequestWholeUnderOneName) {
    if (const std::string why = tsy::testing::CutFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const bool with_owner : {false, true}) {
        SCOPED_TRACE(with_owner ? "with its owner recorded" : "without an owner");
        TempDir tmp;
        put_request(tmp / "backing", "j1.json", request("j1"), 5);
        tsy::testing::CutFs disk(tmp / "backing", tmp / "mount", {.cuts_at_renames = tmp / "cuts"});
        const rh::detail::ClaimOwner me = rh::detail::ClaimOwner::of_this_process();
        ASSERT_TRUE(rh::detail::claim_next(disk.root(), with_owner ? &me : nullptr));
        disk.cut();
        fs::copy(disk.root(), tmp / "cuts" / "after", fs::copy_options::recursive);
        for (const auto& cut : fs::directory_iterator(tmp / "cuts")) {
            SCOPED_TRACE("cut at " + cut.path().filename().string());
            std::vector<std::string> shown;
            for (const std::string& name : all_names(cut.path()))
                if (!name.starts_with(".")) shown.push_back(name);
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(tsy::json::loads(read_file(cut.path() / shown[0]))["job_id"], "j1");
        }
    }
}

TEST(Claim, AFolderOrDanglingLinkIsPassedOver) {
    TempDir inbox;
    fs::create_directory(inbox / "dir.json");
    set_mtime(inbox / "dir.json", 1);
    fs::create_symlink(inbox / "nowhere", inbox / "dangling.json");
    put_request(inbox.path(), "real.json", request("real"), 2);
    LogCapture capture;
    EXPECT_EQ(job_of(rh::_claim_next(inbox.path())), "real");
    // Every read of a folder fails with an operating-system error: it stays claimed.
    EXPECT_EQ(capture.messages(kLogger, Level::warning),
              std::vector<std::string>{"could not read claimed request " + (inbox / "dir.json.claimed").string() +
                                       " -- skipping"});
    EXPECT_TRUE(fs::is_directory(inbox / "dir.json.claimed"));
    EXPECT_TRUE(fs::is_symlink(inbox / "dangling.json"));
}

TEST(Claim, TheClaimedPathIsSetAsTheCallerGaveTheInbox) {
    TempDir tmp;
    const fs::path inbox = tmp / "inbox";
    fs::create_directory(inbox);
    put_request(inbox, "7.json", R"({"job_id": "7", "_claimed_path": "/elsewhere", "extra": [1, {"k": null}]})");
    const fs::path relative = fs::relative(inbox, fs::current_path());
    ASSERT_TRUE(relative.is_relative());
    const auto req = rh::_claim_next(relative);
    ASSERT_TRUE(req);
    EXPECT_EQ(tsy::json::dumps(*req), R"({"job_id": "7", "_claimed_path": ")" + (relative / "7.json.claimed").string() +
                                          R"(", "extra": [1, {"k": null}]})");
}

TEST(Claim, NeverReplacesALiveClaimedFile) {
    TempDir inbox;
    write_file(inbox / "42.json.claimed", request("first"));
    put_request(inbox.path(), "42.json", request("second"), 1);
    put_request(inbox.path(), "43.json", request("other"), 2);
    LogCapture capture;
    EXPECT_EQ(job_of(rh::_claim_next(inbox.path())), "other");
    EXPECT_EQ(capture.messages(kLogger, Level::warning),
              std::vector<std::string>{"request " + (inbox / "42.json").string() + " not claimed: " +
                                       (inbox / "42.json.claimed").string() + " is still claimed -- leaving it pending"});
    EXPECT_EQ(read_file(inbox / "42.json.claimed"), request("first"));
    EXPECT_EQ(read_file(inbox / "42.json"), request("second"));
    EXPECT_TRUE(rh::_has_pending(inbox.path()));

    // Idle workers look again at every poll; the warning is not repeated.
    capture.clear();
    EXPECT_EQ(rh::_claim_next(inbox.path()), std::nullopt);
    EXPECT_TRUE(capture.messages(kLogger).empty());

    // Once the first claim is done with, the waiting request is claimed in its turn.
    rh::_safe_unlink(inbox / "42.json.claimed");
    EXPECT_EQ(job_of(rh::_claim_next(inbox.path())), "second");
}

TEST(Claim, AClaimGivenBackWaitsWithoutItsOwnerInItsPlace) {
    // A waiting request that still named the session that gave it back would, once that
    // session had ended, pass for its stale claim the moment another session claimed it.
    // While the request's name is taken, the claim stays, still the session's.
    struct Case {
        const char* name;
        bool name_taken;
    };
    const Case cases[] = {{"name free", false}, {"name taken", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path inbox = tmp / "inbox";
        fs::create_directories(inbox);
        put_request(inbox, "r.json", request("r"), 5.0);
        const auto dropped = fs::last_write_time(inbox / "r.json");
        const rh::detail::ClaimOwner me = rh::detail::ClaimOwner::of_this_process();
        ASSERT_EQ(job_of(rh::detail::claim_next(inbox, &me)), "r");
        const fs::path claimed = inbox / "r.json.claimed";
        const std::string owned = read_file(claimed);
        if (c.name_taken) put_request(inbox, "r.json", request("dropped again"), 9.0);

        if (c.name_taken) {
            try {
                rh::detail::give_back_claim(claimed, me.session);
                ADD_FAILURE() << "given back over a waiting request";
            } catch (const fs::filesystem_error& e) {
                EXPECT_EQ(e.code(), std::errc::file_exists);
            }
            EXPECT_EQ(read_file(claimed), owned);
            EXPECT_EQ(read_file(inbox / "r.json"), request("dropped again"));
            EXPECT_EQ(all_names(inbox), (std::vector<std::string>{"r.json", "r.json.claimed"}));
        } else {
            rh::detail::give_back_claim(claimed, me.session);
            EXPECT_EQ(tsy::json::loads(read_file(inbox / "r.json")), tsy::json::loads(request("r")));
            EXPECT_EQ(fs::last_write_time(inbox / "r.json"), dropped);
            EXPECT_EQ(all_names(inbox), std::vector<std::string>{"r.json"});
        }
    }
}

TEST(Claim, AClaimOnItsWayBackOrAStaleListingIsNoWaitingRequest) {
    // The request and its claimed name both stand for a moment only: a claim given back
    // by a link and then the removal of its claimed name, or a listing older than the
    // claim. No warning: nothing waits for an earlier claim.
    struct Case {
        const char* name;
        const char* goes;  // the name that goes a moment after the claim meets both
    };
    const Case cases[] = {{"claim on its way back", "42.json.claimed"}, {"stale listing", "42.json"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir inbox;
        write_file(inbox / "42.json.claimed", request("first"));
        put_request(inbox.path(), "42.json", request("first"), 1);
        LogCapture capture;
        std::thread going([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            fs::remove(inbox / c.goes);
        });
        const auto req = rh::_claim_next(inbox.path());
        going.join();
        EXPECT_TRUE(capture.messages(kLogger, Level::warning).empty());
        (void)req;
    }
}

TEST(Pending, NamesOnly) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        bool pending;
    };
    const Case cases[] = {
        {"empty", {}, false},
        {"claimed and stop", {"a.json.claimed", ".stop"}, false},
        {"hidden", {".a.json", ".json", ".x"}, false},
        {"one request among claims", {"a.json.claimed", "b.json", "c.json.claimed"}, true},
        {"longer name", {"a.json.bak"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir inbox;
        for (const auto& f : c.files) write_file(inbox / f, "");
        EXPECT_EQ(rh::_has_pending(inbox.path()), c.pending);
    }
    TempDir tmp;
    fs::create_directory(tmp / "folder.json");
    EXPECT_TRUE(rh::_has_pending(tmp.path()));
    EXPECT_FALSE(rh::_has_pending(tmp / "missing"));
    TempDir dangling;
    fs::create_symlink(dangling / "nowhere", dangling / "x.json");
    EXPECT_FALSE(rh::_has_pending(dangling.path()));
}

TEST(Pending, AnUnreadableInboxHoldsNothing) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    TempDir tmp;
    write_file(tmp / "inbox/a.json", "{}");
    fs::permissions(tmp / "inbox", fs::perms::none);
    EXPECT_FALSE(rh::_has_pending(tmp / "inbox"));
    EXPECT_EQ(rh::_claim_next(tmp / "inbox"), std::nullopt);
    fs::permissions(tmp / "inbox", fs::perms::owner_all);
}

TEST(SafeUnlink, IgnoresEveryFailure) {
    TempDir tmp;
    write_file(tmp / "f", "x");
    fs::create_directory(tmp / "d");
    LogCapture capture;
    rh::_safe_unlink(tmp / "f");
    EXPECT_FALSE(fs::exists(tmp / "f"));
    rh::_safe_unlink(tmp / "f");
    rh::_safe_unlink(tmp / "missing");
    rh::_safe_unlink(tmp / "d");
    EXPECT_TRUE(fs::is_directory(tmp / "d"));
    EXPECT_TRUE(capture.records().empty());
}

TEST(Claim, OneListingServesThousandsOfClaimsOldestFirst) {
    // Listed once per claim, 4,000 requests would cost 16 million looks at the inbox.
    constexpr int kRequests = 4000;
    TempDir inbox;
    for (int i = 0; i < kRequests; ++i)
        put_request(inbox.path(), "r" + std::to_string(i) + ".json", request(std::to_string(i)), 10 + i * 0.001);
    double now = 0.0;
    rh::detail::Listing listing([&] { return now; });
    // Counted in this thread's CPU seconds: the looks at the inbox are work, and a loaded
    // machine stretches the wall's clock, not the work.
    const double t0 = thread_cpu_seconds();
    for (int i = 0; i < kRequests; ++i) {
        ASSERT_EQ(job_of(rh::detail::claim_next_from(inbox.path(), nullptr, listing)), std::to_string(i));
        if (i == 10) {
            // Dropped behind the listing in hand: served in turn, once the listing is old.
            put_request(inbox.path(), "late.json", request("late"), 1);
            put_request(inbox.path(), "newest.json", request("newest"), 100);
        }
    }
    EXPECT_LT(thread_cpu_seconds() - t0, 10.0);
    // A listing used up is made again within the same claim: the newest is served at once.
    EXPECT_EQ(job_of(rh::detail::claim_next_from(inbox.path(), nullptr, listing)), "late");
    EXPECT_EQ(job_of(rh::detail::claim_next_from(inbox.path(), nullptr, listing)), "newest");
    EXPECT_EQ(rh::detail::claim_next_from(inbox.path(), nullptr, listing), std::nullopt);

    // An older request dropped while a listing serves waits until the listing is old.
    put_request(inbox.path(), "x.json", request("x"), 50);
    put_request(inbox.path(), "y.json", request("y"), 51);
    EXPECT_EQ(job_of(rh::detail::claim_next_from(inbox.path(), nullptr, listing)), "x");
    put_request(inbox.path(), "older.json", request("older"), 5);
    EXPECT_EQ(job_of(rh::detail::claim_next_from(inbox.path(), nullptr, listing)), "y");
    put_request(inbox.path(), "z.json", request("z"), 60);
    now += rh::detail::LISTING_LIFE + 0.1;
    EXPECT_EQ(job_of(rh::detail::claim_next_from(inbox.path(), nullptr, listing)), "older");
    EXPECT_EQ(job_of(rh::detail::claim_next_from(inbox.path(), nullptr, listing)), "z");
}

TEST(Claim, AListingSharedByWorkersRestsOncePassedOverUntilItsPollIsDone) {
    // Two workers of a session share one listing: the one that finds it used up just
    // after the other made it lists nothing again until a poll has gone by.
    TempDir inbox;
    put_request(inbox.path(), "busy.json", request("busy"), 10);
    double now = 0.0;
    rh::detail::Listing listing([&] { return now; });
    listing.rest_when_used_up(0.5);
    const rh::detail::PassOver busy = [](const rh::detail::Candidate&) { return true; };
    EXPECT_EQ(rh::detail::claim_next_from(inbox.path(), nullptr, listing, busy), std::nullopt);
    put_request(inbox.path(), "ready.json", request("ready"), 20);
    now += 0.25;
    EXPECT_EQ(rh::detail::claim_next_from(inbox.path(), nullptr, listing, busy), std::nullopt);
    EXPECT_EQ(rh::detail::claim_next_from(inbox.path(), nullptr, listing), std::nullopt) << "resting";
    now += 0.3;
    EXPECT_EQ(job_of(rh::detail::claim_next_from(inbox.path(), nullptr, listing)), "busy");
    EXPECT_EQ(job_of(rh::detail::claim_next_from(inbox.path(), nullptr, listing)), "ready");
}

}  // namespace claim_test
