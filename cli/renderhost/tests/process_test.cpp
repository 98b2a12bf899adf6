// Running claimed requests: the result file, the done marker and the claimed file.
#include <regex>

#include <gtest/gtest.h>

#include <memory>

#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/service/service.h"
#include "cli/renderhost/renderhost.h"
#include "cli/renderhost/tests/scripted_task.h"
#include "cli/renderhost/tests/support.h"

namespace process_test {

using namespace renderhost_test;
namespace rh = tsy::renderhost;
using tsy::logging::Level;
using tsy::logging::LogCapture;

// The logger name that the tests pass to LogCapture, so their exact lists and counts cover the
// records written under this name.
constexpr const char* kLogger = "cli._renderhost";

// Each test builds a job folder with job(), derives a request from it with request(), hands that
// to rh::_process directly, then reads back the folder, the inbox and the log. No claiming step
// runs here, so request() has to put the claimed file in place itself.
class Process : public ::testing::Test {
protected:
    // The scripted kind has to be registered before a task file names it, and the inbox has to
    // exist before request() writes a claimed file into it.
    void SetUp() override {
        register_scripted_kind();
        fs::create_directory(tmp / "inbox");
    }

    // A job folder holding a task file with `task`.
    fs::path job(const std::string& name, const Json& task) {
        // An existing folder is accepted and its task.json replaced, so a test may call this again
        // with the same name; answers from an earlier run stay there until the next run replaces
        // them.
        const fs::path dir = tmp / name;
        fs::create_directories(dir);
        write_file(dir / "task.json", tsy::json::dumps(task));
        return dir;
    }
    // Builds a task of the scripted kind whose id follows from the action: "succeed" gives
    // "t-succeed". Keys in extra are assigned last, so they add to the defaults or replace them,
    // task_id included.
    static Json scripted(const std::string& action, Json extra = Json::object()) {
        Json t = {{"task_id", "t-" + action}, {"task_type", SCRIPTED}, {"action", action}};
        for (auto it = extra.begin(); it != extra.end(); ++it) t[it.key()] = it.value();
        return t;
    }
    // A claimed request for the job folder, its claimed file standing in the inbox.
    Json request(const fs::path& job_dir, const Json& job_id = "J1") {
        // The claim is named after the job folder: folder "keys" gives inbox/keys.json.claimed.
        // Jobs with different folder names therefore have separate claims.
        const fs::path claimed = tmp / "inbox" / (job_dir.filename().string() + ".json.claimed");
        write_file(claimed, "{}");
        Json req = Json::object();
        // A null id leaves the key out altogether, which is a different input from an empty
        // string. No config_file is set either, so a plain request logs "config=(none)".
        if (!job_id.is_null()) req["job_id"] = job_id;
        req["job_dir"] = job_dir.string();
        req["task_file"] = (job_dir / "task.json").string();
        req["_claimed_path"] = claimed.string();
        return req;
    }
    static Json result_of(const fs::path& job_dir) { return tsy::json::loads(read_file(job_dir / "result.json")); }

