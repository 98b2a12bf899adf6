/*
 * Turns a loosely typed argument list into a typed call and starts the run. Binding yields an
 * index for each parameter given; the indexes pick the variants, which are checked for their kind
 * and copied into a call record, with defaults where nothing was given. Conversion to integers,
 * text and booleans comes afterwards, when the record becomes run options. The parameter list, the
 * error names and the binder share one numbering, so they must change together.
 */
#include "backend/alphaflow/vuro_vared/vuro_vared_entry.h"

#include "backend/alphaflow/vuro_vared/call_binding.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"

namespace tsy::alphaflow {
namespace {

constexpr std::string_view kOp = "run_per_object_vuro_vared";

// Taken once, when the library loads: a later change of the sizes' default does not reach
// calls that leave the overlap out.
const Json kDefaultOverlap = Json(vuro_vared_sizes::DEFAULT_OVERLAP);

const std::vector<call_binding::Param>& params() {
    static const std::vector<call_binding::Param> list = [] {
        std::vector<call_binding::Param> out{{"", true}, {"clip", true}, {"session", true}};
        const auto& names = vuro_vared_parameter_names();
        // Starts at 2 because clip and session, names 0 and 1, are already in the list as
        // required.
        for (std::size_t i = 2; i < names.size(); ++i) out.push_back({names[i], false});
        return out;
    }();
    return list;
}

// Position 0 is the service object, which the name list lacks, so the rest shift by one: position
// 4 reads entry 3, overlap.
std::string param_name(std::size_t i) { return i == 0 ? std::string("self") : vuro_vared_parameter_names()[i - 1]; }

template <class T>
T object_at(const VuroVaredArg& arg, std::size_t i) {
    // The variant must hold exactly T; nothing is converted. A null pointer of the right type
    // passes.
    if (const T* p = std::get_if<T>(&arg)) return *p;
    throw TypeError(std::string(kOp) + "(): argument '" + param_name(i) + "' is not of the kind it stands for");
}

ProgressContext* ctx_at(const VuroVaredArg& arg, std::size_t i) {
    // JSON null holds no ProgressContext pointer, so it is translated here before the kind check
    // would refuse it.
    if (const Json* j = std::get_if<Json>(&arg); j && j->is_null()) return nullptr;
    return object_at<ProgressContext*>(arg, i);
}

Json value_at(const VuroVaredArg& arg, std::size_t i) { return object_at<Json>(arg, i); }

}  // namespace

const std::vector<std::string>& vuro_vared_parameter_names() {
    static const std::vector<std::string> names{
        "clip",    "session",     "ctx",        "overlap",         "mask_preprocess",
        "highlight_rolloff", "selected_layer_ids", "r_erode", "r_dilate", "matte_mode",
        "adaptive_trimap", "lower_to_fit", "memory_preflight"};
    return names;
}

VuroVaredCall bind_run_per_object_vuro_vared(const std::vector<VuroVaredArg>& positional,
                                             const VuroVaredNamedArgs& named) {
    std::vector<std::string> names;
    names.reserve(named.size());
    // Keeps the order of the named arguments, so that an index bound to a name also finds its
    // value.
    for (const auto& [name, value] : named) names.push_back(name);
    const std::vector<call_binding::Filled> filled = call_binding::bind(kOp, params(), positional.size(), names);

    // The argument that fills parameter i, or none for its default.
    auto arg = [&](std::size_t i) -> const VuroVaredArg* {
        if (filled[i].position) return &positional[*filled[i].position];
        if (filled[i].named) return &named[*filled[i].named].second;
        return nullptr;
    };
    // The fallback is for an absent argument only: an overlap given as JSON null stays null and
    // does not become the default.
    auto json_or = [&](std::size_t i, const Json& fallback) {
        const VuroVaredArg* a = arg(i);
        return a ? value_at(*a, i) : fallback;
    };

    VuroVaredCall call;
    // Parameters 0 to 2 are required, so bind has already thrown if one is empty, and arg can't
    // return null for them.
    call.service = object_at<MattingPipelinesMixin*>(*arg(0), 0);
    call.clip = object_at<ClipEntry*>(*arg(1), 1);
    call.session = object_at<Promptbench*>(*arg(2), 2);
    call.ctx = arg(3) ? ctx_at(*arg(3), 3) : nullptr;
    call.overlap = json_or(4, kDefaultOverlap);
    call.mask_preprocess = json_or(5, nullptr);
    call.highlight_rolloff = json_or(6, nullptr);
    call.selected_layer_ids = json_or(7, nullptr);
    call.r_erode = json_or(8, 0);
    call.r_dilate = json_or(9, 0);
    call.matte_mode = json_or(10, std::string(run_mode::CONTINUE));
    call.adaptive_trimap = json_or(11, nullptr);
    call.lower_to_fit = json_or(12, false);
    call.memory_preflight = json_or(13, false);
    return call;
}

VuroVaredRunOptions vuro_vared_run_options(const VuroVaredCall& c) {
    VuroVaredRunOptions o;
    o.ctx = c.ctx;
    o.overlap = values::to_int(c.overlap);
    o.mask_preprocess = c.mask_preprocess;
    o.highlight_rolloff = c.highlight_rolloff;
    // A null selection leaves the option at its own initial value.
    if (!c.selected_layer_ids.is_null()) o.selected_layer_ids = c.selected_layer_ids;
    o.r_erode = values::to_int(c.r_erode);
    o.r_dilate = values::to_int(c.r_dilate);
    o.matte_mode = values::str(c.matte_mode);
    o.adaptive_trimap = c.adaptive_trimap;
    o.lower_to_fit = values::truthy(c.lower_to_fit);
    o.memory_preflight = values::truthy(c.memory_preflight);
    return o;
}

std::int64_t call_run_per_object_vuro_vared(const std::vector<VuroVaredArg>& positional,
                                            const VuroVaredNamedArgs& named) {
    const VuroVaredCall call = bind_run_per_object_vuro_vared(positional, named);
    // Binding lets null pointers of the right type through, so service and clip are tested before
    // they are dereferenced.
    if (!call.service) throw TypeError(std::string(kOp) + "(): no service object");
    if (!call.clip) throw TypeError(std::string(kOp) + "(): no clip");
    return call.service->run_per_object_vuro_vared(*call.clip, call.session, vuro_vared_run_options(call));
}

}  // namespace tsy::alphaflow
