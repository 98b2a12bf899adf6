// The task file, the result text, the worker config, the progress file, the service cache,
// the run of a pipeline job through the dispatch and its session's way back to the project.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/logging.h"
#include "backend/base/jobs/progress.h"
#include "backend/base/tests/support.h"
#include "backend/project/project_file.h"
#include "backend/promptbench/session.h"
#include "backend/service/service.h"
#include "backend/shotmemo/tests/support.h"
#include "backend/base/core/small_file.h"
#include "cli/farm_task/farm_task.h"

namespace farm_task_test {

namespace fs = std::filesystem;
namespace ft = tsy::farm_task;
namespace ts = tsy::task_schema;
using tsy::Json;
using tsy::testing::read_file;
using tsy::testing::TempDir;
using tsy::testing::write_file;

// A complete, valid request that the tests then vary. The default project folder need not exist
// for a load, which checks only that the text is not empty; tests that run the job pass a real
// folder.
Json pipeline_task(const std::string& project = "/projects/shot", const std::string& kind = "void_cleanup") {
    return {{"task_id", "T7"},
            {"task_type", "pipeline_job"},
            {"project", project},
            {"job_type", kind},
            {"params", {{"layer_id", 1}}}};
}

// Covers the fields load fills one by one, including `file`, which does not come from the JSON but
// from the path given.
TEST(FarmTaskLoad, ReadsAPipelineJob) {
    TempDir tmp;
    write_file(tmp / "task.json", tsy::json::dumps(pipeline_task()));
    const ts::FarmTask task = ts::FarmTask::load(tmp / "task.json");
    EXPECT_EQ(task.task_id, "T7");
    EXPECT_EQ(task.task_type, "pipeline_job");
    EXPECT_EQ(task.project, "/projects/shot");
    EXPECT_EQ(task.job_type, "void_cleanup");
    EXPECT_EQ(task.params, (Json{{"layer_id", 1}}));
    EXPECT_EQ(task.file, tmp / "task.json");
}

// Each row breaks one rule. The rows built by `without` and `with` start from the valid request
// and change a single key, so the refusal can come only from that key.
TEST(FarmTaskLoad, RefusesWhatIsNotATask) {
    auto without = [](const char* key) {
        Json t = pipeline_task();
        t.erase(key);
        return tsy::json::dumps(t);
    };
    auto with = [](const char* key, const Json& value) {
        Json t = pipeline_task();
        t[key] = value;
        return tsy::json::dumps(t);
    };
    struct Case {
        const char* name;
        std::string content;
        std::string says;
    };
    // The first row is 1048577 spaces, one byte over the bound; its text must speak of the size,
    // which shows that the bound is met before the parser is. In the row with a list as job_type
    // the type of the value is refused before it is looked up as a job kind.
    const Case cases[] = {
        {"over 1 MiB", std::string(ts::MAX_TASK_FILE_BYTES + 1, ' '), "larger than 1 MiB"},
        {"not JSON", "{task", "cannot be read as JSON"},
        {"byte-order mark", "\xEF\xBB\xBF" + tsy::json::dumps(pipeline_task()), "BOM"},
        {"not UTF-8", "{\"task_id\": \"\xff\"}", "not valid UTF-8"},
        {"array", "[]", "holds a JSON array, not an object"},
        {"no task_id", without("task_id"), "missing key \"task_id\""},
        {"task_id a number", with("task_id", 7), "\"task_id\" must be a string, not number"},
        {"unknown task_type", with("task_type", "render"), "\"task_type\" 'render' is not a known task type"},
        {"no project", without("project"), "missing key \"project\""},
        {"empty project", with("project", ""), "\"project\" is empty"},
        {"job_type a list", with("job_type", Json::array()), "\"job_type\" must be a string, not array"},
        {"unknown job_type", with("job_type", "render"), "\"job_type\" 'render' is not a valid JobType"},
        {"params a text", with("params", "{}"), "\"params\" must be an object, not string"},
        {"no params", without("params"), "missing key \"params\""},
        {"unknown key", with("priority", 3), "unknown key \"priority\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        write_file(tmp / "task.json", c.content);
        try {
            ts::FarmTask::load(tmp / "task.json");
            // Reached when nothing was thrown. It records a failure without leaving the loop, so
            // the remaining rows still run.
            ADD_FAILURE() << "loaded";
        } catch (const tsy::ValueError& e) {
            const std::string text = e.what();
            // The message must open with the file's path, since that is how a reader of the farm's
            // log finds the request at fault.
            EXPECT_TRUE(text.starts_with("task file " + (tmp / "task.json").string())) << text;
            EXPECT_NE(text.find(c.says), std::string::npos) << text;
        }
    }
    TempDir tmp;
    // A file that is not there is an operating-system error and not a bad request, so it keeps its
    // own exception type.
    EXPECT_THROW(ts::FarmTask::load(tmp / "missing.json"), fs::filesystem_error);
}

TEST(TaskResult, OneAsciiLine) {
    const ts::TaskResult done{.task_id = "t\u00e9", .success = true, .elapsed_sec = 1.5};
    EXPECT_EQ(done.to_json(),
              R"({"task_id": "t\u00e9", "success": true, "cancelled": false, "elapsed_sec": 1.5, "error": null})");
    // A cancelled task is not a success, and its `error` is a text where the finished one above
    // has null.
    const ts::TaskResult stopped{.task_id = "t", .cancelled = true, .elapsed_sec = 0.25, .error = "stopped"};
    EXPECT_EQ(stopped.to_json(),
              R"({"task_id": "t", "success": false, "cancelled": true, "elapsed_sec": 0.25, "error": "stopped"})");
}

// Without a path the config is empty, and "{}" gives the same, since both keys are optional.
TEST(WorkerConfig, NoneIsEmptyAndAFileIsReadStrictly) {
    EXPECT_FALSE(ft::_load_worker_config(std::nullopt).models_dir);
    TempDir tmp;
    write_file(tmp / "ok.json", R"({"models_dir": "/m", "projects_dir": "/p"})");
    const ft::WorkerConfig cfg = ft::_load_worker_config((tmp / "ok.json").string());
    EXPECT_EQ(cfg.models_dir, fs::path("/m"));
    EXPECT_EQ(cfg.projects_dir, fs::path("/p"));
    write_file(tmp / "empty.json", "{}");
    EXPECT_FALSE(ft::_load_worker_config((tmp / "empty.json").string()).projects_dir);

    // In turn: not an object, a number for a folder, an empty text, a misspelt key ("model_dir")
    // and text that breaks off. The misspelt key must be refused, or the task would quietly run
    // with the server's own models folder.
    for (const char* bad : {R"([])", R"({"models_dir": 3})", R"({"models_dir": ""})", R"({"model_dir": "/m"})", "{"}) {
        SCOPED_TRACE(bad);
        write_file(tmp / "bad.json", bad);
        try {
            ft::_load_worker_config((tmp / "bad.json").string());
            ADD_FAILURE() << "loaded";
        } catch (const tsy::ValueError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("worker config " + (tmp / "bad.json").string())) << e.what();
        }
    }
    EXPECT_THROW(ft::_load_worker_config((tmp / "missing.json").string()), fs::filesystem_error);
}

// Asks for the exact text of each refusal, and for the same answers from the plain read and the
// one around the cache.
TEST(SmallFile, OnlyASmallRegularFileIsRead) {
    TempDir tmp;
    write_file(tmp / "ok", "{}");
    fs::create_symlink(tmp / "ok", tmp / "link");
    fs::create_directory(tmp / "dir");
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here: a
    // reader that opened it without care would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
    // One byte over the 1024 that the cases below allow.
    write_file(tmp / "big", std::string(1025, ' '));
    struct Case {
        const char* name;
        fs::path path;
        bool follow;
        std::string says;  // "": read; "OSError": a filesystem_error
    };
    // The same link is read when links are followed and refused when they are not. /dev/zero has
    // no end, so it has to be refused by its kind and not by counting bytes.
    const Case cases[] = {
        {"a regular file", tmp / "ok", false, ""},
        {"a link, followed", tmp / "link", true, ""},
        {"a link, not followed", tmp / "link", false, "is not a regular file (a symbolic link)"},
        {"a FIFO", tmp / "fifo", true, "is not a regular file (a FIFO)"},
        {"a device", "/dev/zero", true, "is not a regular file (a character device)"},
        {"over the bound", tmp / "big", true, "is larger than 1024 bytes (1025 bytes)"},
        {"a folder", tmp / "dir", true, "OSError"},
        {"missing", tmp / "none", true, "OSError"},
    };
    // Read as any other, and again around the file system client's cache.
    for (const bool afresh : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (afresh ? ", afresh" : ""));
            try {
                const std::string bytes = afresh ? tsy::small_file::read_small_file_afresh(c.path, 1024, c.follow, "thing")
                                                 : ts::read_small_file(c.path, 1024, c.follow, "thing");
                // A row that expected a refusal but was read fails here, because its `says` is not
                // empty.
                EXPECT_EQ(c.says, "");
                EXPECT_EQ(bytes, "{}");
            } catch (const tsy::ValueError& e) {
                EXPECT_EQ(e.what(), "thing " + c.path.string() + " " + c.says);
            } catch (const fs::filesystem_error&) {
                EXPECT_EQ(c.says, "OSError");
            }
        }
}