    // Declared before the cache, so it is destroyed after it: the folder still exists while the
    // cache goes away.
    TempDir tmp;
    rh::ServiceCache cache;
};

TEST_F(Process, TheResultDecidesTheDoneMarker) {
    struct Case {
        const char* action;
        const char* done;
        bool success;
        bool cancelled;
    };
    // The marker holds 0 for success, 2 for a cancelled job and 1 for a failure. A cancelled job
    // also has success false, so success alone does not tell 1 from 2.
    const Case cases[] = {{"succeed", "0", true, false}, {"cancelled", "2", false, true}, {"fail", "1", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        const fs::path dir = job(c.action, scripted(c.action));
        const Json req = request(dir);
        LogCapture capture;
        rh::_process(req, cache);
        EXPECT_EQ(read_file(dir / "server.done"), c.done);
        const Json result = result_of(dir);
        EXPECT_EQ(result["task_id"], "t-" + std::string(c.action));
        EXPECT_EQ(result["success"], c.success);
        EXPECT_EQ(result["cancelled"], c.cancelled);
        // The vectors are compared element by element, so the order of the keys in the result file
        // is part of the check.
        EXPECT_EQ(tsy::testing::keys_of(result),
                  (std::vector<std::string>{"task_id", "success", "cancelled", "elapsed_sec", "error"}));
        EXPECT_TRUE(fs::exists(dir / "progress.json"));
        EXPECT_FALSE(fs::exists(req["_claimed_path"].get<std::string>()));
        const std::string task_file = (dir / "task.json").string();
        // The elapsed time is the machine's: only its form is checked.
        std::vector<std::string> lines = capture.messages(kLogger);
        // Replaces a time with exactly one decimal, such as "elapsed=0.3s", by a fixed text. A
        // time in another form would be left alone and fail the comparison below.
        for (std::string& line : lines) line = std::regex_replace(line, std::regex("elapsed=[0-9]+\\.[0-9]s"), "elapsed=N.Ns");
        // The full list fixes both the wording and the order of the records: the result is
        // reported written before the done marker is.
        EXPECT_EQ(lines,
                  (std::vector<std::string>{
                      "job J1: claimed (task_file=" + task_file + ")",
                      "job J1: task loaded (type=scripted id=t-" + std::string(c.action) + ", config=(none))",
                      std::string("job J1: execute_task finished (success=") + (c.success ? "True" : "False") +
                          ", elapsed=N.Ns)",
                      "job J1: result written to " + (dir / "result.json").string(),
                      "job J1: done marker written (code=" + std::string(c.done) + ")",
                  }));
    }
}

// A farm request's job and task ids are names from outside: with what a terminal or a log
// reader acts on in them (a title change, a screen clear, a bell, a line feed before a
// forged line, C1 controls as characters and as stray bytes, direction overrides and
// isolates), each log record shows them escaped, on one line.
TEST_F(Process, IdsWithControlBytesReachTheLogEscapedOneRecordALine) {
    // Every id starts with J followed directly by something that must be escaped, which the last
    // check of the loop relies on. Some literals are split because a hex escape takes in all hex
    // digits that follow: without the split, "\x9b" and "31m" would be read as one larger escape.
    const std::string ids[] = {"J\x1b]0;retitled\x07", "J\x1b[2J\x1b[H", "J\x07\x07", "J\nCRITICAL forged",
                               "J\xc2\x9b" "31m", "J\xc2\x9d" "0;t\xc2\x9c", "J\x9b" "31m\x9d",
                               "J\xe2\x80\xae" "gnp", "J\xe2\x81\xa6" "x\xe2\x81\xa9\xe2\x80\xaa" "y\xe2\x80\xac"};
    // The raw forms that must not reach a record.
    const std::string raw[] = {"\xc2\x9b", "\xc2\x9c", "\xc2\x9d", "\xe2\x80\xae", "\xe2\x81\xa6",
                               "\xe2\x81\xa9", "\xe2\x80\xaa", "\xe2\x80\xac"};
    for (const std::string& id : ids) {
        SCOPED_TRACE(tsy::json::dumps(Json(id)));
        // The extra task_id replaces the default "t-fail", so the task's id carries the same bytes
        // into the log as the job's id does.
        const fs::path dir = job("ids", scripted("fail", {{"task_id", id + " task"}}));
        LogCapture capture;
        rh::_process(request(dir, id), cache);
        const std::vector<std::string> lines = capture.messages(kLogger);
        ASSERT_FALSE(lines.empty());
        for (const std::string& line : lines) {
            for (std::size_t i = 0; i < line.size(); ++i) {
                // Plain char may be signed, in which case a byte such as 0x9B would be negative
                // and fail the range test below although it belongs to a valid character.
                const auto c = static_cast<unsigned char>(line[i]);
                EXPECT_TRUE(c == '\t' || (c >= 0x20 && c != 0x7F)) << "a raw control byte " << int(c) << " in " << line;
                // A byte 0x80-0x9F only ever continues a character here, never stands alone.
                if (c >= 0x80 && c <= 0x9F) {
                    // In "J\x9b" the byte before is the letter J, below 0x80, so an unescaped
                    // stray byte fails here. The pair C2 9B would pass, which is why the encoded
                    // forms are searched for separately.
                    EXPECT_TRUE(i > 0 && static_cast<unsigned char>(line[i - 1]) >= 0x80) << "a stray byte in " << line;
                }
            }
            // Complete encoded characters get through the byte checks above, so each one is looked
            // for as a whole.
            for (const std::string& r : raw) EXPECT_EQ(line.find(r), std::string::npos) << line;
        }
        // A backslash right after the J shows that the id was escaped rather than dropped or cut
        // short.
        EXPECT_NE(lines.front().find("job J\\"), std::string::npos) << lines.front();
    }
}

TEST_F(Process, AHarnessFailureWritesTheCrashResult) {
    struct Case {
        const char* name;
        Json task;
        Json job_id;
        // The exact bytes expected in result.json. Empty stands for the loader's refusal, whose
        // message holds the temporary folder's path and so is put together in the loop.
        std::string crash;
    };
    const Case cases[] = {
        {"loader refuses", Json{{"task_id", "x"}}, "J1", ""},
        {"raise", scripted("raise"), "J1", R"({"task_id": "J1", "success": false, "error": "ValueError: scripted raise"})"},
        {"empty message", scripted("raise", {{"message", ""}}), "J1",
         R"({"task_id": "J1", "success": false, "error": "ValueError: "})"},
        {"non-ASCII message", scripted("raise", {{"message", "caf\u00e9 \u2713 \U0001F600"}}), "J1",
         R"({"task_id": "J1", "success": false, "error": "ValueError: caf\u00e9 \u2713 \ud83d\ude00"})"},
        {"numeric job id", scripted("raise"), 42, R"({"task_id": "42", "success": false, "error": "ValueError: scripted raise"})"},
        {"no job id", scripted("raise"), nullptr, R"({"task_id": "", "success": false, "error": "ValueError: scripted raise"})"},
        {"empty job id", scripted("raise"), "", R"({"task_id": "", "success": false, "error": "ValueError: scripted raise"})"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case keeps one case's answers and claim from satisfying the checks of
        // the next.
        const fs::path dir = job("crash" + std::to_string(n++), c.task);
        const Json req = request(dir, c.job_id);
        LogCapture capture;
        rh::_process(req, cache);
        std::string crash = c.crash;
        if (crash.empty())
            crash = R"({"task_id": "J1", "success": false, "error": "ValueError: task file )" +
                    (dir / "task.json").string() + R"(: missing key \"task_type\""})";
        EXPECT_EQ(read_file(dir / "result.json"), crash);
        EXPECT_EQ(read_file(dir / "server.done"), "1");
        EXPECT_FALSE(fs::exists(req["_claimed_path"].get<std::string>()));
        // The id as the log shows it, with 42 being the one numeric case in the table. For a
        // missing or empty id the record starts with "job  crashed", with two spaces.
        const std::string id = c.job_id.is_number() ? "42" : c.job_id.is_string() ? c.job_id.get<std::string>() : "";
        const auto errors = capture.messages(kLogger, Level::error);
        ASSERT_EQ(errors.size(), 1u);
        // The record's second line is shown escaped: one record is one line.
        EXPECT_TRUE(errors[0].starts_with("job " + id + " crashed in server harness\\x0aValueError: ")) << errors[0];
        // The "task loaded" record follows a successful load, so a refused task file must not
        // produce it.
        if (std::string(c.name) == "loader refuses") {
            EXPECT_FALSE(capture.contains("task loaded"));
        }
    }
}

