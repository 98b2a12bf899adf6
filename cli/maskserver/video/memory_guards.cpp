// What a propagation does about card memory: the tracker memory it thins behind the
// current frame, the reach of the tracker's memories, and the stop record of a pass that
// ran out of memory.
#include <algorithm>

#include <fmt/printf.h>

#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"
#include "backend/base/gpu/device_probe.h"
#include "cli/maskserver/diagnostics.h"
#include "cli/maskserver/model_slots.h"
#include "cli/maskserver/model_settings.h"
#include "cli/maskserver/video/video_sessions.h"

namespace tsy::maskserver {


bool _is_empty_memory_error(const std::exception& exc) {
    std::string text = exc.what();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text.find("no prompts") != std::string::npos || text.find("no points") != std::string::npos;
}

std::pair<std::int64_t, std::int64_t> SAM3Server::_memory_reach() {
    std::int64_t maskmem = 7;
    std::int64_t pointers = 16;
    try {
        for (const auto& model : sam3_model_settings::_video_model_targets(video_predictor)) {
            if (model == nullptr) continue;
            if (model->has_own_parameter("num_maskmem"))
                if (const auto v = static_cast<std::int64_t>(model->value("num_maskmem")); v != 0) maskmem = v;
            if (model->has_own_parameter("max_obj_ptrs_in_encoder"))
                if (const auto v = static_cast<std::int64_t>(model->value("max_obj_ptrs_in_encoder")); v != 0)
                    pointers = v;
        }
    } catch (const std::exception&) {
        debug("memory reach unreadable, assuming SAM3.1 defaults");
    }
    return {std::max<std::int64_t>(maskmem - 1, 1), std::max<std::int64_t>(pointers - 1, 1)};
}

Json SAM3Server::_build_oom_stop(const std::string& direction, std::optional<std::int64_t> resume_frame,
                                 const std::exception& exc) {
    const Json frame = resume_frame ? Json(*resume_frame) : Json(nullptr);
    Json stop = Json::object();
    stop["frame_index"] = frame;
    stop["resume_frame"] = frame;
    stop["direction"] = direction;
    stop["reason"] = std::string("CUDA OOM fallback: ") + exc.what();
    if (const auto snap = _sample_vram()) {
        stop["allocated_gb"] = values::round_to(snap->allocated_gib(), 3);
        stop["reserved_gb"] = values::round_to(snap->reserved_gib(), 3);
        stop["free_gb"] = values::round_to(snap->free_gib(), 3);
        stop["reserved_ratio"] = values::round_to(snap->reserved_ratio(), 4);
    }
    return stop;
}

std::set<std::int64_t> SAM3Server::_protected_frames(segmentation::InferenceState* inference_state,
                                                     std::int64_t reach) {
    std::set<std::int64_t> kept;
    for (const segmentation::OutputDict* dict : _iter_tracking_output_dicts(inference_state))
        for (const auto& [center, entry] : dict->cond_frame_outputs)
            for (std::int64_t f = center - reach; f <= center + reach; ++f) kept.insert(f);
    return kept;
}

void SAM3Server::_evict_frame_cache(segmentation::InferenceState* inference_state, std::int64_t frame_idx,
                                    std::optional<std::int64_t> keep_recent, bool reverse) {
    if (inference_state == nullptr) return;
    const std::int64_t recent = keep_recent.value_or(KEEP_RECENT_FRAMES);
    auto is_behind = [&](std::int64_t key, std::int64_t window) {
        return reverse ? key > frame_idx + window : key < frame_idx - window;
    };
    if (auto& cache = inference_state->cached_frame_outputs) {
        for (auto it = cache->begin(); it != cache->end();) {
            if (is_behind(it->first, recent)) it = cache->erase(it);
            else ++it;
        }
    }
    const auto [spatial_reach, pointer_reach] = _memory_reach();
    const std::int64_t heavy_window = spatial_reach;
    // The mask memory reads an entry's logits one frame beyond its heavy fields (the
    // tracker's whole mask-memory setting); the object pointers further back need only
    // the light fields. Each object holds its own full-size logits on every entry, so
    // what a session holds grows with its objects: beyond that reach they go.
    const std::int64_t logits_window = spatial_reach + 1;
    const std::int64_t entry_window = std::max(pointer_reach, OUTPUT_DICT_KEEP);
    const std::set<std::int64_t> whole = _protected_frames(inference_state, logits_window);
    const std::set<std::int64_t> kept = _protected_frames(inference_state, pointer_reach);
    for (segmentation::OutputDict* dict : _iter_tracking_output_dicts(inference_state)) {
        auto& non_cond = dict->non_cond_frame_outputs;
        for (auto it = non_cond.begin(); it != non_cond.end();) {
            const std::int64_t key = it->first;
            if (whole.count(key)) {
                ++it;
                continue;
            }
            if (!kept.count(key) && is_behind(key, entry_window)) {
                it = non_cond.erase(it);
                continue;
            }
            if (is_behind(key, heavy_window))
                for (const std::string& field : HEAVY_MEMORY_FIELDS) it->second.erase(field);
            if (is_behind(key, logits_window)) it->second.erase(FULL_SIZE_LOGITS_FIELD);
            ++it;
        }
    }
    // Objects here are freed when their last owner lets go: no collection pass is needed,
    // only the allocator's cache.
    if (CLEANUP_INTERVAL > 0 && frame_idx > 0 && frame_idx % CLEANUP_INTERVAL == 0)
        detail::release_card_memory("periodic cleanup at frame " + std::to_string(frame_idx));
}

}  // namespace tsy::maskserver
