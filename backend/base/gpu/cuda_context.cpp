/*
 * Decides from the current probe whether cached GPU memory can be given back, and recognises an
 * out-of-memory failure by its message text alone. The exception form passes what() to the text
 * form, which searches a fixed marker list. Nothing is kept between calls except the logger.
 */
#include "backend/base/gpu/cuda_context.h"

#include <algorithm>
#include <cctype>

#include "backend/base/gpu/device_probe.h"
#include "backend/base/core/logging.h"

namespace tsy::cuda_context {

namespace {

const logging::Logger& log() {
    static const logging::Logger logger = logging::get_logger("backend.cuda_context");
    return logger;
}

// Markers must be lower case, because is_oom_text lowers only the message: "CUDA out of memory"
// becomes "cuda out of memory" and matches the first.
constexpr std::string_view kOomMarkers[] = {
    "out of memory",
    "outofmemoryerror",
    "cublas_status_alloc_failed",
    "cudaerrormemoryallocation",
};

}  // namespace

bool release_cuda_cache(std::string_view label, const StatusCallback& /*on_status*/) {
    auto p = device_probe::probe();
    if (!p->cuda_available() || !p->has_cuda_context()) return false;
    p->empty_cache();
    log().debug("CUDA cache returned (%s)", std::string(label));
    return true;
}

bool is_oom_text(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::string_view marker : kOomMarkers)
        if (lower.find(marker) != std::string::npos) return true;
    return false;
}

bool is_oom(const std::exception& e) { return is_oom_text(e.what()); }

bool card_present() {
    try {
        return device_probe::probe()->cuda_available();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace tsy::cuda_context
