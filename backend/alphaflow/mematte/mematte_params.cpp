/*
 * Turns a job's loose parameters into the five engine arguments, and those into the engine's load
 * parameters. mematte_run_arguments fills in defaults and converts; the two _mematte_engine_params
 * overloads do neither, so values must be ready before they get there.
 */
#include "backend/alphaflow/mematte/mematte_params.h"

#include <array>

#include "backend/base/core/json_fields.h"
#include "backend/base/core/values.h"

namespace tsy::alphaflow {

namespace {

// Serves as the allowed set, the required set and the output order of the record overload; the
// struct overload writes the same names by hand, so the two must change together.
constexpr std::array<const char*, 5> KEYS = {"model_variant", "trimap_erode_px", "trimap_dilate_px",
                                             "max_internal_size", "adaptive_trimap"};

}  // namespace

Json mematte_run_arguments(const Json& params) {
    if (!params.is_object() && !params.is_null())
        throw TypeError("MEMatte job parameters must be a mapping, not " + std::string(params.type_name()));
    // Null parameters become an empty record, so every argument takes its default.
    const Json p = params.is_object() ? params : Json::object();
    Json out = Json::object();
    auto variant = p.find("model_variant");
    // Only an absent key is passed on as none; a variant given as null reaches the registry as a
    // JSON null.
    out["model_variant"] =
        mematte_registry::normalize_variant(variant == p.end() ? std::nullopt : std::optional<Json>(*variant));
    out["trimap_erode_px"] = json_fields::int_or(p, "trimap_erode_px", DEFAULT_ERODE_PX);
    out["trimap_dilate_px"] = json_fields::int_or(p, "trimap_dilate_px", DEFAULT_DILATE_PX);
    out["max_internal_size"] = json_fields::int_or(p, "max_internal_size", 0);
    auto adaptive = p.find("adaptive_trimap");
    out["adaptive_trimap"] = adaptive == p.end() ? Json(nullptr) : *adaptive;
    return out;
}

Json _mematte_engine_params(const MematteEngineParams& p) {
    Json out = Json::object();
    out["model_variant"] = p.model_variant;
    out["trimap_erode_px"] = p.trimap_erode_px;
    out["trimap_dilate_px"] = p.trimap_dilate_px;
    out["max_internal_size"] = p.max_internal_size;
    out["adaptive_trimap"] = p.adaptive_trimap;
    return out;
}

Json _mematte_engine_params(const Json& run_arguments) {
    if (!run_arguments.is_object())
        throw TypeError("_mematte_engine_params takes the five MEMatte parameters by name");
    // Stray keys are looked for first, so a record with both a stray and a missing key is refused
    // for the stray one.
    for (auto it = run_arguments.begin(); it != run_arguments.end(); ++it) {
        bool known = false;
        for (const char* k : KEYS) known = known || it.key() == k;
        if (!known) throw TypeError("_mematte_engine_params got an unexpected keyword argument '" + it.key() + "'");
    }
    Json out = Json::object();
    // Filled by walking KEYS, so the insertion order does not depend on the caller's record.
    for (const char* k : KEYS) {
        auto it = run_arguments.find(k);
        if (it == run_arguments.end())
            throw TypeError(std::string("_mematte_engine_params missing required keyword argument: '") + k + "'");
        out[k] = *it;
    }
    return out;
}

}  // namespace tsy::alphaflow
