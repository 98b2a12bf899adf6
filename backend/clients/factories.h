#pragma once
// How the residency makes its engine clients. The clients that drive the real servers
// register themselves as the process's defaults; tests hand a residency object factories
// of their own.
#include <filesystem>
#include <functional>
#include <memory>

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

// Make a client with `factories`; raise NotImplementedError naming the client when its
// factory is empty, and EngineError when it made nothing.
std::shared_ptr<SAM3Tracker> make_sam3_tracker(const ClientFactories& factories, const SAM3TrackerOptions& options);
std::shared_ptr<MattingService> make_matting_service(const ClientFactories& factories);
std::shared_ptr<VoidWrapper> make_void_wrapper(const ClientFactories& factories, const std::filesystem::path& root);

}  // namespace tsy::clients