// A read around the client's cache goes through blocks of its own size: every size about
// their edges reads back whole, and a bound is kept wherever it falls.
TEST(SmallFile, AReadAroundTheCacheReadsEveryByteOfEverySize) {
    TempDir tmp;
    constexpr std::size_t block = tsy::small_file::AlignedBlock::SIZE;
    // One less, equal and one more around 4096 and around the block, then three blocks with a tail
    // of 77 bytes. An empty file has to read back as an empty text.
    const std::size_t sizes[] = {0, 1, 511, 4095, 4096, 4097, block - 1, block, block + 1, 3 * block + 77};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string text(size, '\0');
        // 7919 leaves 15 when divided by 26, so the letters go a, p, e, t and repeat after 26
        // bytes. As 4096 is no multiple of 26, data shifted by 4096 bytes would not compare equal.
        for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7919) % 26);
        write_file(tmp / "f", text);
        EXPECT_EQ(tsy::small_file::read_small_file_afresh(tmp / "f", size, true, "thing"), text);
        // A bound equal to the size is accepted and one byte less is refused. Size 0 is left out
        // because `size - 1` would wrap round to the largest std::size_t.
        if (size > 0) {
            EXPECT_THROW(tsy::small_file::read_small_file_afresh(tmp / "f", size - 1, true, "thing"), tsy::ValueError);
        }
    }
}

