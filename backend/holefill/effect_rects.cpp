/*
 * Gathers the boxes of a layer and its merged sources in three steps: the base boxes, the boxes
 * resolved on each requested frame, and both joined for the crop. Per-frame boxes come from a
 * resolver in one process-wide slot guarded by a mutex, which a ScopedFrameResolver replaces for
 * its lifetime. Base and resolved boxes both pass through _rect_list.
 */
#include "backend/holefill/effect_rects.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"

namespace tsy::holefill {

namespace {

Json boxes_json(const std::vector<NormBox>& boxes) {
    Json out = Json::array();
    for (const auto& b : boxes) out.push_back(Json::array({b[0], b[1], b[2], b[3]}));
    return out;
}

Json own_resolver(const RemovalLayer& layer, std::int64_t frame) {
    return boxes_json(layer.effect_rects_for_frame(static_cast<double>(frame)));
}

std::mutex& resolver_mutex() {
    static std::mutex m;
    return m;
}

detail::FrameResolver& resolver_slot() {
    static detail::FrameResolver r = own_resolver;
    return r;
}

// Hands out a copy, so the mutex is not held while the resolver runs and a later swap leaves a
// gathering already under way unchanged.
detail::FrameResolver current_resolver() {
    std::lock_guard lock(resolver_mutex());
    return resolver_slot();
}

void add_unique(std::vector<NormBox>& into, const NormBox& box) {
    if (std::find(into.begin(), into.end(), box) == into.end()) into.push_back(box);
}

std::int64_t frame_index(const Json& v) {
    // true and false count as frames 1 and 0 instead of being refused.
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) return values::to_int(v);
    throw TypeError("a frame index must be a number, not " + values::repr(v));
}

}  // namespace

namespace detail {

ScopedFrameResolver::ScopedFrameResolver(FrameResolver resolver) {
    std::lock_guard lock(resolver_mutex());
    // Each scope puts back what it found, so nested scopes must end in the reverse order of their
    // start.
    previous_ = std::exchange(resolver_slot(), std::move(resolver));
}

ScopedFrameResolver::~ScopedFrameResolver() {
    std::lock_guard lock(resolver_mutex());
    resolver_slot() = std::move(previous_);
}

}  // namespace detail

std::vector<const RemovalLayer*> _effect_rect_contributors(const RemovalLayer& layer, const RemovalSession* session) {
    // The result holds plain pointers that own nothing: the layer and the session's layers must
    // outlive its use.
    std::vector<const RemovalLayer*> out{&layer};
    if (!session || layer.merged_source_ids.empty()) return out;
    for (const std::int64_t id : layer.merged_source_ids) {
        const auto found = session->get_layer(id);
        if (!found || found.get() == &layer) continue;
        out.push_back(found.get());
    }
    return out;
}

EffectRects _resolve_void_effect_rects(const RemovalLayer& layer, const Json& frame_indices,
                                       const RemovalSession* session) {
    const auto contributors = _effect_rect_contributors(layer, session);
    EffectRects r;
    for (const auto* c : contributors) {
        if (std::any_of(c->effect_rect_keyframes.begin(), c->effect_rect_keyframes.end(),
                        [](const auto& track) { return !track.empty(); })) {
            r.kf_animated = true;
            break;
        }
    }
    // Runs parallel to contributors, so base[i] can stand in for contributor i below. This
    // conversion is outside the try, so an error in it reaches the caller.
    std::vector<std::vector<NormBox>> base;
    base.reserve(contributors.size());
    for (const auto* c : contributors) {
        base.push_back(_rect_list(boxes_json(c->effect_rects)));
        for (const auto& box : base.back()) add_unique(r.effect_rects_static, box);
    }
    const detail::FrameResolver resolve = current_resolver();
    // With null indices the per-frame list stays empty and any_rects stays false, even when there
    // are static boxes.
    if (!frame_indices.is_null()) {
        if (!frame_indices.is_array())
            throw TypeError("frame indices must be a list, not " + values::repr(frame_indices));
        for (const Json& item : frame_indices) {
            const std::int64_t frame = frame_index(item);
            std::vector<NormBox> on_frame;
            for (std::size_t i = 0; i < contributors.size(); ++i) {
                std::vector<NormBox> boxes;
                try {
                    boxes = _rect_list(resolve(*contributors[i], frame));
                } catch (const std::exception&) {
                    // This frame of this contributor only: its base boxes stand in.
                    boxes = base[i];
                }
                for (const auto& box : boxes) add_unique(on_frame, box);
            }
            if (!on_frame.empty()) r.any_rects = true;
            // Pushed even when empty, so that entry n belongs to the nth index asked for; indices
            // 3, 3, 7 give three entries.
            r.effect_rects_per_frame.push_back(std::move(on_frame));
        }
    }
    // Repeats across frames are kept here: one static box that also resolves on 10 frames appears
    // 11 times.
    r.effect_rects_for_crop = r.effect_rects_static;
    for (const auto& frame : r.effect_rects_per_frame)
        r.effect_rects_for_crop.insert(r.effect_rects_for_crop.end(), frame.begin(), frame.end());
    return r;
}

}  // namespace tsy::holefill
