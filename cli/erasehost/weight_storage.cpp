/*
 * Decides and reports how the transformer's weights are held for a GPU memory mode. One step
 * strips the 8-bit part from the mode text when the environment switch and the GPU's compute
 * capability call for it. After the build, another converts the weights if the configured mode
 * asks for it and logs their size by element type. That later step takes the mode from cfg as it
 * stands, so the stripping has to happen before the mode is stored there.
 */
#include "cli/erasehost/weight_storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <map>

#include "backend/base/core/payload_bool.h"
#include "backend/base/core/values.h"
#include "backend/base/gpu/device_probe.h"
#include "cli/erasehost/server.h"
#include "engines/erase_cpu/pipeline.h"

namespace tsy::erasehost {

// The GPU is probed last, after the text and the switch have both been checked, so other requests
// do not pay for a probe.
std::string _sanitize_gpu_memory_mode(const Json& mode_value) {
    const std::string mode = mode_value.is_string() ? mode_value.get<std::string>() : values::str(mode_value);
    if (mode.find("qfloat8") == std::string::npos) return mode;
    const char* raw = std::getenv(DISABLE_QFLOAT8_ENV);
    if (!payload_bool::says_on(raw ? raw : "")) return mode;
    std::pair<int, int> cc;
    try {
        auto probe = device_probe::probe();
        if (!probe->cuda_available()) return mode;
        auto capability = probe->compute_capability(0);
        if (!capability) return mode;
        cc = *capability;
    } catch (const std::exception&) {
        return mode;  // the GPU never decides against the request by failing
    }
    // Pairs compare major number first, then minor: against a limit of 12.0, 8.9 keeps its mode
    // and 12.0 goes on.
    if (cc < QFLOAT8_MIN_BLOCKED_CC) return mode;
    std::string out = mode;
    const std::string drop = "_and_qfloat8";
    // Turns "model_cpu_offload_and_qfloat8" into "model_cpu_offload"; the search resumes at the
    // cut.
    for (auto at = out.find(drop); at != std::string::npos; at = out.find(drop, at)) out.erase(at, drop.size());
    debug(fmt::format("qfloat8 disabled: sm_{}{} (Blackwell) VOID_DISABLE_QFLOAT8 set, using gpu_memory_mode={}",
                      cc.first, cc.second, out));
    return out;
}

std::string _weight_storage_report(const std::vector<ParameterStorage>& parameters) {
    std::vector<std::pair<std::string, std::uint64_t>> totals;
    for (const auto& p : parameters) {
        // A linear search over a vector keeps the first-seen order, which a sorted map would lose.
        auto it = std::find_if(totals.begin(), totals.end(), [&](const auto& t) { return t.first == p.dtype; });
        if (it == totals.end()) it = totals.insert(totals.end(), {p.dtype, 0});
        it->second += static_cast<std::uint64_t>(p.numel) * static_cast<std::uint64_t>(p.element_size);
    }
    if (totals.empty()) return "no parameters";
    std::string out;
    for (const auto& [dtype, bytes] : totals) {
        if (!out.empty()) out += ", ";
        out += fmt::format("{}={:.2f}GB", dtype, static_cast<double>(bytes) / 1e9);
    }
    return out;
}

void _finish_weight_storage(erase_cpu::CogVideoXFunInpaintPipeline& pipeline, const Json& cfg) {
    if (!pipeline.transformer) return;
    const Json& system = cfg.at("system");
    std::string mode;
    if (auto it = system.find("gpu_memory_mode"); it != system.end() && !it->is_null())
        mode = it->is_string() ? it->get<std::string>() : values::str(*it);
    // Must come before the listing below, so that the report shows the element types after
    // conversion.
    if (mode == "model_cpu_offload_and_qfloat8") erase_cpu::convert_weight_dtype_to_float8(*pipeline.transformer);
    std::vector<ParameterStorage> listing;
    for (const auto& p : pipeline.transformer->parameters()) listing.push_back({p.dtype, p.numel, p.element_size});
    debug("gpu_memory_mode=" + (mode.empty() ? std::string("model_full_load") : mode) + ": transformer weights " +
          _weight_storage_report(listing));
}

}  // namespace tsy::erasehost
