// The run of one session job against a project: how each end is told, and a session that
// cannot go back into the project file.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "backend/base/core/errors.h"
#include "backend/base/jobs/progress.h"
#include "backend/base/jobs/trimap_brush_work.h"
#include "backend/project/project_file.h"
#include "backend/service/job_run.h"
#include "backend/service/tests/fixtures.h"
#include "backend/service/tests/recording_service.h"
#include "backend/shotmemo/scan.h"
#include "backend/shotmemo/tests/support.h"

namespace svc_test {
namespace job_run_test {

namespace wl = tsy::workline;
using End = svc::JobEnd::State;

// Every test starts from a project written to disk in a temporary folder, because the code under
// test reads the project file itself instead of taking a document.
class JobRun : public ::testing::Test {
protected:
    // The session for layer 1 is stored under the session's own key in the document, which is what
    // lets the later tests find a non-null session after opening. The two frames go in the plate
    // folder beside it.
    JobRun() {
        project = tmp / "Shot_010";
        Json doc = {{"version", 2}, {"clip", {{"source", {{"type", "sequence"}}}}}};
        doc[tsy::promptbench::Promptbench::PROJECT_KEY] = make_session({1}).to_dict();
        tsy::shotmemo_testing::write_project(project, doc);
        tsy::shotmemo_testing::write_frames(project / "source/plate_1/frames", 2);
    }

