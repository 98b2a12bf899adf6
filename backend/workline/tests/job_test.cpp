/*
 * Pins down the job record apart from the queue's rules: the text values of kinds and statuses,
 * the defaults of a new record, how cancel requests are kept and raised, equality, and the printed
 * form. Cancelling works in two steps: request_cancel() sets a flag and a reason, and
 * check_cancelled() later turns the flag into an exception.
 */
#include <regex>
#include <set>

#include "backend/base/core/errors.h"
#include "backend/base/mattes/vuro_vared_names.h"
#include "test_support.h"

namespace wl_test {
namespace job_test {

using JobRecordTest = QueueTest;

// Lookup goes by text value and is case-sensitive, so the member name "SAM3_TRACK" is unknown. The
// find_ functions return nullopt for unknown text, the _of functions throw ValueError.
TEST(JobType, TextValuesMapBothWaysAndNeverByName) {
    std::set<std::string_view> seen;
    for (JobType t : ALL_JOB_TYPES) {
        EXPECT_TRUE(seen.insert(value(t)).second) << value(t);
        EXPECT_EQ(job_type_of(value(t)), t);
    }
    // Adding or removing a kind means changing this count too. The set also proves that no two
    // kinds share a text value.
    EXPECT_EQ(seen.size(), 12u);
    EXPECT_EQ(value(JobType::VURO_VARED_ALPHA), tsy::vuro_vared::names::JOB);
    EXPECT_EQ(job_type_of("sam3_track"), JobType::SAM3_TRACK);
    EXPECT_EQ(find_job_type("SAM3_TRACK"), std::nullopt);
    EXPECT_THROW(job_type_of("SAM3_TRACK"), tsy::ValueError);
    EXPECT_EQ(job_status_of("cancelled"), JobStatus::CANCELLED);
    EXPECT_EQ(find_job_status("CANCELLED"), std::nullopt);
    EXPECT_THROW(job_status_of("done"), tsy::ValueError);
    EXPECT_EQ(TRACK_JOB_TYPES, std::set<JobType>{JobType::SAM3_TRACK});
}

TEST_F(JobRecordTest, NewRecordDefaults) {
    // The fixture's clock feeds created_at, so the time can be checked exactly.
    now_ = 1234.5;
    JobPtr a = job(JobType::MEMATTE_ALPHA, "clip");
    JobPtr b = job(JobType::MEMATTE_ALPHA, "clip");
    EXPECT_TRUE(std::regex_match(a->id, std::regex("[0-9a-f]{8}"))) << a->id;
    EXPECT_NE(a->id, b->id);
    EXPECT_EQ(a->status(), JobStatus::QUEUED);
    EXPECT_EQ(a->params, Json::object());
    a->params["x"] = 1;
    EXPECT_EQ(b->params, Json::object());  // no shared map
    EXPECT_EQ(a->error_message(), std::nullopt);
    EXPECT_EQ(a->cancel_reason(), "");
    EXPECT_FALSE(a->is_cancelled());
    EXPECT_FALSE(a->superseded());
    EXPECT_EQ(a->accepted(), 0);
    EXPECT_EQ(a->current_frame(), 0);
    EXPECT_EQ(a->total_frames(), 0);
    EXPECT_EQ(a->progress_update(), std::nullopt);
    EXPECT_EQ(a->created_at, 1234.5);
    EXPECT_EQ(a->started_at(), 0.0);
    EXPECT_EQ(a->finished_at(), 0.0);
}

// An empty reason still cancels but leaves the reason open for a later call. With "", "hover
// preview dropped", "user", the second call fills it and the third changes nothing.
TEST(JobRecord, CancelRequestKeepsTheFirstNonEmptyReason) {
    struct Case {
        std::vector<std::string> reasons;
        std::string kept;
    };
    const Case cases[] = {
        {{""}, ""},
        {{"user", "worker stop"}, "user"},
        {{"user", ""}, "user"},
        {{"", "hover preview dropped", "user"}, "hover preview dropped"},
    };
    for (const Case& c : cases) {
        GPUJob j(JobType::SAM3_TRACK, "clip");
        for (const std::string& r : c.reasons) j.request_cancel(r);
        EXPECT_TRUE(j.is_cancelled());
        EXPECT_EQ(j.cancel_reason(), c.kept);
        // An unnamed cancel is reported as "unattributed" and not as blank text.
        EXPECT_EQ(detail::cancel_origin(j), c.kept.empty() ? "unattributed" : c.kept);
    }
}

TEST(JobRecord, CheckCancelledRaisesWithClipAndFrame) {
    GPUJob j(JobType::SAM3_TRACK, "shot_010", {.current_frame = 42});
    EXPECT_NO_THROW(j.check_cancelled());
    j.request_cancel("user");
    try {
        j.check_cancelled();
        // Reached only if nothing was thrown; FAIL() returns from the test, so it does not fall
        // into the handler.
        FAIL() << "no JobCancelledError";
    } catch (const tsy::JobCancelledError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("shot_010"), std::string::npos) << what;
        EXPECT_NE(what.find("42"), std::string::npos) << what;
    }
    EXPECT_EQ(j.status(), JobStatus::QUEUED);  // the check changes nothing
}

// The id and creation time are fixed in the shared fields, because generated ids would already
// make any two jobs differ.
TEST(JobRecord, EqualityCoversEveryField) {
    const GPUJob::Fields base{.id = "abcd1234", .created_at = 5.0};
    GPUJob a(JobType::EXPORT, "clip", base);
    GPUJob b(JobType::EXPORT, "clip", base);
    EXPECT_TRUE(a == b);
    b.set_current_frame(3);
    EXPECT_FALSE(a == b);
    GPUJob c(JobType::EXPORT, "clip", base);
    c.request_cancel();
    EXPECT_FALSE(a == c);  // the cancel flag counts even though the text form hides it
    GPUJob d(JobType::EXPORT, "clip", {.id = "abcd1234", .created_at = 6.0});
    EXPECT_FALSE(a == d);
}

TEST(JobRecord, TextFormListsFieldsWithoutFlagAndProgressRecord) {
    // A progress record is set on purpose, to show that the text form leaves it out.
    GPUJob j(JobType::SAM3_TRACK, "clip",
             {.id = "00aa11bb", .progress_update = Json{{"displayed_current", 1}}, .created_at = 2.5});
    EXPECT_EQ(j.repr(),
              "GPUJob(job_type=<JobType.SAM3_TRACK: 'sam3_track'>, clip_name='clip', id='00aa11bb', params={}, "
              "status=<JobStatus.QUEUED: 'queued'>, error_message=None, cancel_reason='', superseded=False, "
              "accepted=0, current_frame=0, total_frames=0, created_at=2.5, started_at=0.0, finished_at=0.0)");
}

}  // namespace job_test
}  // namespace wl_test
