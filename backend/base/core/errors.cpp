/*
 * Words exceptions as text and tells a lost GPU context from other failures. The two GPU tests are
 * separate: is_gpu_fatal matches driver text, while is_context_lost goes by exception type alone,
 * searching nested failures through holds_in_chain. exit_if_context_poisoned acts on the second
 * and ends the process.
 */
#include "backend/base/core/errors.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "backend/base/core/values.h"

namespace tsy {

std::string Error::describe() const {
    std::string msg = what();
    if (msg.empty()) return type_name();
    return std::string(type_name()) + ": " + msg;
}

// The base gets the quoted form as its message, while key_ keeps the key unchanged for callers
// that look it up again.
KeyError::KeyError(const std::string& key) : Error(values::repr(key)), key_(key) {}

// Our own types are tried first because they carry a name; filesystem_error derives from
// system_error and so also reads "OSError: ...".
std::string describe_exception(const std::exception& e) {
    if (auto* ours = dynamic_cast<const Error*>(&e)) return ours->describe();
    if (dynamic_cast<const std::system_error*>(&e)) return std::string("OSError: ") + e.what();
    return std::string("Exception: ") + e.what();
}

namespace {

// Lower-case fragments of the texts with which the CUDA runtime, cuBLAS/cuDNN and the
// driver report that the device or its context is gone.
constexpr std::string_view kGpuFatalMarkers[] = {
    "illegal memory access",
    "unspecified launch failure",
    "cudaerrorlaunchfailure",
    "cudaerrorillegaladdress",
    "device-side assert",
    "misaligned address",
    "illegal instruction was encountered",
    "gpu is lost",
    "nvml_error_gpu_is_lost",
    "fallen off the bus",
    "cuda error: unknown error",
    "cublas_status_execution_failed",
    "cudnn_status_execution_failed",
    "cuda error: launch timed out",
    "the launch timed out and was terminated",
    "uncorrectable ecc",
};

}  // namespace

// Only the text is lower-cased here, so a marker added to the table with a capital letter would
// never match.
bool is_gpu_fatal(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::string_view marker : kGpuFatalMarkers)
        if (lower.find(marker) != std::string::npos) return true;
    return false;
}

bool holds_in_chain(const std::exception& failure, const std::function<bool(const std::exception&)>& holds) {
    if (holds(failure)) return true;
    const auto* nested = dynamic_cast<const std::nested_exception*>(&failure);
    // The null test is needed: rethrow_nested calls std::terminate when no exception was captured,
    // as when a nested_exception is built outside a handler.
    if (nested == nullptr || !nested->nested_ptr()) return false;
    try {
        nested->rethrow_nested();
    } catch (const std::exception& inner) {
        // The recursion runs inside the handler, where `inner` is still alive. A nested object
        // that is no std::exception ends the search with false.
        return holds_in_chain(inner, holds);
    } catch (...) {
    }
    return false;
}

bool is_context_lost(const std::exception& failure) {
    return holds_in_chain(failure, [](const std::exception& e) { return dynamic_cast<const GPUContextLostError*>(&e) != nullptr; });
}

void exit_if_context_poisoned(const std::exception& failure, const std::function<void(std::string_view)>& log) {
    if (!is_context_lost(failure)) return;
    const std::string text = describe_exception(failure);
    if (log) {
        // A log that throws must not keep the process alive, so its exception is dropped and the
        // exit below still happens.
        try {
            log("GPU context is unusable after: " + text + "; ending the server so that a fresh one starts");
        } catch (...) {
        }
    }
    // No destructors and no exit handlers: they may touch the dead context and hang.
    std::_Exit(CONTEXT_POISONED_EXIT);
}


}  // namespace tsy
