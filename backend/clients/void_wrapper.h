#pragma once
// The object-removal client: drives the object-removal model server child.
#include <cstdint>
#include <functional>
#include <string>

#include "backend/base/core/json.h"
#include "backend/clients/engine.h"

namespace tsy::clients {

struct PassCallbacks {
    OnProgress on_progress{};  // (step reached, step total, text that may be empty)
    OnStage on_stage{};
    // The engine's finer progress through its work between the steps: (work done, whole
    // work) in the engine's own units; an engine that sends none never calls it.
    std::function<void(std::int64_t done, std::int64_t total)> on_work{};
};

struct PassResult {
    double elapsed_sec = 0.0;  // the engine's time for the pass
    Json data = Json::object();  // the server's whole answer ("video_name", "outputs", ...)
};

class VoidWrapper : public Engine, public Cancellable {
public:
    // Starts the child and loads the pipeline ahead of the passes.
    virtual void preload(const std::string& gpu_memory_mode, const Json& sample_size) = 0;
    // The first pass; `params` holds the pass's keywords.
    virtual PassResult predict(const Json& params, const PassCallbacks& callbacks) = 0;
    // The second pass, with pass1_video_path in place of video_path.
    virtual PassResult predict_pass2(const Json& params, const PassCallbacks& callbacks) = 0;
    // True when the second pass's weights are all present.
    virtual bool pass2_available() = 0;
    // Ends the server process.
    virtual void shutdown() = 0;
};

}  // namespace tsy::clients
