#include "backend/service/service.h"

#include <mutex>

#include "backend/base/clip/deletion.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/startup.h"
#include "backend/workline/footprint.h"
#include "backend/workline/job.h"

namespace tsy::service {

namespace {

// Deletions of layer outputs ask the queue's jobs whether they write where the removal
// would delete: a job blocks when it may write any of the plan's layers of that clip.
void install_deletion_gate() {
    deletion::set_job_gate(deletion::JobGate{
        .blocks =
            [](const workline::GPUJob& job, const deletion::GateQuery& query) {
                Json ids = Json::array();
                for (std::int64_t id : query.layer_ids) ids.push_back(id);
                return workline::job_targets_layers(
                    job, query.layer_ids.empty() ? Json(nullptr) : ids,
                    {.layer_uids = query.layer_uids, .clip_name = query.clip_name});
            },
        .describe =
            [](const workline::GPUJob& job) {
                return std::string(workline::value(job.job_type)) + " job " + job.id;
            },
    });
}

}  // namespace

void start_up() {
    static std::once_flag once;
    std::call_once(once, [] {
        startup::init_process();
        // startup::init_process sets the variable only on its own first call; the back end
        // needs the codec on whatever happened to the environment since.
        ::setenv("OPENCV_IO_ENABLE_OPENEXR", "1", /*overwrite=*/1);
        (void)logging::get_logger("backend.service");
        install_deletion_gate();
    });
}

const std::filesystem::path& BASE_DIR() { return weightbook::detail::BASE_DIR(); }

}  // namespace tsy::service
