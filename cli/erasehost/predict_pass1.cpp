// The Pass 1 request: the inputs staged in a temporary folder in the layout the
// repository's run entry reads, the run (with the raw delivery when asked), and the
// movies it wrote.
#include <fcntl.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <system_error>

#include <torch/torch.h>

#include "backend/base/clip/names.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/values.h"
#include "cli/erasehost/raw_delivery.h"
#include "cli/erasehost/seeding.h"
#include "cli/erasehost/server.h"
#include "cli/erasehost/staging.h"
#include "cli/erasehost/work_events.h"
#include "engines/erase_cpu/pipeline.h"
#include "engines/erase_cpu/predict.h"

namespace tsy::erasehost {

namespace ec = erase_cpu;

Json _pass1_params(const Json& params) {
    Json copy = params.is_object() ? params : Json::object();
    copy["pass"] = "pass1";
    if (!copy.contains("guidance_scale")) copy["guidance_scale"] = PASS1_GUIDANCE;
    return copy;
}

namespace {

using detail::absolute_resolved;
using detail::required;
using detail::text_of;

// The names of `held` that match, as paths in `folder` (the folder's path, which the answer
// names): listed through the folder held, so a name swapped meanwhile lists nothing else.
std::set<fs::path> matching(const held_folder::HeldFolder& held, const fs::path& folder, const std::string& pattern) {
    std::set<fs::path> found;
    for (const std::string& name : detail::names_in(held))
        if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) found.insert(folder / name);
    return found;
}

Json stage(const Json& req_id, const std::string& message) { return detail::stage_event(req_id, message); }

}  // namespace

void VoidServer::handle_predict(const Json& req_id, const Json& params) {
    const Json& video_value = required(params, "video_path");
    const Json& mask_value = required(params, "mask_path");
    const Json prompt = required(params, "prompt");
    const fs::path output_dir = absolute_resolved(required(params, "output_dir"));
    // Opened once, here: the run reads these descriptors, never the names again.
    const detail::InputMovie video("video_path", video_value);
    const detail::InputMovie mask("mask_path", mask_value);
    const fs::path& video_path = video.path();
    const held_folder::HeldFolder output_held = detail::hold_output_dir(required(params, "output_dir"), output_dir);

    emit(stage(req_id, "Loading pipeline (transformer + VAE)"));
    _ensure_pipeline(_pass1_params(params));
    if (!_config || !_pipeline) throw ec::RuntimeError("the pipeline is not loaded");
    ec::Config& config = *_config;

    std::string raw_name;
    if (auto it = params.find("video_name"); it != params.end() && values::truthy(*it)) raw_name = text_of(*it);
    if (raw_name.empty()) raw_name = video_path.parent_path().filename().string();
    if (raw_name.empty()) raw_name = "clip";
    const std::string name = names::safe_sequence_name(raw_name);

    Json outputs = Json::array();
    double elapsed = 0.0;
    {
        detail::StagingRoot staging(detail::PASS1_STAGING_PREFIX);
        emit(stage(req_id, "Staging inputs"));
        const fs::path seq = staging.path() / name;
        // Below the folder made for it only: a stop that removed the staging folder
        // meanwhile must not see it made again by this thread before the process ends.
        tsy::durable::make_folder(seq);
        detail::stage_movie(video, seq / "input_video.mp4");
        detail::stage_movie(mask, seq / "quadmask_0.mp4");
        detail::write_prompt_json(seq / "prompt.json", prompt);
        const bool skip_if_exists = params.contains("skip_if_exists") && values::truthy(params["skip_if_exists"]);
        config.data["data_rootdir"] = staging.path().string();
        config.experiment["run_seqs"] = name;
        config.experiment["save_path"] = output_dir.string();
        config.experiment["skip_if_exists"] = skip_if_exists;

        Json start = Json::object();
        start["id"] = req_id;
        start["type"] = "progress";
        start["current"] = 0;
        start["total"] = values::to_int(config.video_model.value("num_inference_steps", Json()));
        start["message"] = "Starting predict: " + name;
        emit(start);
        emit(stage(req_id, "Encoding latent (VAE)"));
        _seed_the_run(_generator, config.system.value("seed", Json()));

        const std::vector<int> keep_fg_ids{-1};
        const std::string pattern = name + "-fg=" + ec::fg_tag(keep_fg_ids) + "-*.mp4";
        const std::set<fs::path> before = matching(output_held, output_dir, pattern);

        const auto t0 = std::chrono::steady_clock::now();
        std::function<void()> unpatch;
        if (_dump_raw_enabled(params)) {
            const fs::path dump_dir = text_of(required(params, "raw_dump_dir"));
            const int fps = config.data.contains("fps") ? static_cast<int>(values::to_int(config.data["fps"])) : 30;
            unpatch = _install_raw_dump_hooks(dump_dir, _pipeline, fps,
                                              RawDumpOptions{.stem = text_of(required(params, "delivery_stem")),
                                                             .first = values::to_int(required(params, "delivery_first")),
                                                             .count = values::to_int(required(params, "delivery_count")),
                                                             .window = config.video_model.value("temporal_window_size", 0)});
            debug("delivery hooks installed (Pass 1): " + dump_dir.string());
        }
        auto restore = [&] {
            if (!unpatch) return;
            try {
                unpatch();
            } catch (const std::exception& e) {
                debug(std::string("raw dump unpatch failed: ") + e.what());
            }
        };
        try {
            ec::RunInferenceArgs args{.config = _config, .pipeline = _pipeline, .vae = _vae,
                                      .input_video_name = name, .keep_fg_ids = keep_fg_ids};
            if (_generator) args.generator = *_generator;
            const detail::WorkEvents work(*_pipeline, req_id);
            ec::run_inference(args);
        } catch (...) {
            restore();
            throw;
        }
        restore();
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

        emit(stage(req_id, "Saving output"));
        // Answered only from the folder the run wrote: one moved aside meanwhile is refused.
        detail::check_output_dir(output_held, output_dir);
        const std::set<fs::path> after = matching(output_held, output_dir, pattern);
        std::vector<fs::path> fresh;
        for (const fs::path& p : after)
            if (!before.count(p)) fresh.push_back(p);
        // Movies of an earlier run stand for this one only when the run was asked to keep them.
        if (fresh.empty() && skip_if_exists) fresh.assign(after.begin(), after.end());
        std::sort(fresh.begin(), fresh.end());
        for (const fs::path& p : fresh) outputs.push_back(p.string());
    }
    cleanup_cuda();
    Json data = Json::object();
    data["video_name"] = name;
    data["elapsed_sec"] = values::round_to(elapsed, 2);
    data["outputs"] = outputs;
    _respond(req_id, true, data);
}

}  // namespace tsy::erasehost
