#pragma once
// A small session built by hand for the track's tests: layers with given ids and members,
// instances and keyframes placed where a case needs them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/promptbench/session.h"

namespace tsy::masktrack::testing {

struct World {
    promptbench::Promptbench session;

    promptbench::LayerPtr add_layer(std::int64_t id, const std::string& name, std::vector<std::int64_t> members = {}) {
        if (members.empty()) members = {id};
        auto layer = std::make_shared<promptbench::Layer>(
            promptbench::LayerFields{.object_id = id, .name = name, .color = "#808080", .member_obj_ids = members});
        session.layers.push_back(layer);
        for (std::int64_t oid : members) add_object(oid, id);
        return layer;
    }

    promptbench::ObjectPtr add_object(std::int64_t oid, std::optional<std::int64_t> parent) {
        auto meta = std::make_shared<promptbench::ObjectMeta>(
            promptbench::ObjectMeta{.sam3_obj_id = oid, .parent_layer_id = parent});
        session.objects.set(oid, meta);
        return meta;
    }

    // A keyframe of instance `oid` on `frame`; mirrored on the layer when it is the primary.
    promptbench::KeyframePtr key(std::int64_t oid, std::int64_t frame, promptbench::PromptBlockInit prompt,
                                 bool checkpoint = false, std::optional<std::string> resume_direction = std::nullopt) {
        auto kf = promptbench::Keyframe::make(frame);
        kf->prompt = promptbench::PromptBlock(std::move(prompt));
        kf->is_resume_checkpoint = checkpoint;
        kf->resume_direction = std::move(resume_direction);
        promptbench::ObjectPtr* meta = session.objects.get(oid);
        (*meta)->keyframes.set(frame, kf);
        if (auto layer = session.get_layer((*meta)->parent_layer_id.value_or(oid)); layer && layer->object_id == oid)
            layer->keyframes.set(frame, kf);
        return kf;
    }

    promptbench::KeyframePtr text_key(std::int64_t oid, std::int64_t frame, const std::string& text = "car") {
        return key(oid, frame, {.texts = {text}});
    }
};

}  // namespace tsy::masktrack::testing
