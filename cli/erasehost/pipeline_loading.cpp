// The resident pipeline: its configuration for a request, the transformer swap between
// the passes, and the keep, swap or rebuild decision with the build itself.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>
#include <torch/torch.h>

#include "backend/base/core/json_fields.h"
#include "backend/base/core/payload_bool.h"
#include "backend/base/core/values.h"
#include "cli/erasehost/server.h"
#include "cli/erasehost/text_encoder_on_demand.h"
#include "cli/erasehost/transformer_build.h"
#include "cli/erasehost/weight_storage.h"
#include "engines/erase_cpu/pipeline.h"
#include "engines/erase_cpu/repository.h"
#include "engines/erase_cpu/transformer.h"

namespace tsy::erasehost {

namespace ec = erase_cpu;

namespace {

// Taken by a build when the request names no mode. A swap falls back to the mode already
// configured instead.
constexpr const char* DEFAULT_GPU_MEMORY_MODE = "model_cpu_offload_and_qfloat8";
constexpr const char* PASS2_REFUSAL =
    "pass=pass2 requested but --transformer-path-pass2 and --raft-weights were not both supplied to void_cli";

enum class Form { text, whole, real };

// One request key and where it lands. `section` is a pointer to member, so the same table serves
// whichever Config is passed in: "fps" ends up in config.data["fps"], "seed" in
// config.system["seed"].
struct LightKey {
    const char* key;
    Form form;
    Json ec::Config::*section;
    const char* field;
};

// In the order they are written: a bad value fails with the keys before it written.
const LightKey kLightKeys[] = {
    {"sample_size", Form::text, &ec::Config::data, "sample_size"},
    {"num_inference_steps", Form::whole, &ec::Config::video_model, "num_inference_steps"},
    {"guidance_scale", Form::real, &ec::Config::video_model, "guidance_scale"},
    {"temporal_window_size", Form::whole, &ec::Config::video_model, "temporal_window_size"},
    {"max_video_length", Form::whole, &ec::Config::data, "max_video_length"},
    {"fps", Form::whole, &ec::Config::data, "fps"},
    {"seed", Form::whole, &ec::Config::system, "seed"},
};

// Gives the value the type its field holds, so a count sent as text is stored as a number. A value
// that cannot be converted throws out of the caller's loop.
Json converted(const Json& value, Form form) {
    switch (form) {
        case Form::text: return value.is_string() ? value : Json(values::str(value));
        case Form::whole: return values::to_int(value);
        case Form::real: return values::to_float(value);
    }
    return value;
}

// Writes the settings that can change without touching the weights. A key absent from the request
// leaves the config's value alone, so on a kept pipeline the earlier request's setting stays in
// force. Params that are not an object change nothing.
void write_light_keys(ec::Config& config, const Json& params) {
    if (!params.is_object()) return;
    for (const LightKey& k : kLightKeys) {
        auto it = params.find(k.key);
        if (it == params.end()) continue;
        (config.*(k.section))[k.field] = converted(*it, k.form);
    }
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : values::str(v); }

// The configured mode as text, "" when the section has none.
std::string configured_mode(const ec::Config& config) {
    auto it = config.system.find("gpu_memory_mode");
    if (it == config.system.end() || it->is_null()) return "";
    return text_of(*it);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// An unset variable and one whose text does not parse as an integer both give the default, so a
// bad setting never stops a load.
std::int64_t _env_int(const std::string& name, std::int64_t default_value) {
    const char* raw = std::getenv(name.c_str());
    if (!raw) return default_value;
    return values::try_int(Json(std::string(raw))).value_or(default_value);
}

// ---------------------------------------------------------------------------------------
// Configuration

std::shared_ptr<ec::Config> VoidServer::_build_config(const Json& params) {
    bool recorded = false;
    return build_config(params, recorded);
}

// `pass_recorded` tells the caller whether `_loaded_pass` was already overwritten when an
// exception leaves this method. _swap_transformer relies on it to decide if the resident pipeline
// can stay.
std::shared_ptr<ec::Config> VoidServer::build_config(const Json& params, bool& pass_recorded) {
    ec::import_module(ec::MODULE_CONFIG);
    const std::string pass = text_of(json_fields::get_optional(params, "pass").value_or(Json("pass1")));
    // Checked before the pass is recorded: a refused pass2 request leaves `_loaded_pass` and the
    // resident pipeline as they were.
    if (pass == "pass2" && (!transformer_path_pass2 || !raft_weights)) throw ec::RuntimeError(PASS2_REFUSAL);
    _loaded_pass = pass;
    pass_recorded = true;
    std::shared_ptr<ec::Config> config = ec::get_config();
    config->video_model["model_name"] = model_path.string();
    config->video_model["transformer_path"] = transformer_path().string();
    config->system["gpu_memory_mode"] =
        _sanitize_gpu_memory_mode(json_fields::get_optional(params, "gpu_memory_mode").value_or(Json(DEFAULT_GPU_MEMORY_MODE)));
    // Written last, so the request's values win over those the config came with.
    write_light_keys(*config, params);
    return config;
}

// ---------------------------------------------------------------------------------------
// Transformer swap

bool VoidServer::_swap_transformer(const Json& params) {
    // Returning false means "not swapped", and _ensure_pipeline then rebuilds. Every test down to
    // the mode list runs before any state is changed.
    if (!_pipeline || !_config_ok_for_reuse) return false;
    if (!payload_bool::env_switch(SWAP_ENV, true)) return false;
    const std::string current = configured_mode(*_config);
    // A request without a mode asks for the current one, so leaving it out does not rule out a
    // swap. A different mode does, since only the transformer's weights are replaced here.
    const std::string requested =
        _sanitize_gpu_memory_mode(json_fields::get_optional(params, "gpu_memory_mode").value_or(Json(current)));
    if (requested != current) return false;
    if (std::find_if(_SWAPPABLE_MODES.begin(), _SWAPPABLE_MODES.end(),
                     [&](const char* m) { return current == m; }) == _SWAPPABLE_MODES.end())
        return false;

    // Kept because build_config overwrites the recorded pass before it is known whether the swap
    // can go ahead.
    const std::optional<std::string> kept_pass = _loaded_pass;
    bool recorded = false;
    try {
        std::shared_ptr<ec::Config> config = build_config(params, recorded);
        const std::string weights = text_of(config->video_model.value("transformer_path", Json("")));
        const std::shared_ptr<ec::CogVideoXTransformer> transformer = _pipeline->transformer;
        if (!transformer) throw ec::RuntimeError("the resident pipeline has no transformer");
        // The swap goes ahead only on an answer that is present and empty. Otherwise the old pass
        // is put back, which is still true because no weight has been copied yet.
        const auto unfilled = _left_as_built(weights, *transformer);
        if (!unfilled || !unfilled->empty()) {
            _loaded_pass = kept_pass;
            return false;
        }
        const auto t0 = std::chrono::steady_clock::now();
        ec::CogVideoXTransformer::LoadResult result;
        {
            const std::map<std::string, torch::Tensor> table = ec::load_safetensors(weights);
            result = transformer->load_state_dict(table, /*strict=*/false);
        }  // the whole-file table goes as soon as the copy has returned
        const std::string name = fs::path(weights).filename().string();
        // A non-strict load reports mismatched keys instead of throwing, so they are checked here.
        // By now some weights may already be copied, so the throw must reach the handler below,
        // which unloads.
        if (!result.missing.empty() || !result.unexpected.empty())
            throw ec::RuntimeError(fmt::format("transformer swap to {} left {} missing and {} unexpected key(s)", name,
                                               result.missing.size(), result.unexpected.size()));
        // Replaced only after the weights have loaded cleanly, so a swap given up earlier leaves
        // the resident config in place.
        _config = config;
        std::vector<ParameterStorage> listing;
        for (const auto& p : transformer->parameters()) listing.push_back({p.dtype, p.numel, p.element_size});
        debug(fmt::format("transformer swapped to {} in {:.1f}s (text encoder and VAE kept): transformer weights {}",
                          name, seconds_since(t0), _weight_storage_report(listing)));
        return true;
    } catch (...) {
        // Past the pass check the recorded pass no longer matches what the transformer
        // holds (old weights, new ones or a mix): the pipeline goes, so the next request
        // builds it anew instead of running on those weights.
        if (recorded) {
            try {
                // A failure here is only logged, so that the rethrow below still carries the error
                // that broke the swap.
                _unload();
            } catch (const std::exception& e) {
                debug(std::string("unloading after a failed transformer swap failed: ") + e.what());
            }
        }
        throw;
    }
}

// ---------------------------------------------------------------------------------------
// Keep, swap or build

bool VoidServer::_heavy_params_changed(const Json& params) {
    // Without a config there is nothing to compare with, so the answer is a change.
    if (!_config) return true;
    std::optional<std::string> current;
    if (auto it = _config->system.find("gpu_memory_mode"); it != _config->system.end() && !it->is_null())
        current = text_of(*it);
    // A mode given as null stays none and so differs from a configured one.
    std::optional<std::string> requested = current;
    // Three cases: a given mode is sanitized and compared, a null becomes none, and a missing one
    // stands for the configured mode, sanitized as well. The last still counts as a change if
    // sanitizing alters the configured text.
    if (auto given = json_fields::get_optional(params, "gpu_memory_mode"))
        requested = given->is_null() ? std::nullopt : std::optional<std::string>(_sanitize_gpu_memory_mode(*given));
    else if (requested)
        requested = _sanitize_gpu_memory_mode(Json(*requested));
    const std::string loaded = _loaded_pass && !_loaded_pass->empty() ? *_loaded_pass : "pass1";
    const std::optional<Json> wanted = json_fields::get_optional(params, "pass");
    // A missing pass is no change: with pass2 loaded, a request that names none keeps it. A pass
    // that is not a string differs from any loaded one.
    const bool pass_differs = wanted && !(wanted->is_string() && wanted->get<std::string>() == loaded);
    return current != requested || pass_differs;
}

void VoidServer::_apply_light_params(const Json& params) {
    if (!_config) return;
    write_light_keys(*_config, params);
}

void VoidServer::_ensure_pipeline(const Json& params) {
    // The cheapest road first. With pass1 resident, a pass2 request in the same mode fails this
    // test on the pass, then tries the swap, and is rebuilt only if that returns false. An
    // exception from the swap goes to the caller; no build follows in the same request.
    if (_pipeline && _config_ok_for_reuse && !_heavy_params_changed(params)) {
        _apply_light_params(params);
        return;
    }
    if (_swap_transformer(params)) return;
    if (_pipeline) {
        debug("Reloading pipeline (heavy params changed)...");
        // The old pipeline is unloaded before the new one is read, so that the two need not fit in
        // memory together.
        _unload();
    } else {
        debug("Loading VOID pipeline...");
    }

    base_server::cap_card();
    std::shared_ptr<ec::Config> config = _build_config(params);
    ec::import_module(ec::MODULE_PREDICT);  // the pipeline loader's module
    const auto t0 = std::chrono::steady_clock::now();
    auto holder = std::make_shared<detail::TextEncoderOnDemand>();
    {
        // This guard and `held` cover the load alone. Both end at the closing brace, `held` first,
        // before the holder is attached to the finished pipeline.
        BackboneTransformerWeightsNotRead weights_scope(text_of(config->video_model.value("transformer_path", Json(""))));
        auto held = holder->held_back();
        ec::LoadedPipeline loaded = ec::load_pipeline(*config);
        _pipeline = loaded.pipeline;
        _vae = loaded.vae;
        // An at::Generator is a handle, so this copy shares its random state with the loaded one:
        // seeding either seeds both.
        _generator = std::make_shared<at::Generator>(loaded.generator);
    }
    holder->attach(*_pipeline, configured_mode(*config));
    _finish_weight_storage(*_pipeline, Json{{"system", config->system}});
    _vae->enable_tiling();
    // The count of latent frames the VAE decodes at a time is 2 unless the environment says
    // otherwise, and is written only when it differs from the VAE's own.
    const std::int64_t chunk = _env_int(VAE_DECODE_CHUNK_ENV, 2);
    if (chunk != _vae->num_latent_frames_batch_size) {
        debug(fmt::format("VAE decode chunk: {} -> {} ({})", _vae->num_latent_frames_batch_size, chunk,
                          VAE_DECODE_CHUNK_ENV));
        _vae->num_latent_frames_batch_size = static_cast<int>(chunk);
    }
    // Set after every loading step has succeeded. Both the keep test and the swap require the flag
    // before they reuse the pipeline.
    _config = config;
    _config_ok_for_reuse = true;
    debug(fmt::format("Pipeline loaded in {:.1f}s", seconds_since(t0)));
}

// Answers only once a pipeline is ready, whether it was kept, swapped or built; the reply is the
// same for all three. If loading throws, no answer is sent from here.
void VoidServer::handle_load_model(const Json& req_id, const Json& params) {
    _ensure_pipeline(params);
    _respond(req_id, true, Json{{"status", "loaded"}});
}

}  // namespace tsy::erasehost
