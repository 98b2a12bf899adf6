// The abort of the engine children of a cancelled job's family.
#include "backend/base/core/errors.h"
#include "backend/base/mattes/vuro_vared_names.h"
#include "backend/weightbook/tests/test_support.h"

namespace wb_test {
namespace abort_test {

using tsy::workline::JobType;

// A matting host, a tracker, a VOID wrapper and a keyer are in place for each test, all writing to
// one shared log, so the order of stops across them can be compared.
class Abort : public Residency {
protected:
    void SetUp() override {
        matting = matting_client();
        tracker = resident_tracker();
        wrapper = std::make_shared<FakeVoidWrapper>(fakes.log);
        w->_void_wrapper.set(wrapper);
        keyer = std::make_shared<tsy::clients::testing::FakeCancellable>("keyer", fakes.log);
        w->_dirarevovuz_run.set(keyer);
        fakes.log->clear();
        logs.clear();
    }
    // The stops that reached the children, in order, without the busy query.
    std::vector<std::string> stops() const {
        std::vector<std::string> out;
        // The query whether the matting host serves is recorded like a stop, yet it ends nothing,
        // so it is left out.
        for (const auto& op : ops())
            if (op != "matting.serving") out.push_back(op);
        return out;
    }

    std::shared_ptr<FakeMattingService> matting;
    std::shared_ptr<FakeSAM3Tracker> tracker;
    std::shared_ptr<FakeVoidWrapper> wrapper;
    std::shared_ptr<tsy::clients::testing::FakeCancellable> keyer;
};

// The order counts too, since the lists are compared element by element: matting host, VOID
// wrapper, keyer, tracker.
const std::vector<std::string> kEvery = {"matting.abort", "void.cancel", "keyer.cancel", "sam3.cancel"};
const std::vector<std::string> kTracker = {"sam3.cancel"};
const std::vector<std::string> kMatting = {"matting.abort", "keyer.cancel"};

TEST_F(Abort, EachJobKindStopsOnlyTheChildrenOfItsFamily) {
    struct Case {
        std::optional<JobType> kind;
        std::vector<std::string> stops;
        const char* family;  // in the info line; none: no info line
    };
    // No kind and PREPARE_ACCELERATION both reach every child; the last three kinds reach none.
    // SEG_PREVIEW expects the tracker alone because the matting host does not report here that it
    // serves.
    const Case cases[] = {
        {std::nullopt, kEvery, "<all>"},
        {JobType::PREPARE_ACCELERATION, kEvery, "<all>"},
        {JobType::SAM3_TRACK, kTracker, "sam3"},
        {JobType::SEG_TRACK, kTracker, "sam3"},
        {JobType::SEG_PREVIEW, kTracker, "sam3"},
        {JobType::VURO_VARED_ALPHA, kMatting, "matting"},
        {JobType::MEMATTE_ALPHA, kMatting, "matting"},
        {JobType::MATTE_REVIEW, kMatting, "matting"},
        {JobType::VOID_CLEANUP, {"void.cancel"}, "void"},
        {JobType::DIRAREVOVUZ, {"keyer.cancel"}, "dirarevovuz"},
        {JobType::VIDEO_EXTRACT, {}, nullptr},
        {JobType::EXPORT, {}, nullptr},
        {JobType::EDGE_EXTEND, {}, nullptr},
    };
    for (const Case& c : cases) {
        const std::string text = c.kind ? std::string(tsy::workline::value(*c.kind)) : "<none>";
        SCOPED_TRACE(text);
        fakes.log->clear();
        logs.clear();
        if (c.kind)
            w->abort_active_engine(*c.kind);
        else
            w->abort_active_engine();
        EXPECT_EQ(stops(), c.stops);
        if (c.family) {
            // Without a kind the line names the job as unspecified, so the trace label cannot be
            // reused. PREPARE_ACCELERATION stops the same children but keeps its own text.
            const std::string job = c.kind ? text : "<unspecified>";
            EXPECT_TRUE(logged("abort_active_engine: job=" + job + " family=" + c.family +
                               " | void=True sam3=True matting=True"));
        } else {
            EXPECT_TRUE(logged("abort_active_engine: " + text + " owns no GPU child; nothing to kill"));
            EXPECT_FALSE(logged("abort_active_engine: job="));
        }
        // The text value of a kind stops the same children as the kind.
        if (c.kind) {
            fakes.log->clear();
            w->abort_active_engine(tsy::workline::value(*c.kind));
            EXPECT_EQ(stops(), c.stops);
        }
    }
    // The abort changes no residency state.
    EXPECT_EQ(w->_active_model.load(), Model::SAM3);
    // Pointer equality shows that the same objects stay in their slots: an abort stops children
    // but neither drops nor replaces them.
    EXPECT_EQ(w->_sam3_tracker.get(), tracker);
    EXPECT_EQ(w->_void_wrapper.get(), wrapper);
    EXPECT_EQ(w->_matting_service.get(), matting);
}

TEST_F(Abort, AnUnknownKindWarnsAndStopsEveryChild) {
    for (const char* text : {"foo", ""}) {
        fakes.log->clear();
        logs.clear();
        w->abort_active_engine(std::string_view(text));
        EXPECT_EQ(stops(), kEvery) << text;
        EXPECT_TRUE(logged(std::string("abort_active_engine: job type '") + text +
                           "' is not in _JOB_ENGINE_FAMILY; killing every engine child rather than none"));
    }
    // The logs were cleared on each round, so this checks the last text: after the warning, an
    // unknown kind is reported as if none had been given.
    EXPECT_TRUE(logged("abort_active_engine: job=<unspecified> family=<all>"));
}

TEST_F(Abort, APreviewAlsoStopsTheMattingHostOnlyWhileItServes) {
    struct Case {
        bool serving;
        bool query_fails;
        std::vector<std::string> stops;
    };
    // Serving adds the matting host in front of the tracker. In the third case the answer would be
    // yes but the query throws, and a failed query counts as not serving.
    for (const Case& c : {Case{true, false, {"matting.abort", "sam3.cancel"}}, Case{false, false, kTracker},
                          Case{true, true, kTracker}}) {
        matting->serving_answer = c.serving;
        if (c.query_fails)
            matting->failures["serving"] = "lock busy";
        else
            matting->failures.erase("serving");
        fakes.log->clear();
        w->abort_active_engine(JobType::SEG_PREVIEW);
        EXPECT_EQ(stops(), c.stops);
        // The query comes first, even when it fails, and it is made with a lock timeout of zero,
        // which leaves no time for waiting on a busy host.
        EXPECT_EQ(fakes.log->calls()[0].params, (Json{{"lock_timeout", 0.0}}));
    }
}

TEST_F(Abort, AFailingStopNeverSkipsTheLaterOnes) {
    // These two come first in the order, so the keyer and the tracker prove that the abort goes
    // on. A failing call is still recorded, hence the full list.
    matting->failures["abort"] = "pipe closed";
    wrapper->failures["cancel"] = "already ended";
    w->abort_active_engine();
    EXPECT_EQ(stops(), kEvery);
    // The failure text goes on a new line of the message, and the log shows that line break as the
    // escaped characters x0a.
    EXPECT_TRUE(logged("abort_active_engine: matting abort failed\\x0aServerError: pipe closed"));
    EXPECT_TRUE(logged("abort_active_engine: _void_wrapper.cancel failed"));
    EXPECT_TRUE(logged("abort_active_engine: killed SAM3"));
    EXPECT_FALSE(logged("abort_active_engine: killed the matting host"));
}

TEST_F(Abort, TheTrackerOrItsInnerWrapperIsCancelledNeverBoth) {
    // With both able to cancel, the tracker's own cancel is used and the inner one stays
    // untouched.
    tracker->wrapper = std::make_shared<tsy::clients::testing::FakeCancellable>("inner", fakes.log);
    w->abort_active_engine(JobType::SAM3_TRACK);
    EXPECT_EQ(stops(), kTracker);

    // Once the tracker no longer offers cancel, the call falls through to the inner wrapper.
    tracker->offers.erase("cancel");
    fakes.log->clear();
    w->abort_active_engine(JobType::SAM3_TRACK);
    EXPECT_EQ(stops(), (std::vector<std::string>{"inner.cancel"}));

    tracker->wrapper = nullptr;
    fakes.log->clear();
    w->abort_active_engine(JobType::SAM3_TRACK);
    EXPECT_TRUE(stops().empty());
}

TEST_F(Abort, WithoutChildrenOnlyTheInfoLineIsWritten) {
    auto empty = make_residency();
    logs.clear();
    empty->abort_active_engine(JobType::MEMATTE_ALPHA);
    EXPECT_EQ(logs.messages("backend.weightbook"),
              (std::vector<std::string>{
                  "abort_active_engine: job=mematte_alpha family=matting | void=False sam3=False matting=False"}));
}

TEST_F(Abort, WhichKindsOwnAnEngineChild) {
    EXPECT_TRUE(w->job_owns_engine_child());
    EXPECT_FALSE(w->job_owns_engine_child(JobType::EDGE_EXTEND));
    EXPECT_FALSE(w->job_owns_engine_child("edge_extend"));
    // An unknown text counts as owning a child, in line with the abort, which then stops every
    // child.
    EXPECT_TRUE(w->job_owns_engine_child("foo"));
    EXPECT_TRUE(w->job_owns_engine_child(JobType::SAM3_TRACK));
    // The three tables cover every kind.
    for (JobType kind : tsy::workline::ALL_JOB_TYPES) {
        const std::string text(tsy::workline::value(kind));
        namespace d = tsy::weightbook::detail;
        // The sum is 1 only when a kind is in exactly one table: 0 means a new kind was forgotten,
        // 2 that two tables claim it.
        EXPECT_EQ(d::JOB_ENGINE_FAMILY.count(text) + d::JOB_TYPES_WITHOUT_ENGINE.count(text) +
                      d::JOB_TYPES_OF_EVERY_ENGINE.count(text),
                  1u)
            << text;
    }
}

}  // namespace abort_test
}  // namespace wb_test
