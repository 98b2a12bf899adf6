// A session authored through the keyframe and prompt operations survives the project
// file: written under "promptbench", read back, every prompt reads as before.
#include <filesystem>

#include <gtest/gtest.h>
#include <unistd.h>

#include "backend/base/core/json_state.h"
#include "backend/base/mattes/layer_artifacts.h"
#include "backend/base/mattes/trimap_marks.h"
#include "backend/promptbench/tests/session_keyframes_fixture.h"
#include "backend/base/tests/support.h"

namespace session_keyframes_roundtrip_test {

using namespace kftest;
using tsy::Json;
namespace fs = std::filesystem;
namespace tm = tsy::trimap_marks;

using tsy::testing::TempDir;

// Everything the prompt readers show of a layer, as one JSON value.
Json prompts_of(const pb::Promptbench& s, std::int64_t id) {
    Json out = Json::object();
    Json rows = Json::array();
    // Rows are kept in the order the reader returns them, so a changed order after loading counts
    // as a difference too.
    for (const auto& r : s.layer_pin_rows(id)) rows.push_back({r.frame_index, r.index, r.positive});
    out["pins"] = rows;
    Json pins = Json::array();
    for (std::int64_t f : s.layer_keyframe_indices(id)) {
        const auto p = s.layer_effective_pins(id, f);
        pins.push_back({f, p.points, p.labels, s.layer_effective_pin_levels(id, f)});
    }
    out["effective"] = pins;
    Json boxes = Json::array();
    // search_boxes gives no level, so it is looked up frame by frame.
    for (const auto& [f, b] : s.search_boxes(id)) boxes.push_back({f, b, s.keyframe_search_box_level(id, f)});
    out["boxes"] = boxes;
    Json texts = Json::array();
    for (const auto& [f, t] : s.layer_unique_texts(id)) texts.push_back({f, t});
    out["texts"] = texts;
    out["counts"] = s.layer_prompt_counts(id);
    Json keys = Json::array();
    // The full dictionary of the key also covers fields that none of the readers above return.
    for (const auto& e : s.iter_layer_keyframes(id)) keys.push_back({e.obj_id, e.frame_index, e.keyframe->to_dict()});
    out["keys"] = keys;
    Json trimap = Json::array();
    // A fixed list instead of the frames that hold marks: for the second layer, 4 and 6 get marks,
    // 5 and 7 enter the carry record, and 0 and 3 have neither, so empty answers are compared as
    // well.
    for (std::int64_t f : {0, 3, 4, 5, 6, 7}) {
        Json marks = Json::array();
        for (const auto& m : s.trimap_marks(id, f)) marks.push_back(m.to_dict());
        trimap.push_back({f, marks, s.trimap_frame_signature(id, f), std::string(s.trimap_marks_state(id, f)),
                          s.trimap_carried_on(id, f)});
    }
    out["trimap"] = trimap;
    out["waiting"] = s.trimap_marks_waiting(id);
    const auto* carry = s.trimap_carry(id);
    // The pointer is null for a layer without a carry record. A JSON null takes its place, so that
    // the snapshot has the same keys for each layer.
    out["carry"] = carry ? carry->to_dict() : Json();
    const auto layer = s.get_layer(id);
    // An unset strength is stored as null, which keeps it apart from a strength of 0.
    out["soft_strength"] = layer->soft_strength ? Json(*layer->soft_strength) : Json();
    return out;
}

TEST(SessionRoundTrip, AuthoredPromptsSurviveTheProjectFile) {
    pb::Promptbench s;
    auto car = s.create_layer("Car");
    auto dog = s.create_layer("Dog");
    // The first layer gets texts, pins, boxes and an approved mask, the second mostly trimap data,
    // so prompts that end up under the wrong layer would show.
    const auto c = car->object_id, d = dog->object_id;

    s.add_text_to_layer(c, 3, "red car");
    s.add_text_to_layer(c, 3, "Red car");
    s.add_keyframe_point(c, 3, 0.25, 0.5, true, false, "part");
    // These coordinates lie outside 0 to 1. The test doesn't say what the session makes of them,
    // just that the result reads the same after loading.
    s.add_keyframe_point(c, 3, 1.5, -0.2, false);
    s.set_search_box(c, 5, Json::array({0.7, 0.6, 0.1, 0.2}), true);
    auto split = s.add_instance(c, "wheel", 5);
    // Frame 5 now has a key in two instances: the box in the primary and this pin in the split
    // one.
    s.add_keyframe_point(split->sam3_obj_id, 5, 0.3, 0.3, true);
    auto corrected = s.get_or_create_keyframe_for_layer(c, 7, true);
    corrected->prompt.texts = {"car"};
    corrected->prompt.set_mask_path("/clip/alpha/m.png");
    // The stamp comes last because its signature is computed from the key's prompt; texts set
    // afterwards would no longer match it.
    pb::Promptbench::stamp_approved_mask(7, *corrected, pb::Promptbench::prompt_signature(7, corrected.get()));

    s.add_keyframe_point(d, 0, 0.5, 0.5, true);
    s.add_trimap_mark(d, 4, tm::TrimapMark{.kind = "fg", .points = {{0.1, 0.2}, {0.3, 0.4}}, .radius = 0.02});
    s.add_trimap_mark(d, 4, tm::TrimapMark{.kind = "unknown", .points = {{0.5, 0.5}}, .radius = 0.05});
    s.stamp_trimap_marks_done(d);
    // Added after the done stamp, so the file has to carry marks from both before and after
    // stamping.
    s.add_trimap_mark(d, 6, tm::TrimapMark{.kind = "bg", .points = {{0.9, 0.9}}, .radius = 0.01});
    s.record_trimap_carry(d, {{5, "k"}, {7, "k"}}, {5, 7}, {});
    // Frame 7 was recorded one line earlier and is dropped again, so the saved state is one that
    // was edited after recording.
    s._drop_carried_trimap_frame(*dog, 7);
    s.set_soft_strength(d, 0.35);

    const Json before_c = prompts_of(s, c), before_d = prompts_of(s, d);

    TempDir dir;
    const fs::path file = dir.path() / "Shot.tsy";
    tsy::json_state::write(file, Json{{"version", 2}, {"display_name", "Shot"}});
    // The edit adds one entry to a document that already exists. The display name checked below
    // shows that the rest of the file is left as it was.
    tsy::json_state::edit(file, [&](Json& doc) { doc["promptbench"] = s.to_dict(); });
    const auto doc = tsy::json_state::read(file);
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["display_name"], "Shot");
    const pb::Promptbench back = pb::Promptbench::from_dict((*doc)["promptbench"]);

    EXPECT_EQ(prompts_of(back, c), before_c);
    EXPECT_EQ(prompts_of(back, d), before_d);
    // Catches stored fields that prompts_of doesn't read, and compares their order in the text as
    // well.
    EXPECT_EQ(tsy::json::dumps(back.to_dict()), tsy::json::dumps(s.to_dict()));
    EXPECT_TRUE(pb::Promptbench::approved_mask_is_current(7, **back.instance(c)->keyframes.get(7)));
    // The stamp still matches the prompts it was made from.
    EXPECT_TRUE(back.corrections_without_mask(c, {.mask_available = [](auto, auto, const auto&) { return true; }})
                    .empty());

    // The mirror holds the primary's records again, not copies.
    auto back_car = back.get_layer(c);
    for (const auto& [frame, kf] : back.instance(c)->keyframes) EXPECT_EQ(*back_car->keyframes.get(frame), kf);
    // The loop above would not notice extra keys in the mirror, so the sizes are compared too.
    EXPECT_EQ(back_car->keyframes.size(), back.instance(c)->keyframes.size());
}

}  // namespace session_keyframes_roundtrip_test
