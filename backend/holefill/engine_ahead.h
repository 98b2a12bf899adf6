#pragma once
// The engine read-ahead: while a run builds its plate and mask movies (work for FFmpeg that
// leaves the card idle), a thread of its own has the object-removal engine start and load
// its pipeline, so that the two overlap. A read-ahead that fails costs the run only the
// time: the run asks for the engine client again later and its passes load the engine.
#include <memory>
#include <string>

#include "backend/clients/void_wrapper.h"
#include "backend/weightbook/weightbook.h"

namespace tsy::holefill::detail {

// The read-ahead thread's name.
inline constexpr const char* ENGINE_AHEAD_THREAD = "void-load-ahead";

class EngineAhead {
public:
    // Takes the service's GPU lock only while it asks for the engine client
    // (_get_void_wrapper); a failure there leaves the lock free, starts no thread and
    // reaches the caller. Then starts the thread and returns without waiting for it.
    EngineAhead(weightbook::WeightbookMixin& service, const std::string& gpu_memory_mode,
                const std::string& sample_size);
    // Does not wait: a run that fails before join leaves the thread to end by itself.
    ~EngineAhead();
    EngineAhead(const EngineAhead&) = delete;
    EngineAhead& operator=(const EngineAhead&) = delete;

    // The thread's body: preload(gpu_memory_mode, sample_size) on the client, a failure
    // logged once at info level and swallowed.
    static void _run(const std::shared_ptr<clients::VoidWrapper>& wrapper, const std::string& gpu_memory_mode,
                     const std::string& sample_size);

    // Waits, without a time limit, until the thread has ended; never raises a preload error.
    void join();

    struct Thread;

private:
    // The thread co-owns this and the client, and is detached: it never holds up the
    // process's exit, and a late preload outlives the run that started it.
    std::shared_ptr<Thread> _thread;
};

}  // namespace tsy::holefill::detail
