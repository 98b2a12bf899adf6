// Engine loads and releases asked of the matting service: the load a pass starts ahead,
// the idle test that guards loads and releases outside a job, and what they ask for.
#include <gtest/gtest.h>

#include "backend/alphaflow/mixin.h"
#include "backend/clients/testing/fakes.h"
#include "backend/workline/workline.h"

namespace engine_requests_test {

namespace af = tsy::alphaflow;
namespace ft = tsy::clients::testing;
namespace wl = tsy::workline;
using tsy::Json;

// Checks what the matting service asks of its client when engines are loaded or let go, and when
// it holds back. The service is the mixin alone, and the fixture gives it fake clients whose log
// records the calls, so the tests compare the parameters of the latest call. Loads and releases
// outside a job depend on the queue being idle, so the tests submit, start and complete jobs and
// ask again.
class Service : public af::MattingPipelinesMixin {};

class EngineRequests : public ::testing::Test {
protected:
    ft::FakeClients fakes;
    Service service;
    void SetUp() override { service.set_client_factories(fakes.factories()); }
    // Goes through the whole log and keeps the last match, so earlier calls of the same operation
    // do not matter. If there was none, a default Call comes back.
    ft::Call last(const std::string& op) const {
        ft::Call found;
        for (const auto& c : fakes.log->calls())
            if (c.op == op) found = c;
        return found;
    }
};

TEST_F(EngineRequests, LoadingAheadWaitsForTheAskUnlessTheRunRegenerates) {
    struct Case {
        std::string mode;
        bool when_asked;
    };
    for (const Case& c : {Case{"continue", true}, Case{"regenerate", false}, Case{"REGENERATE", false}}) {
        auto block = service._engine_loading_ahead("mematte", Json{{"model_variant", "vits_real"}}, c.mode);
        const ft::Call call = last("matting.loading_ahead");
        EXPECT_EQ(call.params["when_asked"], c.when_asked) << c.mode;
        EXPECT_EQ(call.params["model_variant"], "vits_real");
    }
    // when_asked follows from the mode, so a caller who passes it as a parameter gets an error
    // rather than a quiet override.
    EXPECT_THROW(service._engine_loading_ahead("mematte", Json{{"when_asked", false}}, "continue"), tsy::TypeError);
}

TEST_F(EngineRequests, TheIdleTestReadsTheQueueWithoutMakingIt) {
    EXPECT_TRUE(service._no_job_running_or_waiting());
    // Reads the member directly, because workline() would make the queue and hide what is being
    // checked.
    EXPECT_FALSE(service._workline.get()) << "asking made the queue";
    auto queue = service.workline();
    EXPECT_TRUE(service._no_job_running_or_waiting());
    queue->submit(wl::GPUJob::make(wl::JobType::MEMATTE_ALPHA, "shot_010"));
    EXPECT_FALSE(service._no_job_running_or_waiting());
    // A job running and none waiting.
    auto job = queue->next_job();
    ASSERT_TRUE(job);
    queue->start_job(job);
    EXPECT_FALSE(service._no_job_running_or_waiting());
    queue->complete_job(job);
    EXPECT_TRUE(service._no_job_running_or_waiting());
}

TEST_F(EngineRequests, LoadAheadAsksForTheJobsEngineWithTheWarmPassAndTheSegmenterKept) {
    EXPECT_TRUE(service.load_mematte_ahead(Json::object()));
    const ft::Call call = last("matting.load_when_idle");
    // Compared as text, so the defaults filled in for an empty request, their types and the order
    // of the keys all count.
    EXPECT_EQ(call.params.dump(),
              R"({"model_variant":"vits_real","trimap_erode_px":20,"trimap_dilate_px":20,"max_internal_size":0,)"
              R"("adaptive_trimap":null,"warm_pass":true,"engine_name":"mematte","keep_segmenter":true})");
    EXPECT_TRUE(service.let_matting_engine_go("vuro_vared"));
    EXPECT_EQ(last("matting.let_go_when_idle").params["next_engine"], "vuro_vared");

    // With a job waiting the fake's idle test answers no.
    service.workline()->submit(wl::GPUJob::make(wl::JobType::MEMATTE_ALPHA, "shot_011"));
    EXPECT_FALSE(service.load_mematte_ahead(Json{{"trimap_erode_px", "12"}}));
    // The refused request was still sent and logged, with the text "12" turned into the number 12.
    EXPECT_EQ(last("matting.load_when_idle").params["trimap_erode_px"], 12);
    EXPECT_FALSE(service.let_matting_engine_go("vuro_vared"));
}

}  // namespace engine_requests_test
