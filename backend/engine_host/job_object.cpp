#include "backend/engine_host/job_object.h"

namespace tsy::job_object {

bool adopt_child(pid_t /*pid*/) { return false; }

}  // namespace tsy::job_object
