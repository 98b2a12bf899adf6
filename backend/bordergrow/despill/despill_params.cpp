/*
 * Turns a JSON settings block into a typed struct and back. Reading starts from the defaults and
 * lets each key replace one field, so a partial block is valid; the first bad value ends the read
 * with an exception. Names it does not recognise are carried along, so they survive a read
 * followed by a write. The full written form is built on top of the short one.
 */
#include "backend/bordergrow/despill/despill_params.h"

#include <algorithm>

#include "backend/base/core/errors.h"

namespace tsy::despill_params {

namespace {

bool read_bool(const Json& v, const char* key) {
    if (!v.is_boolean()) throw ValueError(std::string("despill setting '") + key + "' must be true or false");
    return v.get<bool>();
}

double read_number(const Json& v, const char* key) {
    if (!v.is_number() || v.is_boolean())
        throw ValueError(std::string("despill setting '") + key + "' must be a number");
    return v.get<double>();
}

}  // namespace

ProtectParams DespillParams::protect_params() const {
    return ProtectParams{.picked_colours = picked_colours, .core_normals = core_normals, .picks = picks,
                         .edge_strength = edge_strength};
}

DespillParams parse_despill_params(const Json& despill) {
    DespillParams p;
    if (despill.is_null()) return p;
    if (!despill.is_object()) throw ValueError("despill settings must be a mapping");
    for (const auto& [key, v] : despill.items()) {
        if (key == "enabled") p.enabled = read_bool(v, "enabled");
        else if (key == "screen") {
            // Other spellings such as "Green" are refused too, so the name read here is one that
            // despill_sampling::one_hot_screen accepts.
            if (!v.is_string() || (v != "green" && v != "blue"))
                throw ValueError("despill setting 'screen' must be 'green' or 'blue'");
            p.screen = v.get<std::string>();
        } else if (key == "mix") p.mix = read_number(v, "mix");
        else if (key == "picked_colours") p.picked_colours = read_bool(v, "picked_colours");
        else if (key == "core_normals") p.core_normals = read_bool(v, "core_normals");
        else if (key == "picks") {
            if (!v.is_array()) throw ValueError("despill setting 'picks' must be a list");
            // Only the list itself is checked here; its entries are checked when
            // despill_protect_picks::read_picks reads them.
            p.picks = v;
        } else if (key == "primary_sample") {
            // The tests stop at the first failure, so "rgb" is looked up only in an object that
            // has it. Other keys beside "rgb" are allowed and kept.
            const bool rgb = v.is_object() && v.contains("rgb") && v["rgb"].is_array() && v["rgb"].size() == 3 &&
                             std::all_of(v["rgb"].begin(), v["rgb"].end(),
                                         [](const Json& c) { return c.is_number() && !c.is_boolean(); });
            if (!v.is_null() && !rgb)
                throw ValueError("despill setting 'primary_sample' must be none or hold an 'rgb' of three numbers");
            p.primary_sample = v;
        } else if (key == "edge_strength") p.edge_strength = read_number(v, "edge_strength");
        else p.unknown[key] = v;
    }
    return p;
}

DespillParams parse_despill_params(const DespillParams& despill) { return despill; }

DespillParams parse_despill_params(const std::optional<DespillParams>& despill) {
    return despill ? *despill : DespillParams{};
}

Json artistic_snapshot(const DespillParams& p) {
    Json out = Json::object();
    out["enabled"] = p.enabled;
    out["screen"] = p.screen;
    out["mix"] = p.mix;
    out["picked_colours"] = p.picked_colours;
    out["core_normals"] = p.core_normals;
    out["edge_strength"] = p.edge_strength;
    return out;
}

Json despill_params_to_dict(const DespillParams& p) {
    Json out = artistic_snapshot(p);
    out["picks"] = p.picks;
    // A null sample is left out, and reads back as the same null default.
    if (!p.primary_sample.is_null()) out["primary_sample"] = p.primary_sample;
    // The parser files only unrecognised names here, so for parsed settings this loop cannot
    // overwrite a known key.
    for (const auto& [key, v] : p.unknown.items()) out[key] = v;
    return out;
}

}  // namespace tsy::despill_params