// Follows one reporter from its making, which writes nothing, over a full report and a partial
// change to the cancel file.
TEST(ProgressReporter, WritesBesideTheTaskAndSeesTheCancelFile) {
    TempDir tmp;
    ft::FileProgressReporter reporter(tmp / "task.json");
    EXPECT_EQ(reporter.progress_path(), tmp / "progress.json");
    EXPECT_FALSE(fs::exists(tmp / "progress.json"));
    reporter.report({.task_id = "t", .current = 3, .total = 9, .stage = "tracking"});
    EXPECT_EQ(read_file(tmp / "progress.json"),
              R"({"task_id": "t", "state": "running", "current": 3, "total": 9, "stage": "tracking", )"
              R"("message": "", "elapsed_sec": 0.0})");
    // Only the state is changed here; `current` must still be 3 below, because the change is
    // applied to the last state reported.
    reporter.update([](ft::ProgressState& s) { s.state = "completed"; });
    EXPECT_EQ(tsy::json::loads(read_file(tmp / "progress.json"))["state"], "completed");
    EXPECT_EQ(tsy::json::loads(read_file(tmp / "progress.json"))["current"], 3);
    // No temporary file may stay behind once it has been renamed over the progress file.
    EXPECT_EQ(tsy::testing::names_in(tmp.path()), std::vector<std::string>{"progress.json"});

    EXPECT_FALSE(reporter.cancel_requested());
    // An empty file is enough: it is there or it is not, and its content does not count.
    write_file(tmp / "cancel", "");
    EXPECT_TRUE(reporter.cancel_requested());
}

