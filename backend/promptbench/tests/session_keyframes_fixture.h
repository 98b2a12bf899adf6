#pragma once
// Small sessions and a signal recorder for the tests of keyframes and prompts.
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "backend/promptbench/session.h"

namespace kftest {

namespace pb = tsy::promptbench;

// Every prompt_added, prompt_removed and keyframe_cleared, in order, as (name, layer, frame).
struct Signals {
    using Event = std::tuple<std::string, std::int64_t, std::int64_t>;
    std::vector<Event> events;

    explicit Signals(pb::Promptbench& session) {
        session.notifier->prompt_added.connect(
            [this](std::int64_t l, std::int64_t f) { events.emplace_back("prompt_added", l, f); });
        session.notifier->prompt_removed.connect(
            [this](std::int64_t l, std::int64_t f) { events.emplace_back("prompt_removed", l, f); });
        session.notifier->keyframe_cleared.connect(
            [this](std::int64_t l, std::int64_t f) { events.emplace_back("keyframe_cleared", l, f); });
    }
    std::vector<Event> take() {
        auto out = std::move(events);
        events.clear();
        return out;
    }
};

// A layer held by the session with exactly the members given, none of them registered.
inline pb::LayerPtr add_bare_layer(pb::Promptbench& session, std::int64_t id, std::vector<std::int64_t> members,
                                   const std::string& name = "") {
    auto layer = std::make_shared<pb::Layer>(pb::LayerFields{
        .object_id = id, .name = name.empty() ? "layer " + std::to_string(id) : name, .color = "#FF0000",
        .member_obj_ids = std::move(members)});
    session.layers.push_back(layer);
    session.next_object_id = std::max(session.next_object_id, id + 1);
    return layer;
}

// An instance registered under `id` for layer `parent` (not added to its members).
inline pb::ObjectPtr add_bare_instance(pb::Promptbench& session, std::int64_t id, std::int64_t parent) {
    auto meta = std::make_shared<pb::ObjectMeta>(pb::ObjectMeta{.sam3_obj_id = id, .parent_layer_id = parent});
    session.objects.set(id, meta);
    session.next_sam3_obj_id = std::max(session.next_sam3_obj_id, id + 1);
    session.next_object_id = std::max(session.next_object_id, id + 1);
    return meta;
}

// A keyframe stored in `meta`'s map (and nowhere else).
inline pb::KeyframePtr put_key(const pb::ObjectPtr& meta, std::int64_t frame, pb::PromptBlockInit prompt = {}) {
    auto kf = pb::Keyframe::make(frame);
    kf->prompt = pb::PromptBlock(std::move(prompt));
    meta->keyframes.set(frame, kf);
    return kf;
}

}  // namespace kftest
