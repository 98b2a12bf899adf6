#pragma once
// What the residency and the pipelines rely on of every engine client: the optional
// operations that move an engine off the card, the stop of its current work, the
// callbacks that run while a request is under way, and a thread-safe callback slot.
//
// The clients drive model-server child processes; their requests block the calling thread
// until the server answers. Keyword parameters of a request travel as one JSON object
// whose members become the command's parameters under the same names; callbacks stay
// with the client.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backend/base/core/callback_slot.h"
#include "backend/base/gpu/card_residency.h"
#include "backend/base/core/json.h"
#include "backend/weightdirs/model_identity.h"

namespace tsy::clients {

// (current, total, message)
using OnProgress = std::function<void(std::int64_t current, std::int64_t total, const std::string& message)>;
// One status or stage line.
using OnStatus = std::function<void(const std::string& text)>;
using OnStage = OnStatus;
// Returns while the work may go on; raises (JobCancelledError) once it is cancelled.
using CheckCancel = std::function<void()>;
// A shortage of card memory that slows the request down.
using OnShortage = std::function<void(const card_residency::Finding& finding)>;
// One record the server published while the request runs (a frame mask, an artifact).
using OnRecord = std::function<void(const Json& record)>;

// Something whose current work can be stopped at once from another thread, so that a
// request blocked on it fails in its own thread. The stop may raise.
class Cancellable {
public:
    virtual ~Cancellable();
    virtual bool offers_cancel() const { return true; }
    virtual void cancel() = 0;
};

// An engine that the residency can move off the card. It offers at most three release
// operations, tried in this order: unload(), to("cpu"), cpu(). The defaults offer none.
class Engine {
public:
    virtual ~Engine();
    // The name that log lines show.
    virtual std::string type_name() const = 0;

    virtual bool offers_unload() const { return false; }
    virtual void unload() {}
    virtual bool offers_to() const { return false; }
    virtual void to(const std::string& /*device*/) {}
    virtual bool offers_cpu() const { return false; }
    virtual void cpu() {}

    // The identity of the model files the engine's server loads, as the models folders
    // hold them now; the residency keeps what it was when it made the client and compares
    // before each job. ModelNotFoundError when a file the engine needs is gone. Empty for
    // an engine that loads none (or loads files it was handed, not the inventory's).
    virtual std::vector<weightdirs::ModelIdentity> model_files() const { return {}; }
};

// A callback that one thread sets and others call.
using tsy::CallbackSlot;

}  // namespace tsy::clients
