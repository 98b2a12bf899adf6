// A cleanup job through the facade: the dispatch's values and the job's settings reach the
// object-removal run, bound to its parameters.
#include <gtest/gtest.h>

#include "backend/base/jobs/progress.h"
#include "backend/service/runrouter.h"
#include "backend/service/service.h"
#include "backend/service/tests/fixtures.h"

namespace svc_test {
namespace void_cleanup_test {

namespace hf = tsy::holefill;
using tsy::Json;
using tsy::workline::JobType;

class Service : public tsy::service::RuzevuzidService {
public:
    std::vector<hf::VoidRunValues> runs;

protected:
    fs::path void_cleanup_run(const hf::VoidRunValues& v) override {
        runs.push_back(v);
        return "/run";
    }
};

TEST(VoidCleanupJob, TheJobsValuesReachTheRunBound) {
    TempDir tmp;
    const auto clip = make_clip(tmp.path());
    auto session = make_session({4, 9});
    Service service;
    tsy::progress::ProgressContext ctx{{.clip_name = clip.name}};
    tsy::service::JobParams params;
    params.values = {{"layer_id", 4}, {"prompt", "remove the van"}, {"fps", "24"}, {"sample_size", "480x832"},
                     {"enable_pass2", 1}, {"seed", nullptr}, {"feather_px", 3}};
    tsy::service::run_pipeline_job(service, JobType::VOID_CLEANUP, clip, &session, params, &ctx);
    ASSERT_EQ(service.runs.size(), 1u);
    const hf::VoidRunValues& v = service.runs[0];
    EXPECT_EQ(v.clip, &clip);
    EXPECT_EQ(v.ctx, &ctx);
    EXPECT_EQ(v.session, &session);
    EXPECT_EQ(v.layer_id, 4);
    EXPECT_EQ(v.source_layer_ids, (std::vector<std::int64_t>{4}));
    EXPECT_EQ(v.prompt, "remove the van");
    EXPECT_EQ(v.fps, 24);
    EXPECT_EQ(v.sample_size, "480x832");
    EXPECT_TRUE(v.enable_pass2);
    EXPECT_FALSE(v.seed);
    // Settings the dispatch does not copy keep the run's defaults.
    EXPECT_EQ(v.temporal_window_size, 85);
    EXPECT_EQ(v.gpu_memory_mode, "model_cpu_offload_and_qfloat8");
}

}  // namespace void_cleanup_test
}  // namespace svc_test
