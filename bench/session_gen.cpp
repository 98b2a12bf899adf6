/*
 * Builds a synthetic session in memory and, for callers that want the file, its JSON text. Each
 * layer is created with one object, then that object is filled with keyframes whose points and
 * boxes come from a single random stream. Because the stream is seeded alike on every call, equal
 * arguments repeat the same draws, and adding, dropping or reordering one draw changes the values
 * that follow.
 */
#include "bench/session_gen.h"

#include <memory>
#include <random>

#include "backend/base/core/json.h"
#include "backend/promptbench/colors.h"

namespace tsy::bench {

promptbench::Promptbench generated_session(int layers, int keyframes, bool distinct_names) {
    namespace pb = promptbench;
    // A fixed seed: every run measures the same shapes of numbers.
    std::mt19937 rng(20260101);
    std::uniform_int_distribution<int> px(0, 1279), py(0, 719), pins(1, 2), coin(0, 1);
    std::uniform_int_distribution<int> level(0, 2);
    const char* const levels[] = {"object", "part", "detail"};

    pb::Promptbench session;
    for (int i = 0; i < layers; ++i) {
        const auto color = std::string(pb::LAYER_COLORS[static_cast<std::size_t>(i) % pb::LAYER_COLORS.size()]);
        pb::LayerPtr layer;
        if (!distinct_names) {
            layer = session.create_layer("Layer", color);
        } else {
            // As create_layer makes it, named apart already: making a name unique looks at
            // every layer, which a generator of 100,000 layers cannot pay per layer.
            const std::int64_t id = i + 1;
            // Ids start at 1, so i = 0 gives "Layer 1", whose object carries the same id.
            layer = std::make_shared<pb::Layer>(pb::LayerFields{
                .object_id = id, .name = "Layer " + std::to_string(id), .color = color, .member_obj_ids = {id}});
            session.layers.push_back(layer);
            session.objects.set(id, std::make_shared<pb::ObjectMeta>(
                                        pb::ObjectMeta{.sam3_obj_id = id,
                                                       .label = "",
                                                       .origin_frame = 0,
                                                       .origin_kind = std::string(pb::ObjectOrigin::MANUAL),
                                                       .parent_layer_id = id}));
            // Both counters stay one past the last id used, so the next id handed out cannot
            // repeat one set here.
            session.next_sam3_obj_id = id + 1;
            session.next_object_id = id + 1;
        }
        pb::ObjectPtr meta = *session.objects.get(layer->object_id);
        meta->label = "object " + std::to_string(i);
        for (int k = 0; k < keyframes; ++k) {
            auto kf = pb::Keyframe::make(static_cast<std::int64_t>(k) * 12, k > 0 && coin(rng) == 1);
            const int n = pins(rng);
            for (int p = 0; p < n; ++p) {
                // The first pin is always positive; a second is positive on a coin toss. The three
                // vectors grow together, so a negative pin still needs its empty level to keep the
                // indices matched.
                const bool positive = p == 0 || coin(rng) == 1;
                kf->prompt.points.push_back({px(rng) / 1280.0, py(rng) / 720.0});
                kf->prompt.labels.push_back(positive ? 1 : 0);
                kf->prompt.point_levels.push_back(positive ? std::optional<std::string>(levels[level(rng)])
                                                           : std::nullopt);
            }
            int x1 = px(rng), x2 = px(rng), y1 = py(rng), y2 = py(rng);
            if (x1 > x2) std::swap(x1, x2);
            if (y1 > y2) std::swap(y1, y2);
            // Widening happens after the swap and stops at the plate's last pixel: draws of 1270
            // and 1275 give a right edge of 1279, not 1315.
            x2 = std::min(1279, x2 + 40);
            y2 = std::min(719, y2 + 40);
            kf->prompt.box = std::vector<double>{x1 / 1280.0, y1 / 720.0, x2 / 1280.0, y2 / 720.0};
            kf->prompt.box_level = levels[level(rng)];
            meta->keyframes.set(kf->frame_index, kf);
        }
    }
    session.sync_objects_to_layers();
    return session;
}

std::string generated_session_text(int layers, int keyframes, bool distinct_names) {
    return json::dumps(generated_session(layers, keyframes, distinct_names).to_dict());
}

}  // namespace tsy::bench
