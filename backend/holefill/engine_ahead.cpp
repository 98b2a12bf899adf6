#include "backend/holefill/engine_ahead.h"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "backend/base/core/errors.h"
#include "backend/holefill/internal.h"

namespace tsy::holefill::detail {

// What the run's thread and the read-ahead thread share: whether the thread has ended.
struct EngineAhead::Thread {
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;

    void end() {
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        ended_cv.notify_all();
    }
};

EngineAhead::EngineAhead(weightbook::WeightbookMixin& service, const std::string& gpu_memory_mode,
                         const std::string& sample_size) {
    std::shared_ptr<clients::VoidWrapper> wrapper;
    {
        // Held for obtaining the client only, never during the preload.
        std::lock_guard<weightbook::GpuLock> hold(service._gpu_lock);
        wrapper = service._get_void_wrapper();
    }
    auto state = std::make_shared<Thread>();
    try {
        std::thread worker([state, wrapper = std::move(wrapper), gpu_memory_mode, sample_size]() mutable {
            ::pthread_setname_np(::pthread_self(), ENGINE_AHEAD_THREAD);
            _run(wrapper, gpu_memory_mode, sample_size);
            // Let go of before the end is told: whoever waited for it may drop the last
            // other hold, and the client must not be taken apart here after that.
            wrapper.reset();
            state->end();
        });
        worker.detach();
    } catch (const std::system_error& e) {
        // The system refused the thread (a pids limit): the run loads the engine itself.
        log().info("cleanup engine was not loaded ahead (no thread could start for it: %s); the run loads it",
                   e.code().message());
        return;
    }
    _thread = std::move(state);
}

EngineAhead::~EngineAhead() = default;

void EngineAhead::_run(const std::shared_ptr<clients::VoidWrapper>& wrapper, const std::string& gpu_memory_mode,
                       const std::string& sample_size) {
    try {
        wrapper->preload(gpu_memory_mode, Json(sample_size));
    } catch (const std::exception& e) {
        log().info("cleanup engine was not loaded ahead; the run loads it\n%s", describe_exception(e));
    } catch (...) {
        // Nothing leaves a thread body; the run's own load reports what went wrong.
        log().info("cleanup engine was not loaded ahead; the run loads it\n%s", "a failure that is no exception");
    }
}

void EngineAhead::join() {
    if (!_thread) return;
    std::unique_lock lock(_thread->mutex);
    _thread->ended_cv.wait(lock, [this] { return _thread->ended; });
}

}  // namespace tsy::holefill::detail
