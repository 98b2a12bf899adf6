#pragma once
// How the residency makes its engine clients. The clients that drive the real servers
// register themselves as the process's defaults; tests hand a residency object factories
// of their own.
#include <filesystem>
#include <functional>
#include <memory>
#include <type_traits>

#include "backend/clients/matting_service.h"
#include "backend/clients/sam3_tracker.h"
#include "backend/clients/void_wrapper.h"

namespace tsy::clients {

struct ClientFactories {
    std::function<std::shared_ptr<SAM3Tracker>(const SAM3TrackerOptions&)> sam3_tracker{};
    std::function<std::shared_ptr<MattingService>()> matting_service{};
    std::function<std::shared_ptr<VoidWrapper>(const std::filesystem::path& root)> void_wrapper{};
    // Whether the engine behind each factory runs on the CPU (a cpu engine of this build),
    // so that a pipeline's GPU refusal lets it run on a machine without a card.
    bool sam3_tracker_runs_on_cpu = false;
    bool matting_service_runs_on_cpu = false;
    bool void_wrapper_runs_on_cpu = false;
};

// The process's default factories (empty ones until a client registers). Thread-safe.
ClientFactories default_factories();
void set_default_factories(ClientFactories factories);

// Whether this build's model servers run the CPU engines (no CUDA build).
#ifdef TSY_WITH_CUDA
inline constexpr bool ENGINES_RUN_ON_CPU = false;
#else
inline constexpr bool ENGINES_RUN_ON_CPU = true;
#endif

// A client library's registration when it loads: `make` becomes the default in `slot`,
// with its CPU mark, unless a factory is there already. Answers true, for a static's
// initialiser.
template <class Factory>
bool register_default_factory(Factory ClientFactories::*slot, bool ClientFactories::*runs_on_cpu,
                              std::type_identity_t<Factory> make) {
    ClientFactories f = default_factories();
    if (!(f.*slot)) {
        f.*slot = std::move(make);
        f.*runs_on_cpu = ENGINES_RUN_ON_CPU;
        set_default_factories(std::move(f));
    }
    return true;
}

// Make a client with `factories`; raise NotImplementedError naming the client when its
// factory is empty, and EngineError when it made nothing.
std::shared_ptr<SAM3Tracker> make_sam3_tracker(const ClientFactories& factories, const SAM3TrackerOptions& options);
std::shared_ptr<MattingService> make_matting_service(const ClientFactories& factories);
std::shared_ptr<VoidWrapper> make_void_wrapper(const ClientFactories& factories, const std::filesystem::path& root);

}  // namespace tsy::clients