// A run whose job is taken over while it writes its progress (its host frozen inside the
// write) leaves the file as the run that took the job over has it: the job is asked about
// again once the new file is whole, right before it would replace the old one.
TEST(ProgressReporter, AJobLostWhileItsProgressIsWrittenLeavesTheFileAsItStood) {
    // Traced through the rows: with true, true the second report replaces the file and it says 2;
    // with true, false the new file is written but not put in place, so it still says 1; with
    // false the report ends at the first question.
    struct Case {
        const char* name;
        std::vector<bool> answers;  // what the hold check says, ask by ask, for the second report
        int current;                // what the file then says
    };
    const Case cases[] = {
        {"held throughout", {true, true}, 2},
        {"lost while written", {true, false}, 1},
        {"lost before", {false}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        ft::FileProgressReporter reporter(tmp / "task.json", tsy::held_folder::HeldFolder::open(tmp.path()));
        // The first report takes both of these answers, one before the write and one before the
        // rename, so that there is an old file with 1 in it.
        std::vector<bool> answers = {true, true};
        std::size_t asked = 0;
        // Both variables are captured by reference, so the answers can be exchanged between the
        // two reports. Once they are used up, the answer is no.
        reporter.set_hold([&](bool) { return asked < answers.size() && answers[asked++]; });
        reporter.report({.task_id = "t", .current = 1, .stage = "tracking"});
        answers = c.answers;
        asked = 0;
        reporter.report({.task_id = "t", .current = 2, .stage = "tracking"});
        // The number of questions matters too: a job lost before the report must be asked about
        // once and not a second time.
        EXPECT_EQ(asked, c.answers.size());
        EXPECT_EQ(tsy::json::loads(read_file(tmp / "progress.json"))["current"], c.current);
        // A new file that was not put in place has to be removed as well.
        EXPECT_EQ(tsy::testing::names_in(tmp.path()), std::vector<std::string>{"progress.json"});
    }
}

// The index is shown as "None" for a cache without a GPU index and as the plain number otherwise.
TEST(ServiceCache, OneServiceUntilTeardown) {
    EXPECT_EQ(ft::ServiceCache()._gpu_index, std::nullopt);
    EXPECT_EQ(ft::ServiceCache().gpu_text(), "None");
    EXPECT_EQ(ft::ServiceCache(1).gpu_text(), "1");

    ft::ServiceCache cache(0);
    int made = 0;
    cache.set_factory([&made] {
        ++made;
        return std::make_unique<tsy::service::RuzevuzidService>();
    });
    cache.teardown();  // nothing to drop yet
    // The address shows that the second call returns the same object. After the teardown the test
    // goes by the count of services made, since a new object may be given the address of the old
    // one.
    tsy::service::RuzevuzidService* first = &cache.service();
    EXPECT_EQ(&cache.service(), first);
    EXPECT_EQ(made, 1);
    cache.teardown();
    EXPECT_FALSE(cache.has_service());
    cache.service();
    EXPECT_EQ(made, 2);
}

// --- The run of a pipeline job ----------------------------------------------------------

// A service whose object removal does what the test says instead of running.
class ScriptedService : public tsy::service::RuzevuzidService {
public:
    // Run inside the job's call with the job's context, so a test can report progress, wait for a
    // cancel or throw from the place where an engine would.
    std::function<void(tsy::progress::ProgressContext*)> cleanup;
    std::atomic<int> calls{0};
    // Here and in `overlap`, -1 means that the run which sets it was not called.
    std::int64_t layer = -1;
    // Borrowed from the job's options. The tests use it only inside `cleanup`, while the job that
    // handed it over still runs.
    tsy::promptbench::Promptbench* job_session = nullptr;

    void run_void_cleanup(const tsy::service::VoidCleanupOptions& o) override {
        // Counted and noted before the hook, so a hook that throws still leaves its call on
        // record.
        ++calls;
        layer = o.layer_id;
        job_session = o.session;
        if (cleanup) cleanup(o.ctx);
    }
    // The matting runs say which road the dispatch took, and with what.
    std::string matting;
    std::int64_t overlap = -1;
    void run_per_object_vuro_vared(const tsy::service::VuroVaredOptions& o) override {
        matting = "vuro_vared per layer";
        overlap = o.overlap;
    }
    void run_mematte(const tsy::service::MematteOptions&) override { matting = "mematte whole clip"; }
    void run_per_object_mematte(const tsy::service::PerObjectMematteOptions&) override {
        matting = "mematte per layer";
    }
};

// Waits for the job to see its cancel, then leaves as `how` says.
void wait_for_cancel(tsy::progress::ProgressContext* ctx) {
    // The wait ends after 20 seconds in any case. A cancel that does not arrive then shows in the
    // caller's checks and does not hang the test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ctx->is_cancelled() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Gives each test a project with a two-frame sequence, a job folder outside that project and a
// cache whose service is scripted. A test that sets a hook or reads `service` before a run calls
// cache.service() first, because the pointer is null until the factory has run.
class PipelineTask : public ::testing::Test {
protected:
    void SetUp() override {
        tsy::service::start_up();
        project = tmp / "projects/Shot_010";
        tsy::shotmemo_testing::write_clip(project, Json{{"source", {{"type", "sequence"}}}});
        tsy::shotmemo_testing::write_frames(project / "source/plate_1/frames", 2);
        fs::create_directories(tmp / "job");
        cache.set_factory([this] {
            auto s = std::make_unique<ScriptedService>();
            // The cache owns the service; this is a plain pointer to it. It is renewed whenever
            // the factory runs and is good only as long as the cache keeps that service.
            service = s.get();
            return s;
        });
    }
    // Goes the way of a real request, through a task file and FarmTask::load. Reporter and file
    // are new for each run, but the job folder is shared, so a cancel file left there stops the
    // next run too.
    ts::TaskResult run(const Json& task, const ft::WorkerConfig& config = {}) {
        write_file(tmp / "job/task.json", tsy::json::dumps(task));
        ft::FileProgressReporter reporter(tmp / "job/task.json");
        return ft::execute_task(ts::FarmTask::load(tmp / "job/task.json"), config, reporter, cache);
    }
    Json progress() const { return tsy::json::loads(read_file(tmp / "job/progress.json")); }

    // Declared first and so destroyed last: the cache lets go of its service before the folder it
    // worked in is removed.
    TempDir tmp;
    fs::path project;
    ft::ServiceCache cache;
    ScriptedService* service = nullptr;
};

// Checks that the layer from `params` arrives at the service, and that the job's last report stays
// in the progress file: the end of the run changes the state to "completed" but keeps 1 of 2 and
// the stage.
TEST_F(PipelineTask, RunsTheKindThroughTheDispatch) {
    cache.service();
    service->cleanup = [](tsy::progress::ProgressContext* ctx) { ctx->progress(1, 2, {.stage = "removal"}); };
    const ts::TaskResult result = run(pipeline_task(project.string()));
    EXPECT_TRUE(result.success) << result.error.value_or("");
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(result.task_id, "T7");
    EXPECT_EQ(service->calls, 1);
    EXPECT_EQ(service->layer, 1);
    const Json p = progress();
    EXPECT_EQ(p["state"], "completed");
    EXPECT_EQ(p["current"], 1);
    EXPECT_EQ(p["total"], 2);
    EXPECT_EQ(p["stage"], "removal");
}

TEST_F(PipelineTask, ARelativeProjectIsFoundInTheProjectsFolder) {
    const ft::WorkerConfig config{.projects_dir = tmp / "projects"};
    EXPECT_TRUE(run(pipeline_task("Shot_010"), config).success);
    // From the projects folder this path leads back to the very same project, yet it is refused
    // because it steps out on the way. The count below stays at 1, so the second request did not
    // reach the service.
    const ts::TaskResult escaped = run(pipeline_task("../projects/Shot_010"), config);
    EXPECT_FALSE(escaped.success);
    EXPECT_NE(escaped.error.value_or("").find("may not leave the projects folder"), std::string::npos);
    EXPECT_EQ(service->calls, 1);
}

// Fails at three depths: opening the project, dispatching without a layer, and inside the service.
// Each ends as a result whose error is the name of the exception type, a colon and its message.
TEST_F(PipelineTask, FailuresOfTheJobAreFailedResults) {
    const ts::TaskResult no_project = run(pipeline_task((tmp / "nothing").string()));
    EXPECT_FALSE(no_project.success);
    EXPECT_FALSE(no_project.cancelled);
    EXPECT_EQ(no_project.error, "ClipScanError: Not a Tessaly project (no project file): " + (tmp / "nothing").string());
    EXPECT_EQ(progress()["state"], "failed");

    Json no_layer = pipeline_task(project.string());
    no_layer["params"] = Json::object();
    EXPECT_EQ(run(no_layer).error, "ValueError: void_cleanup: missing layer_id");

    // The hook can be set without calling cache.service(): the run before this one had already
    // made the service, although its job failed on the missing layer.
    service->cleanup = [](tsy::progress::ProgressContext*) { throw tsy::EngineError("the child died"); };
    EXPECT_EQ(run(pipeline_task(project.string())).error, "EngineError: the child died");
}

// A request on a project that cannot be read, or over a range that runs back to front, is
// answered with the file and the reason (or both ends), before the job runs; never as a
// project that holds no clip.
TEST_F(PipelineTask, AnUnreadableProjectOrABackToFrontRangeFailsNamingWhy) {
    // The text is kept whole, because each row overwrites the project file and the last step needs
    // the good one again.
    const fs::path file = tsy::project::project_file(project).value();
    const std::string whole = read_file(file);
    Json reversed = tsy::json::loads(whole);
    // In point 9 lies after out point 2, and the message has to give both numbers.
    reversed["clip"]["in_out_range"] = {{"in_point", 9}, {"out_point", 2}};
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> words;
    };
    // The first row is half of the file's text. The second is 10001 nested arrays, which the
    // parser refuses for their depth. The third is sound JSON, so it is refused for its meaning
    // and not by the parser.
    const Case cases[] = {
        {"cut short", whole.substr(0, whole.size() / 2), {"UnreadableJSON: cannot parse JSON in " + file.string()}},
        {"nested too deep", "{\"clip\": " + std::string(10001, '[') + std::string(10001, ']') + "}",
         {file.string(), "Maximum nesting depth exceeded"}},
        {"range back to front", tsy::json::dumps(reversed), {"ValueError: Clip '", "in point 9", "out point 2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file, c.text);
        const ts::TaskResult result = run(pipeline_task(project.string()));
        EXPECT_FALSE(result.success);
        const std::string error = result.error.value_or("");
        // The whole list of words has to be found, not just one of them.
        for (const std::string& w : c.words) EXPECT_NE(error.find(w), std::string::npos) << error;
        EXPECT_EQ(error.find("holds no clip"), std::string::npos) << error;
        EXPECT_EQ(progress()["state"], "failed");
    }
    // The pointer is still null if no row came far enough to make a service, and that counts as no
    // calls.
    EXPECT_EQ(service ? service->calls.load() : 0, 0);
    // With the old text back, the same request succeeds, so the failures came from the file's
    // content and not from the project around it.
    write_file(file, whole);
    EXPECT_TRUE(run(pipeline_task(project.string())).success);
}

TEST_F(PipelineTask, ACancelFileBeforeTheStartRunsNothing) {
    // Makes the service now, as a run stopped before its start need not make one and
    // `service->calls` is read below.
    cache.service();
    write_file(tmp / "job/cancel", "");
    const ts::TaskResult result = run(pipeline_task(project.string()));
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(service->calls, 0);
    EXPECT_EQ(progress()["state"], "cancelled");
}

// The rows differ in how the job leaves after its cancel: by its own check, by another exception,
// or by returning as if done. All three have to end as cancelled and not successful.
TEST_F(PipelineTask, ACancelWhileRunningStopsTheJobAndAbortsItsEngine) {
    struct Case {
        const char* name;
        std::function<void(tsy::progress::ProgressContext*)> leave;
        std::string error;
    };
    const fs::path cancel = tmp / "job/cancel";
    const Case cases[] = {
        {"its own cancel check", [](tsy::progress::ProgressContext* ctx) { ctx->check_cancel(); },
         "void_cleanup cancelled for 'Shot_010'"},
        // An aborted engine request fails in its own way; the job still counts as cancelled.
        {"a failure after the abort", [](tsy::progress::ProgressContext*) { throw tsy::ServerError("child ended"); },
         "ServerError: child ended"},
        {"returning anyway", [](tsy::progress::ProgressContext*) {}, "cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file of the row before would stop this run before its start. In the first row there
        // is nothing to remove, which fs::remove reports by its return value and not by throwing.
        fs::remove(cancel);
        cache.service();
        // The cancel file is written from inside the job, so the request comes while the job is
        // certainly running.
        service->cleanup = [&](tsy::progress::ProgressContext* ctx) {
            write_file(cancel, "");
            wait_for_cancel(ctx);
            c.leave(ctx);
        };
        tsy::logging::LogCapture capture;
        const ts::TaskResult result = run(pipeline_task(project.string()));
        EXPECT_FALSE(result.success);
        EXPECT_TRUE(result.cancelled);
        // Only the beginning is compared, so the message may say more after it.
        EXPECT_TRUE(result.error.value_or("").starts_with(c.error)) << result.error.value_or("");
        // The abort is seen through its log line. The text stops before the family's name, which
        // the test leaves open.
        EXPECT_TRUE(capture.contains("abort_active_engine: job=void_cleanup family="));
    }
}

TEST_F(PipelineTask, OneRequestsModelsFolderHoldsForThatRequestAlone) {
    // Each run sees the models folder it was given, or the server's own; a service made
    // under another folder is made afresh, keeping its engines out of the next request.
    tsy::testing::ScopedEnv own("TESSALY_MODELS_PATH", (tmp / "own").string());
    int made = 0;
    std::string seen;
    // Takes the place of the fixture's factory, so that each new service gets the hook that notes
    // the folder and is counted.
    cache.set_factory([this, &made, &seen] {
        ++made;
        auto s = std::make_unique<ScriptedService>();
        s->cleanup = [&seen](tsy::progress::ProgressContext*) { seen = std::getenv("TESSALY_MODELS_PATH"); };
        service = s.get();
        return s;
    });
    struct Case {
        const char* name;
        std::optional<fs::path> models_dir;
        std::string seen;
        int made;
    };
    // `made` counts over the whole table. The first run makes service 1 and the return to the
    // server's folder makes service 2. Two more runs keep that one, since naming the server's
    // folder comes to the same setting as naming none. The last folder makes service 3.
    const Case cases[] = {
        {"its own folder", tmp / "empty", (tmp / "empty").string(), 1},
        {"no folder: the server's", std::nullopt, (tmp / "own").string(), 2},
        {"again none: the same service", std::nullopt, (tmp / "own").string(), 2},
        {"the server's folder named", tmp / "own", (tmp / "own").string(), 2},
        {"another folder", tmp / "other", (tmp / "other").string(), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows 2 to 4 expect the same folder, so a text left over from the row before would hide a
        // run that did not reach the service.
        seen.clear();
        const ts::TaskResult result = run(pipeline_task(project.string()), {.models_dir = c.models_dir});
        EXPECT_TRUE(result.success) << result.error.value_or("");
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(made, c.made);
        // The process has its own value back after each run, not only at the end.
        EXPECT_EQ(std::string(std::getenv("TESSALY_MODELS_PATH")), (tmp / "own").string());
    }
}

TEST_F(PipelineTask, TasksWithDifferentModelsFoldersDoNotOverlap) {
    // Two workers' tasks: the one with another folder waits until the first has left.
    tsy::testing::ScopedEnv own("TESSALY_MODELS_PATH", std::nullopt);
    // Atomic because they are written and read by different threads; the two texts are read only
    // after both threads are joined.
    std::atomic<bool> first_running{false}, release{false}, second_ran{false};
    std::string seen_first, seen_second;
    cache.service();
    service->cleanup = [&](tsy::progress::ProgressContext*) {
        seen_first = std::getenv("TESSALY_MODELS_PATH");
        first_running = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Read a second time after the other task has had its chance to start. A result of the
        // folder twice, as "a|a" with full paths, shows that it did not change under the running
        // task.
        seen_first += std::string("|") + std::getenv("TESSALY_MODELS_PATH");
    };
    std::thread first([&] { run(pipeline_task(project.string()), {.models_dir = tmp / "a"}); });
    while (!first_running) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // The second task has its own project, job folder and cache. A ServiceCache takes no lock, so
    // two threads must not share one, and with separate projects only the models folder can hold
    // the second task back.
    TempDir other;
    tsy::shotmemo_testing::write_clip(other / "p", Json{{"source", {{"type", "sequence"}}}});
    tsy::shotmemo_testing::write_frames(other / "p/source/plate_1/frames", 2);
    fs::create_directories(other / "job");
    write_file(other / "job/task.json", tsy::json::dumps(pipeline_task((other / "p").string())));
    ft::ServiceCache second_cache;
    second_cache.set_factory([&] {
        auto s = std::make_unique<ScriptedService>();
        s->cleanup = [&](tsy::progress::ProgressContext*) {
            const char* now = std::getenv("TESSALY_MODELS_PATH");
            // getenv returns null when the variable is not set, which is what this task should
            // see, and a std::string must not be made from null.
            seen_second = now ? now : "(unset)";
            second_ran = true;
        };
        return s;
    });
    std::thread second([&] {
        ft::FileProgressReporter reporter(other / "job/task.json");
        ft::execute_task(ts::FarmTask::load(other / "job/task.json"), {}, reporter, second_cache);
    });
    // Time in which a task let in too early would show itself. A slow machine cannot make the
    // check below fail, since the first task stays in until `release` is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A check that does not end the test: returning here would destroy two threads not yet joined,
    // and that ends the process.
    EXPECT_FALSE(second_ran);  // it waits while the first task holds its folder
    release = true;
    first.join();
    second.join();
    EXPECT_EQ(seen_first, (tmp / "a").string() + "|" + (tmp / "a").string());
    EXPECT_EQ(seen_second, "(unset)");
    EXPECT_EQ(std::getenv("TESSALY_MODELS_PATH"), nullptr);
}

TEST(ModelsFolderGate, ATaskForAnotherFolderIsNotOvertakenByLaterOnes) {
    // A1 runs with folder a; Y waits for folder y; A2 comes later for a. First come,
    // first served: A2 waits behind Y, and Y runs as soon as A1 has left.
    tsy::testing::ScopedEnv own("TESSALY_MODELS_PATH", std::nullopt);
    ft::detail::ModelsFolderGate gate;
    const auto never = [] { return false; };
    std::mutex m;
    std::vector<std::string> order;
    const auto note = [&](const std::string& who) {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(who);
    };
    // The test's own thread stands for A1 and stays in the gate until the leave() further down.
    ASSERT_EQ(gate.enter("a", never), std::optional<std::string>("a"));
    std::thread y([&] {
        EXPECT_EQ(gate.enter("y", never), std::optional<std::string>("y"));
        note("Y");
        gate.leave();
    });
    while (gate.waiting() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Started only once Y is counted as waiting, which fixes the order in which the two arrive.
    std::thread a2([&] {
        EXPECT_EQ(gate.enter("a", never), std::optional<std::string>("a"));
        note("A2");
        gate.leave();
    });
    // Ends when both wait, or when one of them has got in. Without that second way out, a task
    // that went through would not be counted as waiting and the loop would not end.
    while (gate.waiting() < 2) {
        std::lock_guard<std::mutex> lock(m);
        if (!order.empty()) break;  // A2 went in past Y: the fault
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    gate.leave();  // A1
    y.join();
    a2.join();
    // Y goes in when A1 leaves, and A2 only after Y has left, as the two want different folders.
    EXPECT_EQ(order, (std::vector<std::string>{"Y", "A2"}));
    EXPECT_EQ(std::getenv("TESSALY_MODELS_PATH"), nullptr);

    // A cancelled waiter gives its place up: the one behind it is not held.
    ASSERT_EQ(gate.enter("a", never), std::optional<std::string>("a"));
    // The waiter gives up while the first task still holds "a", so it has to notice the flag
    // without a leave() to wake it.
    std::atomic<bool> cancel{false};
    std::thread gone([&] { EXPECT_THROW(gate.enter("y", [&] { return cancel.load(); }), tsy::JobCancelledError); });
    while (gate.waiting() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    cancel = true;
    gone.join();
    // Enters beside the first holder of the same folder. If the cancelled waiter still had its
    // place in the queue, this call would wait behind it for good.
    EXPECT_EQ(gate.enter("a", never), std::optional<std::string>("a"));
    // Two entries are open by now, and each needs its own leave().
    gate.leave();
    gate.leave();
}

// The job works on the session the project file held at its start; what it made of it
// reaches the file at its end, merged into the session as the file holds it then, so a
// layer a compositor added while the job ran stays.
TEST_F(PipelineTask, TheJobsSessionIsMergedIntoTheProjectFileKeepingALayerAddedMeanwhile) {
    namespace pb = tsy::promptbench;
    // Edits the project file itself, as a second program would, starting from the stored session
    // or from an empty one when the file holds none.
    const auto add_layer = [&](const std::string& name) {
        tsy::project::detail::_edit_project_json(project, [&](Json& doc) {
            pb::Promptbench session = pb::Promptbench::stored_in(doc).value_or(pb::Promptbench());
            session.create_layer(name);
            doc[pb::Promptbench::PROJECT_KEY] = session.to_dict();
        });
    };
    add_layer("Hero");
    cache.service();
    std::string run_id;
    service->cleanup = [&](tsy::progress::ProgressContext*) {
        // Goes to the file while the job works on its own copy, so the file has one layer more
        // than the job knows of.
        add_layer("Drawn meanwhile");
        // What the job itself leaves on its copy of the session.
        pb::Promptbench* mine = service->job_session;
        // A fatal check leaves only this hook and not the test, but that is enough to keep the
        // null pointer from being used.
        ASSERT_NE(mine, nullptr);
        mine->update_layer_crop_boxes(1, {{0, {0.1, 0.1, 0.4, 0.5}}});
        run_id = mine->begin_new_run();
    };
    const ts::TaskResult result = run(pipeline_task(project.string()));
    EXPECT_TRUE(result.success) << result.error.value_or("");

    const std::optional<pb::Promptbench> stored =
        pb::Promptbench::stored_in(tsy::project::read_project_json(project).value_or(Json()));
    // Fatal, because `stored` is dereferenced from here on.
    ASSERT_TRUE(stored);
    std::vector<std::string> names;
    for (const auto& layer : stored->layers) names.push_back(layer->name);
    // Both layers are there: the job's copy, which held only the first, did not replace the list
    // in the file.
    EXPECT_EQ(names, (std::vector<std::string>{"Hero 1", "Drawn meanwhile 1"}));
    ASSERT_TRUE(stored->get_layer(1));
    EXPECT_EQ(stored->get_layer(1)->crop_boxes.size(), 1u) << "the job's outcome on its layer";
    // The run begun by the job is taken over as well, so both sides of the merge are seen in the
    // file.
    EXPECT_EQ(stored->run_id, run_id);
}

// A run whose job another run takes over meanwhile (a farm session frozen past its
// lease): it is stopped as by a cancel, writes no progress more and puts nothing of its
// session back into the project.
TEST_F(PipelineTask, ARunThatLosesItsJobStopsWritingAndPutsNothingBack) {
    namespace pb = tsy::promptbench;
    tsy::project::detail::_edit_project_json(project, [&](Json& doc) {
        pb::Promptbench session;
        session.create_layer("Hero");
        doc[pb::Promptbench::PROJECT_KEY] = session.to_dict();
    });
    // The id before the run, to compare with at the end.
    const std::string run_before =
        pb::Promptbench::stored_in(tsy::project::read_project_json(project).value_or(Json()))->run_id;
    cache.service();
    std::atomic<bool> held{true};
    std::string run_id;
    service->cleanup = [&](tsy::progress::ProgressContext* ctx) {
        pb::Promptbench* mine = service->job_session;
        ASSERT_NE(mine, nullptr);
        run_id = mine->begin_new_run();
        // Taken away before the job is lost, so that the file's absence at the end shows that
        // nothing was written afterwards.
        fs::remove(tmp / "job/progress.json");
        // No cancel file is written in this test; the lost hold alone must make the context report
        // a cancel.
        held = false;
        wait_for_cancel(ctx);
        // A late report from a run that no longer has the job; it must not bring the progress file
        // back.
        ctx->progress(1, 2, {.stage = "removal"});
    };
    // Written out here and not through the fixture's run(), because the hold check has to be set
    // on the reporter before the task starts.
    write_file(tmp / "job/task.json", tsy::json::dumps(pipeline_task(project.string())));
    ft::FileProgressReporter reporter(tmp / "job/task.json");
    reporter.set_hold([&](bool) { return held.load(); });
    const ts::TaskResult result = ft::execute_task(ts::FarmTask::load(tmp / "job/task.json"), {}, reporter, cache);
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.cancelled);
    EXPECT_NE(result.error.value_or("").find("the job was taken over by another run"), std::string::npos)
        << result.error.value_or("");
    EXPECT_FALSE(fs::exists(tmp / "job/progress.json"));
    const std::optional<pb::Promptbench> stored =
        pb::Promptbench::stored_in(tsy::project::read_project_json(project).value_or(Json()));
    ASSERT_TRUE(stored);
    // Two checks: the job's new run id is not in the file, and the id from before the run still
    // is.
    EXPECT_NE(stored->run_id, run_id);
    EXPECT_EQ(stored->run_id, run_before);
}

TEST(ExecuteTask, AnotherTaskTypeRunsItsRegisteredRunner) {
    // Registration is process-wide and is not undone, so "probe" stays known to the tests that run
    // after this one in the same process.
    ft::register_task_kind(
        "probe",
        [](const ts::FarmTask& task) {
            if (!task.document.contains("n")) throw tsy::ValueError("task file " + task.file.string() + ": no n");
        },
        [](const ts::FarmTask& task, const ft::WorkerConfig&, ft::FileProgressReporter&, ft::ServiceCache&) {
            // The runner's result is handed back as it is: with n equal to 1 the task succeeds.
            return ts::TaskResult{.task_id = task.task_id, .success = task.document["n"] == 1};
        });
    TempDir tmp;
    write_file(tmp / "task.json", R"({"task_id": "p", "task_type": "probe", "n": 1})");
    ft::FileProgressReporter reporter(tmp / "task.json");
    ft::ServiceCache cache;
    EXPECT_TRUE(ft::execute_task(ts::FarmTask::load(tmp / "task.json"), {}, reporter, cache).success);
    write_file(tmp / "task.json", R"({"task_id": "p", "task_type": "probe"})");
    // The registered check runs inside load, so a missing key is thrown there and the runner is
    // not reached.
    EXPECT_THROW(ts::FarmTask::load(tmp / "task.json"), tsy::ValueError);
}

// A farm request written as the farm back end writes it leaves out what the application's
// submitter fills in itself (the window overlap, one matte per layer in a layered
// session): the task runs as the application runs the same job, and a bad value is refused
// naming its parameter.
TEST_F(PipelineTask, AMattingRequestTakesTheApplicationsDefaults) {
    // One layer in the project is what makes the session a layered one; the mematte row without
    // parameters depends on it to go per layer.
    tsy::project::detail::_edit_project_json(project, [&](Json& doc) {
        tsy::promptbench::Promptbench session;
        session.create_layer("Hero");
        doc[tsy::promptbench::Promptbench::PROJECT_KEY] = session.to_dict();
    });
    struct Case {
        const char* kind;
        Json params;
        std::string road;          // empty: the task fails
        std::int64_t overlap;      // of a Vuro Vared run
        std::string error;         // part of a failure's text
    };
    // Without "_overlap" the run gets 4, and a given 2 is passed on as it is. The text "two" fails
    // before a matting run starts. For mematte an explicit false for per_object outweighs the
    // layered session.
    const Case cases[] = {
        {"vuro_vared_alpha", {{"per_object", true}}, "vuro_vared per layer", 4, ""},
        {"vuro_vared_alpha", {{"per_object", true}, {"_overlap", 2}}, "vuro_vared per layer", 2, ""},
        {"vuro_vared_alpha", {{"per_object", true}, {"_overlap", "two"}}, "", -1, "the parameter '_overlap'"},
        {"mematte_alpha", Json::object(), "mematte per layer", -1, ""},
        {"mematte_alpha", {{"per_object", false}}, "mematte whole clip", -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.params.dump());
        cache.service();
        // One service serves the whole table, so what the row before left in it is cleared.
        // Otherwise the refused row would find an old road here and not an empty text.
        service->matting.clear();
        service->overlap = -1;
        Json task = pipeline_task(project.string(), c.kind);
        task["params"] = c.params;
        const ts::TaskResult result = run(task);
        if (c.road.empty()) {
            EXPECT_FALSE(result.success);
            EXPECT_NE(result.error.value_or("").find(c.error), std::string::npos) << result.error.value_or("");
            EXPECT_EQ(service->matting, "");
            continue;
        }
        EXPECT_TRUE(result.success) << result.error.value_or("");
        EXPECT_EQ(service->matting, c.road);
        EXPECT_EQ(service->overlap, c.overlap);
    }
}

}  // namespace farm_task_test
