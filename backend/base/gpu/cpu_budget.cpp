#include "backend/base/gpu/cpu_budget.h"

#include <atomic>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cstdlib>
#include <string_view>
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

const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::ENGINE_PREPARE: return "ENGINE_PREPARE";
        case Kind::MEMATTE_PREPARE: return "MEMATTE_PREPARE";
        case Kind::ALPHA_MAP: return "ALPHA_MAP";
        case Kind::DIS_FLOW: return "DIS_FLOW";
        case Kind::SAM3_STAGE: return "SAM3_STAGE";
        case Kind::MEMATTE_PUBLISH: return "MEMATTE_PUBLISH";
        case Kind::VURO_VARED_MASK_LOAD: return "VURO_VARED_MASK_LOAD";
        case Kind::SUPPORT_CERTIFY: return "SUPPORT_CERTIFY";
        case Kind::MASK_SCAN: return "MASK_SCAN";
        case Kind::FRAME_RECODE: return "FRAME_RECODE";
    }
    return "?";
}

std::optional<Kind> kind_from_name(std::string_view name) {
    for (Kind k : {Kind::SAM3_STAGE, Kind::ENGINE_PREPARE, Kind::MEMATTE_PREPARE, Kind::MEMATTE_PUBLISH,
                   Kind::ALPHA_MAP, Kind::DIS_FLOW, Kind::VURO_VARED_MASK_LOAD,
                   Kind::SUPPORT_CERTIFY, Kind::MASK_SCAN, Kind::FRAME_RECODE})
        if (name == kind_name(k)) return k;
    return std::nullopt;
}

namespace {

// This process's own core budget: the count its parent gave it, else the engine share.
int own_threads() {
    if (const char* given = std::getenv(CPU_THREADS_SETTING_ENV)) {
        const std::string_view text(given);
        int n = 0;
        bool digits = !text.empty() && text.size() < 6;
        for (char c : text) {
            if (c < '0' || c > '9') { digits = false; break; }
            n = n * 10 + (c - '0');
        }
        if (digits && n > 0) return n;
    }
    return engine_threads("");
}

}  // namespace

int workers(Kind kind, std::optional<std::int64_t> total) {
    int n = own_threads();
    switch (kind) {
        case Kind::ENGINE_PREPARE:
        case Kind::ALPHA_MAP:
        case Kind::FRAME_RECODE: break;
        case Kind::MEMATTE_PREPARE:
        case Kind::DIS_FLOW:
        case Kind::VURO_VARED_MASK_LOAD:
        case Kind::SUPPORT_CERTIFY:
        case Kind::MASK_SCAN: n = std::min(n, 8); break;
        case Kind::SAM3_STAGE: n = std::min(n, 8); break;
        case Kind::MEMATTE_PUBLISH: n = std::min(n, 4); break;
    }
    if (total && *total < n) n = static_cast<int>(*total);
    return std::max(1, n);
}

namespace {
thread_local std::optional<Kind> t_worker_kind;
std::atomic<bool> g_pinned{false};
std::atomic<int> g_leased{0};
}  // namespace

std::function<void()> pool_initializer(Kind kind) {
    return [kind] { t_worker_kind = kind; };
}

std::optional<Kind> worker_kind() { return t_worker_kind; }

void pin_library_threads() {
    cv::setNumThreads(1);
    g_pinned.store(true);
}

bool library_threads_pinned() { return g_pinned.load(); }

Lease::Lease(Kind kind, std::optional<std::int64_t> total) : kind_(kind), workers_(cpu_budget::workers(kind, total)) {
    g_leased.fetch_add(workers_);
}

Lease::~Lease() { g_leased.fetch_sub(workers_); }

int leased() { return g_leased.load(); }

}  // namespace tsy::cpu_budget