    TempDir tmp;
    fs::path project;
};

TEST_F(JobRun, EachEndIsToldInOneShape) {
    struct Case {
        const char* name;
        wl::JobType kind;
        Json params;
        // This value is returned whenever the run asks whether it is cancelled, so true means the
        // very first question already gets a yes.
        bool cancelled_before;
        // Left empty, no hook is installed and the recorded call simply returns. Otherwise it
        // throws from inside the call, as a run that stops halfway would.
        std::function<void()> during;
        End state;
        // A failure carries the exception's type in front here, as in "EngineError: the child
        // died", while the message holds the bare text. A cancel has the same text in both, and a
        // superseded job has an error but an empty message.
        std::string error;
        std::string message;
        // A call that throws still counts as 1, since it was reached. Superseded, cancelled early
        // and refused jobs count 0.
        std::size_t calls;
    };
    const Case cases[] = {
        {"ran", wl::JobType::VOID_CLEANUP, {{"layer_id", 1}}, false, {}, End::RAN, "", "", 1},
        {"superseded", wl::JobType::EDGE_EXTEND, {{"layer_id", 1}, {tsy::trimap_brush_work::SUPERSEDED, true}}, false,
         {}, End::SUPERSEDED, "superseded by a newer edit", "", 0},
        {"cancelled before it started", wl::JobType::VOID_CLEANUP, {{"layer_id", 1}}, true, {}, End::CANCELLED,
         "Job cancelled for '{clip}' before it started", "Job cancelled for '{clip}' before it started", 0},
        {"cancelled while running", wl::JobType::VOID_CLEANUP, {{"layer_id", 1}}, false,
         [] { throw tsy::JobCancelledError("stopped at frame 3"); }, End::CANCELLED, "stopped at frame 3",
         "stopped at frame 3", 1},
        {"failed", wl::JobType::VOID_CLEANUP, {{"layer_id", 1}}, false,
         [] { throw tsy::EngineError("the child died"); }, End::FAILED, "EngineError: the child died",
         "the child died", 1},
        {"refused by the dispatch", wl::JobType::VOID_CLEANUP, Json::object(), false, {}, End::FAILED,
         "ValueError: void_cleanup: missing layer_id", "void_cleanup: missing layer_id", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opened afresh for each case, so a session touched by one run cannot colour the next.
        svc::JobProject opened = svc::JobProject::open(project);
        RecordingService service;
        if (c.during) service.hooks["run_void_cleanup"] = c.during;
        const wl::JobPtr job = wl::GPUJob::make(c.kind, opened.clip().name, {.params = c.params});
        bool started = false;
        // What the hook throws must come back as a state in the returned end; an exception
        // escaping here would fail the test.
        const svc::JobEnd end = svc::run_job(service, *job, opened,
                                             {.cancelled = [&] { return c.cancelled_before; },
                                              .on_start = [&] { started = true; }});
        EXPECT_EQ(end.state, c.state);
        // The table is built before a project is opened, so it holds a placeholder of six
        // characters that is swapped here for the clip's name. Text without the placeholder passes
        // through unchanged.
        const auto named = [&](std::string text) {
            if (const auto at = text.find("{clip}"); at != std::string::npos) text.replace(at, 6, opened.clip().name);
            return text;
        };
        EXPECT_EQ(end.error, named(c.error));
        EXPECT_EQ(end.message, named(c.message));
        EXPECT_EQ(service.calls.size(), c.calls);
        // Superseded and refused jobs also count as started, although they never reach the
        // service. Just the early cancel skips the start callback.
        EXPECT_EQ(started, !c.cancelled_before);
        EXPECT_EQ(job->params, c.params) << "the job's record keeps its parameters";
    }
}

// A project file that cannot be read (cut short in transfer, nested past the reader's
// bound, of another kind) is answered with the file and the reason, whether the job's road
// scanned the clips first or not; never as a project that holds no clip.
TEST_F(JobRun, AnUnreadableProjectFileIsAnsweredWithTheFileAndTheReason) {
    const fs::path file = project / "project.tsy";
    // The good text is kept so that each pass can start from a readable file and the end of the
    // test can restore it.
    const std::string whole = read_file(file);
    struct Case {
        const char* name;
        std::string text;
        std::string reason;
    };
    // Half of the good file leaves its outer object unclosed. The nested text closes all 10001
    // arrays inside one object, so it is well formed and can be refused for depth alone. The list
    // parses, but has the wrong top level.
    const Case cases[] = {
        {"cut short", whole.substr(0, whole.size() / 2), "cannot parse JSON in " + file.string()},
        {"nested too deep", "{\"clip\": " + std::string(10001, '[') + std::string(10001, ']') + "}", "Maximum nesting depth exceeded"},
        {"a list", "[1, 2]", "its top level is not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool scanned : {false, true}) {
            // The previous pass left broken text behind, and the scan below needs a readable file.
            write_file(file, whole);
            std::optional<std::vector<tsy::shotmemo::ClipEntry>> clips;
            if (scanned) clips = tsy::shotmemo::scan_project_clips(project.string());
            // Broken after the scan, so the clip list handed over is good while the file is not,
            // and opening must still notice.
            write_file(file, c.text);
            try {
                (void)svc::JobProject::open(project, std::move(clips));
                ADD_FAILURE() << "opened";
            } catch (const tsy::UnreadableJSON& e) {
                // The path is looked for as well as the reason, so the person reading the error
                // knows which file to mend.
                EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
            }
        }
    }
    // The same path opens again once its text is good, so a refusal does not linger.
    write_file(file, whole);
    EXPECT_NO_THROW((void)svc::JobProject::open(project));
    // A missing file is a separate case from an unreadable one and has its own wording.
    fs::remove(file);
    try {
        (void)svc::JobProject::open(project);
        ADD_FAILURE() << "opened without a project file";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("no project file"), std::string::npos) << e.what();
    }
}

TEST_F(JobRun, ASessionThatCannotGoBackIsToldAndTheFileKept) {
    svc::JobProject opened = svc::JobProject::open(project);
    ASSERT_NE(opened.session(), nullptr);
    opened.session()->begin_new_run();
    // Read after opening, so the comparison at the end covers just the attempt to put the session
    // back.
    const std::string before = read_file(project / "project.tsy");
    // A file where the project's service folder (and its lock) belongs.
    fs::remove_all(project / ".tessaly");
    // A regular file under that name keeps a folder from being created there. Whatever was there
    // is removed first, since a folder cannot be overwritten by a file.
    write_file(project / ".tessaly", "");

    // Failure is returned as text and not thrown; an empty optional means the session was written.
    const std::optional<std::string> failed = opened.put_session_back();
    ASSERT_TRUE(failed);
    const std::string head = "the session could not be written back to the project in " + project.string() + ": ";
    EXPECT_EQ(failed->substr(0, head.size()), head);
    // The cause depends on the system, so its presence is checked and not its words.
    EXPECT_GT(failed->size(), head.size()) << "the cause follows";
    EXPECT_EQ(read_file(project / "project.tsy"), before);
}

// A keyframe a track made over while the job runs (its box snapped to the search's) is in
// the project file as soon as the track says so, so that a job killed outright leaves the
// keyframe its masks were made from; one edited in the file meanwhile is the operator's and
// stays. Either way the job's end still puts its session back.
TEST_F(JobRun, AKeyframeMadeOverReachesTheProjectAtOnceUnlessEditedMeanwhile) {
    for (const bool edited : {false, true}) {
        SCOPED_TRACE(edited ? "edited meanwhile" : "left alone");
        tsy::promptbench::Promptbench drawn = make_session({1});
        const tsy::promptbench::KeyframePtr key = drawn.get_or_create_keyframe_for_layer(1, 0);
        key->prompt.box = std::vector<double>{0.3181, 0.2, 0.6, 0.7};
        // The whole session is replaced, so the second pass does not inherit the box left by the
        // first.
        tsy::project::edit_project_json(project, [&](Json& doc) {
            doc[tsy::promptbench::Promptbench::PROJECT_KEY] = drawn.to_dict();
        });
        svc::JobProject opened = svc::JobProject::open(project);
        ASSERT_NE(opened.session(), nullptr);
        tsy::promptbench::Promptbench& job = *opened.session();
        const std::int64_t obj = *job.primary_obj_id(1);
        // Reads the file again at each call, so it shows what is on disk and not what the open
        // session holds. Object and frame numbers are text keys there.
        const auto stored_box = [&] {
            const Json doc = *tsy::project::read_project_json(project);
            return doc[tsy::promptbench::Promptbench::PROJECT_KEY]["objects"][std::to_string(obj)]["keyframes"]["0"]
                      ["prompt"]["box"];
        };
        if (edited)
            tsy::project::edit_project_json(project, [&](Json& doc) {
                // Edited after opening, so the file now holds 0.1, 0.1, 0.2, 0.2 while the job
                // still remembers 0.3181 as its first value.
                doc[tsy::promptbench::Promptbench::PROJECT_KEY]["objects"][std::to_string(obj)]["keyframes"]["0"]
                   ["prompt"]["box"] = Json::array({0.1, 0.1, 0.2, 0.2});
            });
        // Changes the session in memory alone; the file keeps its old box until the signal below.
        job.instance(obj)->keyframes.get(0)->get()->prompt.box = std::vector<double>{0.3125, 0.2, 0.6, 0.7};
        // The file is read straight after this returns, so the write has to happen during the
        // signal and not later.
        job.notifier->keyframe_made_over.emit(obj, 0);
        EXPECT_EQ(stored_box(), edited ? Json::array({0.1, 0.1, 0.2, 0.2}) : Json::array({0.3125, 0.2, 0.6, 0.7}));
        EXPECT_EQ(opened.put_session_back(), std::nullopt);
        // Putting the session back writes from memory, where the box starts with 0.3125, so the
        // edited box has to survive this second write too.
        EXPECT_EQ(stored_box(), edited ? Json::array({0.1, 0.1, 0.2, 0.2}) : Json::array({0.3125, 0.2, 0.6, 0.7}));
    }
}

}  // namespace job_run_test
}  // namespace svc_test