// A service that notes, when it goes, whether the crash result had been written yet.
struct Probe {
    int made = 0;
    // Gets one entry for each service destroyed, so its length also tells how many teardowns took
    // place.
    std::vector<bool> result_there_at_teardown;
    fs::path watched;
};

// Shares ownership of the probe because the second service is still in the fixture's cache when
// the test body ends, and its destructor writes to the probe once more.
class ProbedService : public tsy::service::RuzevuzidService {
public:
    explicit ProbedService(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) { ++probe_->made; }
    ~ProbedService() override { probe_->result_there_at_teardown.push_back(fs::exists(probe_->watched)); }

private:
    std::shared_ptr<Probe> probe_;
};

TEST_F(Process, ACrashTearsTheServiceDownFirstAndTheCacheServesOn) {
    auto probe = std::make_shared<Probe>();
    cache.set_factory([probe] { return std::make_unique<ProbedService>(probe); });

    // The first job makes the cache create a service; without one there would be nothing for the
    // crash to tear down.
    rh::_process(request(job("first", scripted("succeed", {{"use_service", true}}))), cache);
    EXPECT_EQ(probe->made, 1);
    ASSERT_TRUE(cache.has_service());

    const fs::path crashed = job("crashed", scripted("raise"));
    // Set before the crashing run because the service's destructor reads this path at the moment
    // it goes.
    probe->watched = crashed / "result.json";
    rh::_process(request(crashed), cache);
    // One entry, false: the service was torn down once, and result.json did not exist yet at that
    // time.
    EXPECT_EQ(probe->result_there_at_teardown, std::vector<bool>{false});
    EXPECT_FALSE(cache.has_service());
    EXPECT_EQ(read_file(crashed / "server.done"), "1");

    const fs::path next = job("next", scripted("succeed", {{"use_service", true}}));
    rh::_process(request(next), cache);
    // The cache kept its factory through the crash and built a second service from it.
    EXPECT_EQ(probe->made, 2);
    EXPECT_EQ(read_file(next / "server.done"), "0");
}

