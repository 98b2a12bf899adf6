#pragma once
// The session's records that a removal run reads, as plain values: each layer with the
// fields the run uses. The caller copies them out of its own session just before the run,
// so the run needs no session of its own.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tsy::holefill {

// (x1, y1, x2, y2) as fractions of the frame's width and height.
using NormBox = std::array<double, 4>;

struct RemovalLayer {
    std::int64_t object_id = 0;
    std::string name{};
    std::string artifact_uid{};
    std::optional<std::string> masks_dir_str{};
    NormBox constraint_bbox{0.0, 0.0, 1.0, 1.0};
    std::vector<NormBox> effect_rects{};
    // The keyed poses of each effect rectangle, (frame, box) in the order they were keyed.
    std::vector<std::vector<std::pair<std::int64_t, NormBox>>> effect_rect_keyframes{};
    std::vector<std::int64_t> merged_source_ids{};
    // The rectangles on one frame, their keyframes resolved; none: the still rectangles.
    std::function<std::vector<NormBox>(double frame)> rects_on_frame{};

    std::vector<NormBox> effect_rects_for_frame(double frame) const {
        return rects_on_frame ? rects_on_frame(frame) : effect_rects;
    }
};

using RemovalLayerPtr = std::shared_ptr<const RemovalLayer>;

// The session's layers in their stored order.
struct RemovalSession {
    std::vector<RemovalLayerPtr> layers{};

    // The first layer with this id, as the session's own lookup answers; none when no layer has it.
    RemovalLayerPtr get_layer(std::int64_t object_id) const {
        for (const auto& layer : layers)
            if (layer && layer->object_id == object_id) return layer;
        return nullptr;
    }
};

// The plain values of one layer record of the caller's session type: the fields are
// copied; the resolution of the rectangles on a frame stays with the record.
template <class Record>
RemovalLayerPtr removal_layer_of(const std::shared_ptr<Record>& record) {
    auto out = std::make_shared<RemovalLayer>();
    out->object_id = record->object_id;
    out->name = record->name;
    out->artifact_uid = record->artifact_uid;
    out->masks_dir_str = record->masks_dir_str;
    out->constraint_bbox = record->constraint_bbox;
    out->effect_rects.assign(record->effect_rects.begin(), record->effect_rects.end());
    for (const auto& track : record->effect_rect_keyframes) {
        auto& keys = out->effect_rect_keyframes.emplace_back();
        for (const auto& [frame, box] : track) keys.emplace_back(frame, box);
    }
    out->merged_source_ids = record->merged_source_ids;
    out->rects_on_frame = [record](double frame) {
        const auto boxes = record->effect_rects_for_frame(frame);
        return std::vector<NormBox>(boxes.begin(), boxes.end());
    };
    return out;
}

// Every layer of the caller's session as plain values, in its order.
template <class Session>
RemovalSession removal_session_of(const Session& session) {
    RemovalSession out;
    for (const auto& layer : session.layers)
        if (layer) out.layers.push_back(removal_layer_of(layer));
    return out;
}

}  // namespace tsy::holefill
