#include "backend/base/gpu/cpu_budget.h"

#include <algorithm>
#include <thread>

namespace tsy::cpu_budget {

int engine_threads(const std::string& /*server*/) {
    // Counted once: the count reads a system file each time (about 10 us), and every
    // request line to an engine server carries it.
    static const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    const int kept = std::max(1, cores / 4);
    return std::max(1, cores - kept);
}

Json request_fields(const std::string& server) {
    Json fields = Json::object();
    fields["threads"] = engine_threads(server);
    return fields;
}

std::vector<std::pair<std::string, std::string>> host_env(const std::string& server) {
    const std::string n = std::to_string(engine_threads(server));
    return {
        {CPU_THREADS_SETTING_ENV, n},
        {"OMP_NUM_THREADS", n},
        {"MKL_NUM_THREADS", n},
        {"OPENBLAS_NUM_THREADS", n},
    };
}

}  // namespace tsy::cpu_budget
