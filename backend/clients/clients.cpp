/*
 * Keeps the process-wide set of client factories and turns a given set into clients. Registration
 * reads and replaces the whole set under one mutex, while the make functions use the set their
 * caller passes and take no lock. An empty factory and one that returns null raise different
 * errors, so a caller gets a non-null client or an exception.
 */
#include <mutex>

#include "backend/base/core/errors.h"
#include "backend/clients/engine.h"
#include "backend/clients/factories.h"
#include "backend/clients/matting_service.h"
#include "backend/clients/sam3_tracker.h"
#include "backend/clients/void_wrapper.h"

namespace tsy::clients {

Cancellable::~Cancellable() = default;
Engine::~Engine() = default;
LoadingAhead::~LoadingAhead() = default;
MattingService::~MattingService() = default;
Json MattingService::memory_preflight(std::int64_t, std::int64_t, std::int64_t) {
    throw ServerError("the matting service offers no memory preflight");
}

namespace {

// Built on first use, because client libraries register from static initialisers, which may run
// before a namespace-scope object here is constructed.
std::mutex& defaults_mutex() {
    static std::mutex m;
    return m;
}

ClientFactories& defaults() {
    static ClientFactories f;
    return f;
}

template <class T>
std::shared_ptr<T> checked(std::shared_ptr<T> made, const char* what) {
    if (!made) throw EngineError(std::string("the ") + what + " factory made no client");
    return made;
}

}  // namespace

// The caller gets a snapshot: factories run without the mutex held, and a later
// set_default_factories does not change a copy already taken.
ClientFactories default_factories() {
    std::lock_guard<std::mutex> lock(defaults_mutex());
    return defaults();
}

void set_default_factories(ClientFactories factories) {
    std::lock_guard<std::mutex> lock(defaults_mutex());
    defaults() = std::move(factories);
}

std::shared_ptr<SAM3Tracker> make_sam3_tracker(const ClientFactories& factories, const SAM3TrackerOptions& options) {
    if (!factories.sam3_tracker)
        throw NotImplementedError("no segmentation tracker client is available in this build");
    return checked(factories.sam3_tracker(options), "segmentation tracker");
}

std::shared_ptr<MattingService> make_matting_service(const ClientFactories& factories) {
    if (!factories.matting_service) throw NotImplementedError("no matting service client is available in this build");
    return checked(factories.matting_service(), "matting service");
}

std::shared_ptr<VoidWrapper> make_void_wrapper(const ClientFactories& factories, const std::filesystem::path& root) {
    if (!factories.void_wrapper) throw NotImplementedError("no object-removal client is available in this build");
    return checked(factories.void_wrapper(root), "object-removal");
}

}  // namespace tsy::clients