TEST_F(Process, TheRequestsConfigWinsOverTheDefault) {
    write_file(tmp / "a.json", "{}");
    write_file(tmp / "b.json", R"({"projects_dir": "/p"})");
    struct Case {
        const char* name;
        Json config_file;
        std::optional<std::string> default_config;
        std::string shown;
        const char* done;
    };
    // An empty config_file counts as not given, just like a missing one, and lets the default
    // through. With neither, the log shows "(none)" and the job still succeeds.
    const Case cases[] = {
        {"request's", (tmp / "a.json").string(), (tmp / "b.json").string(), (tmp / "a.json").string(), "0"},
        {"empty: default", "", (tmp / "b.json").string(), (tmp / "b.json").string(), "0"},
        {"neither", nullptr, std::nullopt, "(none)", "0"},
        // The loader is handed the default: a missing file is a crash.
        {"missing default", nullptr, (tmp / "missing.json").string(), (tmp / "missing.json").string(), "1"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = job("cfg" + std::to_string(n++), scripted("succeed"));
        Json req = request(dir);
        if (!c.config_file.is_null()) req["config_file"] = c.config_file;
        LogCapture capture;
        rh::_process(req, cache, c.default_config);
        // This record is expected for the missing default too, although that job ends with 1: the
        // chosen path is logged before the failure to read it ends the run.
        EXPECT_TRUE(capture.contains("job J1: task loaded (type=scripted id=t-succeed, config=" + c.shown + ")"));
        EXPECT_EQ(read_file(dir / "server.done"), c.done);
    }
}

TEST_F(Process, ARequestThatCannotRunEndsAndGivesItsClaimUp) {
    // Left claimed, such a request would fail again in every session that reclaimed it.
    // With a job folder it ends there as failed; without one it can only be dropped.
    struct Case {
        const char* name;
        // The key to erase from the request, or null to erase none; a job_dir that is not null
        // replaces the request's own.
        const char* drop;
        Json job_dir;
        std::string warning;  // empty: answered in the job folder
    };
    const fs::path dir = job("keys", scripted("succeed"));
    const std::string claimed = (tmp / "inbox" / "keys.json.claimed").string();
    // The order matters because the cases share one folder. The two that cannot be answered come
    // first and expect nothing but task.json in it; the last one leaves its answers there.
    const Case cases[] = {
        {"no job_dir", "job_dir", nullptr, "request " + claimed + " (job J1) names no \"job_dir\""},
        {"job_dir no text", nullptr, 7, "request " + claimed + " (job J1) has a \"job_dir\" that is no path text (number)"},
        {"no task_file", "task_file", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, since the run before removed the claimed file.
        Json req = request(dir);
        if (c.drop) req.erase(c.drop);
        if (!c.job_dir.is_null()) req["job_dir"] = c.job_dir;
        LogCapture capture;
        EXPECT_NO_THROW(rh::_process(req, cache));
        EXPECT_FALSE(fs::exists(req["_claimed_path"].get<std::string>()));
        if (c.warning.empty()) {
            EXPECT_EQ(read_file(dir / "server.done"), "1");
            EXPECT_EQ(read_file(dir / "result.json"),
                      R"({"task_id": "J1", "success": false, "error": "ValueError: request )" + claimed +
                          R"( names no \"task_file\""})");
        } else {
            EXPECT_EQ(capture.messages(kLogger, Level::warning),
                      std::vector<std::string>{c.warning + " -- it cannot be answered; its claim is removed"});
            // No answer may land in the folder that the request failed to name properly.
            EXPECT_EQ(all_names(dir), std::vector<std::string>{"task.json"});
        }
    }
}

