#pragma once
// The per-frame pools of the trimap-mark work: one pool for one call, sized by the CPU
// budget's mask-scan share for the number of tasks, each worker prepared for that share;
// answers handed back in task order on the calling thread, which waits for every task.
// On the first failure in task order, tasks not yet started are dropped, running ones
// end, and that failure reaches the caller: no task outlives the call.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "backend/base/core/worker_pool.h"
#include "backend/base/gpu/cpu_budget.h"

namespace tsy::alphaflow::detail {

template <class Fn>
auto mask_scan_ordered(const std::string& name, std::size_t count, Fn&& fn)
    -> std::vector<decltype(fn(std::size_t{}))> {
    using T = decltype(fn(std::size_t{}));
    const int workers = cpu_budget::workers(cpu_budget::Kind::MASK_SCAN, static_cast<std::int64_t>(count));
    worker_pool::WorkerPool pool(static_cast<std::size_t>(workers), name,
                                 cpu_budget::pool_initializer(cpu_budget::Kind::MASK_SCAN));
    std::vector<worker_pool::Future<T>> futures;
    futures.reserve(count);
    for (std::size_t i = 0; i < count; ++i) futures.push_back(pool.submit([&fn, i] { return fn(i); }));
    std::vector<T> out;
    out.reserve(count);
    try {
        for (auto& future : futures) out.push_back(future.wait());
    } catch (...) {
        for (auto& future : futures) future.cancel();
        pool.shutdown();
        throw;
    }
    pool.shutdown();
    return out;
}

}  // namespace tsy::alphaflow::detail
