/*
 * Checks how the render back end is chosen for a job kind from the stored setting, the environment
 * variable and the local-only switch, and that submitting a job stamps that choice into its
 * parameters. The fixture gives each test a fresh settings home with no remote variable set. A
 * test then stores a choice and asks either the resolver or the queue.
 */
#include "backend/base/core/app_paths.h"
#include "backend/workline/app_version.h"
#include "backend/base/core/atomic_io.h"
#include "backend/workline/render_backend.h"
#include "test_support.h"

namespace wl_test {
namespace render_backend_test {

class RenderBackendTest : public QueueTest {
protected:
    void select(const Json& v) { tsy::app_paths::app_settings()->set_value("render/backend", v); }
    // The settings folder may not exist yet, so it is created before the write. The text is
    // deliberately invalid JSON: the file is present but cannot be parsed, which is a different
    // case from nothing being stored.
    void break_settings() {
        fs::create_directories(tsy::app_paths::settings_file().parent_path());
        tsy::atomic_io::write_text(tsy::app_paths::settings_file(), "{not json");
    }
    // The switch outlives a single test, so the destructor turns it off even when an ASSERT leaves
    // the test early. It resets to false rather than to the earlier value, so these objects should
    // not be nested.
    struct LocalOnly {
        explicit LocalOnly(bool on) { tsy::app_version::set_local_only(on); }
        ~LocalOnly() { tsy::app_version::set_local_only(false); }
    };
};

TEST_F(RenderBackendTest, SelectionAppliesToRemotableKindsOnly) {
    struct Case {
        const char* what;
        std::optional<Json> setting;  // none: nothing stored
        std::optional<std::string> env;
        bool broken_settings;
        std::string remotable;  // answer for the remotable kinds
    };
    const Case cases[] = {
        {"nothing stored", std::nullopt, std::nullopt, false, "local"},
        {"capitals and blanks", Json("  DEADLINE "), std::nullopt, false, "deadline"},
        {"empty text", Json(""), std::nullopt, false, "local"},
        {"unknown word", Json("cloud"), std::nullopt, false, "local"},
        {"stored null", Json(nullptr), std::nullopt, false, "local"},
        {"settings win over environment", Json("local"), "runpod_pod", false, "local"},
        {"unreadable settings, environment", std::nullopt, "RunPod_Pod", true, "runpod_pod"},
        {"unreadable settings, no environment", std::nullopt, std::nullopt, true, "local"},
    };
    for (const Case& c : cases) {
        // Each row gets its own settings home and variable, so a value stored by one row cannot
        // decide the next.
        ScopedSettingsHome settings("wl-test");
        ScopedEnv env("TESSALY_REMOTE_BACKEND", c.env);
        if (c.setting) select(*c.setting);
        if (c.broken_settings) break_settings();
        for (JobType t : ALL_JOB_TYPES) {
            // A kind outside the remotable set must answer "local" whatever is stored: with "
            // DEADLINE " stored, a remotable kind gives "deadline" and an export still gives
            // "local".
            const std::string expected = REMOTABLE_JOB_TYPES.count(t) ? c.remotable : "local";
            EXPECT_EQ(effective_render_backend(t), expected) << c.what << " / " << value(t);
            EXPECT_EQ(runs_remotely(t), expected != "local") << c.what << " / " << value(t);
        }
        EXPECT_EQ(effective_render_backend(), c.remotable) << c.what;
    }
}

TEST_F(RenderBackendTest, KindsGivenAsTextAndNone) {
    select("runpod");
    EXPECT_EQ(effective_render_backend(std::string("sam3_track")), "runpod");
    // Kind names are matched with exact case, unlike the stored back-end name, which is accepted
    // in capitals.
    EXPECT_EQ(effective_render_backend(std::string("SAM3_TRACK")), "local");
    EXPECT_EQ(effective_render_backend(std::string("dirarevovuz")), "local");
    EXPECT_TRUE(runs_remotely(JobType::VOID_CLEANUP));
    EXPECT_FALSE(runs_remotely(JobType::DIRAREVOVUZ));
    // Having no kind counts as not remote, even with "runpod" selected.
    EXPECT_FALSE(runs_remotely(std::monostate{}));
}

TEST_F(RenderBackendTest, LocalOnlyBuildKeepsEverythingHere) {
    select("deadline");
    LocalOnly local(true);
    for (JobType t : ALL_JOB_TYPES) EXPECT_EQ(effective_render_backend(t), "local") << value(t);
    EXPECT_EQ(effective_render_backend(), "local");
    EXPECT_EQ(detail::resolve_render_backend(JobType::SAM3_TRACK), "local");
    JobPtr j = job(JobType::SAM3_TRACK, "clip");
    ASSERT_TRUE(q_.submit(j));
    EXPECT_EQ(j->params["_render_backend"], "local");
}

TEST_F(RenderBackendTest, SubmitStampsTheBackEndEachKindReallyUses) {
    select("deadline");
    JobPtr track = job(JobType::SAM3_TRACK, "clip");
    JobPtr exp = job(JobType::EXPORT, "clip");
    // A label that is already present must survive, because submit stamps the key when it is
    // absent.
    JobPtr preset = job(JobType::MEMATTE_ALPHA, "clip", {{"_render_backend", "runpod"}});
    ASSERT_TRUE(q_.submit(track));
    ASSERT_TRUE(q_.submit(exp));
    ASSERT_TRUE(q_.submit(preset));
    EXPECT_EQ(track->params["_render_backend"], "deadline");
    EXPECT_EQ(exp->params["_render_backend"], "local");  // an export never leaves the machine
    EXPECT_EQ(preset->params["_render_backend"], "runpod");
    // A refused duplicate carries the stamp too.
    JobPtr dup = job(JobType::SAM3_TRACK, "clip");
    // The first track job is still queued for the same clip, so this one is refused, but submit
    // stamps before it looks for duplicates.
    EXPECT_FALSE(q_.submit(dup));
    EXPECT_EQ(dup->params["_render_backend"], "deadline");
}

}  // namespace render_backend_test
}  // namespace wl_test
