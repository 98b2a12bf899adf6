/*
 * Carries an object-removal call from loosely typed job settings to the run itself.
 * bind_run_void_cleanup turns the settings into typed options; run_void_cleanup pins the model and
 * sends those options through the unfinished-run guard to void_cleanup_entry, which checks the
 * required ones and copies the rest into the values that void_cleanup_run receives. Failures in
 * binding or in the required-argument checks surface as exceptions before the run starts.
 */
#include "backend/holefill/holefill.h"

#include <exception>
#include <set>

#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"
#include "backend/holefill/internal.h"
#include "backend/holefill/unfinished_run.h"

namespace tsy::holefill {

namespace detail {

// The logger is made on first use and shared by later calls, so it does not depend on the order in
// which static objects of other sources are initialised.
const logging::Logger& log() {
    static const logging::Logger logger = logging::get_logger(LOGGER_NAME);
    return logger;
}

}  // namespace detail

// These are the names the entry knows, not the ones a job may set: bind_run_void_cleanup refuses
// four of them in its settings. It also matches names against literals of its own, so a new
// setting has to be added in both places.
const std::vector<std::string>& run_void_cleanup_keywords() {
    static const std::vector<std::string> names = {
        "layer_id",          "prompt",
        "source_layer_ids",  "dilate_px",
        "fps",               "gpu_memory_mode",
        "sample_size",       "num_inference_steps",
        "guidance_scale",    "temporal_window_size",
        "max_video_length",  "seed",
        "crop_to_layer",     "crop_padding_ratio",
        "feather_px",        "grow_edge_px",
        "fill_missing_masks", "dump_raw_levels",
        "enable_pass2",      "pass2_min_frames",
        "pass2_guidance_scale", "pass2_num_inference_steps",
        "display_values",    "_claimed",
    };
    return names;
}

namespace {

const char* const kEntry = "run_void_cleanup()";

// One setting read with its declared type; a conversion's failure names the setting.
template <class F>
auto read_setting(const std::string& name, const Json& value, F&& convert) -> decltype(convert(value)) {
    // The message is built only when a conversion fails, so a setting that reads well costs no
    // formatting.
    auto text = [&](const Error& e) {
        return std::string(kEntry) + ": " + name + " cannot be read from " + values::repr(value) + " (" + e.what() + ")";
    };
    try {
        return convert(value);
    } catch (const ValueError& e) {
        // The new exception keeps the kind of the old one, so callers can still tell a bad value
        // from a bad type, and carries the original nested inside it. Exceptions of other kinds
        // pass through without the setting's name.
        std::throw_with_nested(ValueError(text(e)));
    } catch (const TypeError& e) {
        std::throw_with_nested(TypeError(text(e)));
    }
}

std::int64_t whole(const Json& v) { return values::to_int(v); }
// Null stays distinct from 0: a setting given as null becomes none, while 0 is kept as a number.
std::optional<std::int64_t> whole_or_none(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return values::to_int(v);
}
double number(const Json& v) { return values::to_float(v); }
bool flag(const Json& v) { return values::truthy(v); }
// A JSON string is taken as its bare content; any other value is converted to text rather than
// refused.
std::string text(const Json& v) { return v.is_string() ? v.get<std::string>() : values::str(v); }

}  // namespace

// Starts from the defaults of RunVoidCleanupOptions and overwrites only what the settings name.
// The first bad setting throws, so no half-bound options come back. The clip, context and session
// are kept as plain pointers, so they must outlive the use of the result.
RunVoidCleanupOptions bind_run_void_cleanup(const shotmemo::ClipEntry* clip, progress::ProgressContext* ctx,
                                            const RemovalSession* session, std::int64_t layer_id,
                                            const std::vector<std::int64_t>& source_layer_ids, const Json& prompt,
                                            const Json& settings) {
    RunVoidCleanupOptions o;
    o.clip = clip;
    o.ctx = ctx;
    o.session = session;
    o.layer_id = layer_id;
    // A job without a prompt carries an empty one; the run's prompt rules judge it.
    o.prompt = prompt.is_null() ? std::string() : text(prompt);
    o.source_layer_ids = source_layer_ids;
    // Null settings mean that every default stands, the same result as an empty mapping.
    if (settings.is_null()) return o;
    if (!settings.is_object())
        throw TypeError(std::string(kEntry) + ": the settings must be a mapping, not " + values::repr(settings));

    // These arrive as arguments of their own; taking them from the settings as well would let a
    // job silently replace the layer or prompt it was dispatched with.
    static const std::set<std::string> given_apart = {"layer_id", "prompt", "source_layer_ids"};
    for (auto it = settings.begin(); it != settings.end(); ++it) {
        const std::string& name = it.key();
        const Json& v = it.value();
        if (name == "_claimed" || given_apart.count(name))
            throw TypeError(std::string(kEntry) + " got multiple values for keyword argument '" + name + "'");
        // Whether null is accepted depends on the reader: with whole_or_none, {"fps": null}
        // replaces the default 0 by none. Flags are judged by truth alone and go without
        // read_setting, whose one addition is the setting's name on a failed conversion.
        if (name == "dilate_px") o.dilate_px = read_setting(name, v, whole);
        else if (name == "fps") o.fps = read_setting(name, v, whole_or_none);
        else if (name == "gpu_memory_mode") o.gpu_memory_mode = read_setting(name, v, text);
        else if (name == "sample_size") o.sample_size = read_setting(name, v, text);
        else if (name == "num_inference_steps") o.num_inference_steps = read_setting(name, v, whole_or_none);
        else if (name == "guidance_scale") o.guidance_scale = read_setting(name, v, number);
        else if (name == "temporal_window_size") o.temporal_window_size = read_setting(name, v, whole);
        else if (name == "max_video_length") o.max_video_length = read_setting(name, v, whole);
        else if (name == "seed") o.seed = read_setting(name, v, whole_or_none);
        else if (name == "crop_to_layer") o.crop_to_layer = flag(v);
        else if (name == "crop_padding_ratio") o.crop_padding_ratio = read_setting(name, v, number);
        else if (name == "feather_px") o.feather_px = read_setting(name, v, whole);
        else if (name == "grow_edge_px") o.grow_edge_px = read_setting(name, v, whole_or_none);
        else if (name == "fill_missing_masks") o.fill_missing_masks = flag(v);
        else if (name == "dump_raw_levels") o.dump_raw_levels = flag(v);
        else if (name == "enable_pass2") o.enable_pass2 = flag(v);
        else if (name == "pass2_min_frames") o.pass2_min_frames = read_setting(name, v, whole_or_none);
        else if (name == "pass2_guidance_scale") o.pass2_guidance_scale = read_setting(name, v, number);
        else if (name == "pass2_num_inference_steps")
            o.pass2_num_inference_steps = read_setting(name, v, whole_or_none);
        else if (name == "display_values") o.display_values = flag(v);
        else
            throw TypeError(std::string(kEntry) + " got an unexpected keyword argument '" + name + "'");
    }
    return o;
}

// Copies field by field, so an option added to both structs but not here would reach the run as
// its default, without an error. The service goes unnamed because `run` already has what it needs
// to call it.
fs::path void_cleanup_entry(InpaintingPipelinesMixin&, const RunVoidCleanupOptions& o,
                            const std::function<fs::path(const VoidRunValues&)>& run) {
    if (!o.clip) throw TypeError(std::string(kEntry) + " missing 1 required positional argument: 'clip'");
    // Tests presence, not value: layer 0 and an empty prompt both pass. Later lines dereference
    // these optionals, so the checks must stay ahead of the copying.
    if (!o.layer_id) throw TypeError(std::string(kEntry) + " missing 1 required keyword-only argument: 'layer_id'");
    if (!o.prompt) throw TypeError(std::string(kEntry) + " missing 1 required keyword-only argument: 'prompt'");
    VoidRunValues v;
    v.clip = o.clip;
    v.ctx = o.ctx;
    v.session = o.session;
    v.layer_id = *o.layer_id;
    v.prompt = *o.prompt;
    v.source_layer_ids = o.source_layer_ids;
    v.dilate_px = o.dilate_px;
    v.fps = o.fps;
    v.gpu_memory_mode = o.gpu_memory_mode;
    v.sample_size = o.sample_size;
    v.num_inference_steps = o.num_inference_steps;
    v.guidance_scale = o.guidance_scale;
    v.temporal_window_size = o.temporal_window_size;
    v.max_video_length = o.max_video_length;
    v.seed = o.seed;
    v.crop_to_layer = o.crop_to_layer;
    v.grow_edge_px = o.grow_edge_px;
    v.fill_missing_masks = o.fill_missing_masks;
    v.dump_raw_levels = o.dump_raw_levels;
    v.enable_pass2 = o.enable_pass2;
    v.pass2_min_frames = o.pass2_min_frames;
    v.pass2_guidance_scale = o.pass2_guidance_scale;
    v.pass2_num_inference_steps = o.pass2_num_inference_steps;
    v.display_values = o.display_values;
    v._claimed = o._claimed;
    return run(v);
}

// Holds the pin around the guard and not inside it, so the pin is released only after the guard
// has returned or thrown, with its handling of a failed run behind it.
fs::path InpaintingPipelinesMixin::run_void_cleanup(const RunVoidCleanupOptions& options) {
    weightbook::pins_resident_model pin(*this);
    // The guard is made once: it keeps no state between calls.
    static const VoidRunner guarded =
        _drops_an_unfinished_run([](InpaintingPipelinesMixin& service, const RunVoidCleanupOptions& o) {
            // The outer function captures nothing and gets the service on each call, which lets
            // one static guard serve every instance. The inner one holds the service by reference,
            // and the entry calls it before returning. void_cleanup_run is virtual, so an override
            // in a derived service is the one that runs.
            return void_cleanup_entry(service, o, [&service](const VoidRunValues& v) { return service.void_cleanup_run(v); });
        });
    return guarded(*this, options);
}

}  // namespace tsy::holefill