TEST_F(Process, AnswersReplaceLinksPlantedInTheJobFolderWithoutFollowingThem) {
    // Links to files outside the job folder stand at both answers' names; the answers
    // take their places and the outside files stay as they were.
    const fs::path dir = job("planted", {{"task_id", "x"}, {"task_type", "no-such-kind"}});
    write_file(tmp / "outside-result", "keep me");
    write_file(tmp / "outside-done", "keep me too");
    fs::create_symlink(tmp / "outside-result", dir / "result.json");
    fs::create_symlink(tmp / "outside-done", dir / "server.done");
    const Json req = request(dir);
    rh::_process(req, cache);
    EXPECT_EQ(read_file(tmp / "outside-result"), "keep me");
    EXPECT_EQ(read_file(tmp / "outside-done"), "keep me too");
    for (const char* name : {"result.json", "server.done"}) {
        SCOPED_TRACE(name);
        // Both checks are needed: is_regular_file follows links, so a link to an ordinary file
        // would pass it alone.
        EXPECT_FALSE(fs::is_symlink(dir / name));
        EXPECT_TRUE(fs::is_regular_file(dir / name));
    }
    EXPECT_EQ(read_file(dir / "server.done"), "1");
    EXPECT_NE(read_file(dir / "result.json").find("\"success\": false"), std::string::npos);
    // No temporary file is left beside them.
    EXPECT_EQ(all_names(dir), (std::vector<std::string>{"result.json", "server.done", "task.json"}));
}

TEST_F(Process, AMissingJobFolderLogsBothWritesAndGivesTheClaimUp) {
    const fs::path dir = job("real", scripted("succeed"));
    Json req = request(dir);
    // Only the job folder is changed; task_file still names the real one, so the task can be
    // loaded and it is the answers that have nowhere to go.
    req["job_dir"] = (tmp / "gone").string();
    LogCapture capture;
    rh::_process(req, cache);
    EXPECT_FALSE(fs::exists(tmp / "gone"));
    // One record for each failed write: failing to write the result does not keep the done marker
    // from being tried.
    EXPECT_EQ(capture.messages(kLogger, Level::error).size(), 2u);
    EXPECT_TRUE(capture.contains("failed to write result " + (tmp / "gone/result.json").string()));
    EXPECT_TRUE(capture.contains("failed to write done marker " + (tmp / "gone/server.done").string()));
    EXPECT_FALSE(fs::exists(req["_claimed_path"].get<std::string>()));
}

TEST_F(Process, WithoutAClaimedPathNothingIsRemoved) {
    for (const Json& claimed : {Json(nullptr), Json("")}) {
        const fs::path dir = job(claimed.is_null() ? "none" : "empty", scripted("succeed"));
        Json req = request(dir);
        // Remembered before the key is erased or emptied, so that the file in the inbox can still
        // be checked afterwards.
        const fs::path standing = req["_claimed_path"].get<std::string>();
        if (claimed.is_null()) req.erase("_claimed_path");
        else req["_claimed_path"] = claimed;
        rh::_process(req, cache);
        EXPECT_EQ(read_file(dir / "server.done"), "0");
        EXPECT_TRUE(fs::exists(standing));
    }
}

}  // namespace process_test
