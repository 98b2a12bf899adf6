#pragma once
// The exception types that cross module boundaries. Every one knows its own type
// name, so that texts of the form "Type: message" read the same everywhere.
#include <functional>
#include <stdexcept>
#include <cstdint>
#include <string>
#include <vector>
#include <string_view>
#include <utility>

namespace tsy {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    virtual const char* type_name() const noexcept { return "Error"; }
    // "Type: message", or just "Type" when the message is empty.
    std::string describe() const;
};

#define TSY_DECLARE_ERROR(Name, Base)                                          \
    class Name : public Base {                                                 \
    public:                                                                    \
        using Base::Base;                                                      \
        const char* type_name() const noexcept override { return #Name; }      \
    };

TSY_DECLARE_ERROR(ValueError, Error)
TSY_DECLARE_ERROR(TypeError, Error)
TSY_DECLARE_ERROR(IndexError, Error)
TSY_DECLARE_ERROR(NotImplementedError, Error)
TSY_DECLARE_ERROR(RuzevuzidError, Error)
TSY_DECLARE_ERROR(JobCancelledError, Error)
TSY_DECLARE_ERROR(EngineError, Error)
TSY_DECLARE_ERROR(ClipScanError, Error)
// A clip asked to move between two states that no edge joins. It keeps the clip's name
// and the two state texts for callers that act on the refusal.
class InvalidStateTransitionError : public Error {
public:
    InvalidStateTransitionError(std::string clip_name, std::string from_state, std::string to_state)
        : Error("Clip '" + clip_name + "': invalid state transition " + from_state + " -> " + to_state),
          clip_name_(std::move(clip_name)),
          from_state_(std::move(from_state)),
          to_state_(std::move(to_state)) {}
    const char* type_name() const noexcept override { return "InvalidStateTransitionError"; }
    const std::string& clip_name() const noexcept { return clip_name_; }
    const std::string& from_state() const noexcept { return from_state_; }
    const std::string& to_state() const noexcept { return to_state_; }

private:
    std::string clip_name_;
    std::string from_state_;
    std::string to_state_;
};
TSY_DECLARE_ERROR(ModelNotFoundError, Error)
TSY_DECLARE_ERROR(UnreadableJSON, ValueError)
TSY_DECLARE_ERROR(ServerError, Error)
// A ServerError raised because the engine's server died under the request (it exited, or
// ended its output): whatever the request was making is lost with it. It reads as the
// ServerError it is.
class EngineDiedError : public ServerError {
public:
    using ServerError::ServerError;
};

// Opens the message of a request that an engine host ended because its server stalled,
// for callers that tell a stall from other engine failures.
inline constexpr const char* STALL_MARKER = "[engine-stall]";

// A stage that cannot run without a CUDA GPU. It carries the stage's label unchanged and
// words the message around it.
class GPURequiredError : public Error {
public:
    explicit GPURequiredError(const std::string& label)
        : Error(label + " needs a CUDA GPU, and this machine has none that Tessaly can use."),
          label_(label) {}
    const char* type_name() const noexcept override { return "GPURequiredError"; }
    const std::string& label() const noexcept { return label_; }

private:
    std::string label_;
};

// A missing key. Its text is the key in single quotes, as a mapping lookup reports it.
class KeyError : public Error {
public:
    explicit KeyError(const std::string& key);
    const char* type_name() const noexcept override { return "KeyError"; }
    const std::string& key() const noexcept { return key_; }

private:
    std::string key_;
};

// "Type: message" for any exception: ours name their type, an operating-system
// error is "OSError", anything else "Exception".
std::string describe_exception(const std::exception& e);

// True when a driver's failure text shows that the GPU driver itself failed (a lost
// device, an illegal memory access, a launch failure, a device-side assert): after such a
// failure the CUDA context is unusable until the process, often the machine, restarts.
// Running out of GPU memory and ordinary CUDA usage errors are not fatal. Case is ignored.
// Only for texts that the driver wrote: a text that holds paths, names or other values
// taken from a request can hold these phrases too.
bool is_gpu_fatal(std::string_view text);

// The compute device or its context is gone. Raised only by the device layer: the device
// probe, or an engine's own work on the device, when the driver reports such a failure
// (its message is the driver's). A failure of any other type never counts as a lost
// context, whatever its text says.
class GPUContextLostError : public Error {
public:
    using Error::Error;
    const char* type_name() const noexcept override { return "GPUContextLostError"; }
};

// Whether `holds` answers true for `failure` or for a failure nested inside it
// (std::throw_with_nested), at any depth.
bool holds_in_chain(const std::exception& failure, const std::function<bool(const std::exception&)>& holds);

// Whether `failure` is a GPUContextLostError, or carries one nested inside it
// (std::throw_with_nested).
bool is_context_lost(const std::exception& failure);

// The exit status of a model server that ended itself because its GPU context was lost.
inline constexpr int CONTEXT_POISONED_EXIT = 3;

// For a model server after a command failed: when the failure is a lost GPU context
// (is_context_lost), writes one line through `log` and ends the process at once with
// CONTEXT_POISONED_EXIT, so that its parent starts a fresh server instead of sending more
// work to a dead card. Otherwise returns and the server goes on with its models, sessions
// and caches.
void exit_if_context_poisoned(const std::exception& failure, const std::function<void(std::string_view)>& log);

// The notice of a pin edit that changed nothing of the mask it was given (the pins lie
// where the mask already agrees with them), as the operator sees it.
std::string pins_changed_nothing_message();

// The warning of a track that leaves a stretch of a layer as it is because no keyframe of
// the layer can start a pass there. Frames are disk numbers; known_frames are every frame
// a pass of the layer could start from (empty when it has none).
std::string track_anchor_missing_message(const std::string& layer_name, std::int64_t start, std::int64_t end,
                                         const std::vector<std::int64_t>& known_frames);

// The warning of a track that refuses a layer because corrections on the given frames
// (disk numbers) have no previewed mask yet.
std::string correction_needs_preview_message(const std::string& layer_name, const std::vector<std::int64_t>& frames);

struct ExplainFailureOptions {
    // The translated name of the step that failed ("Tracking").
    std::string stage{};
    // One sentence without the failure's type and advice.
    bool short_form = false;
};

// One user-facing sentence for a failure: out of card memory, a cancel, a stopped or dead
// model server, a missing file, or the failure's own message.
std::string explain_failure(const std::exception& failure, const ExplainFailureOptions& options = {});

}  // namespace tsy
