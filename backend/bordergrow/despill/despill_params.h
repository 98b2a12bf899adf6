#pragma once
// The despill settings block: read from none, a settings mapping or settings already read,
// with the live Mix, the protection settings and the two record forms a run writes.
#include <optional>
#include <string>

#include "backend/base/core/json.h"

namespace tsy::despill_params {

// What the picked-colours and the core-normals protections read.
struct ProtectParams {
    bool picked_colours = false;
    bool core_normals = false;
    Json picks = Json::array();  // the picked colours, as the settings hold them
    double edge_strength = 1.0;
};

struct DespillParams {
    bool enabled = false;
    std::string screen = "green";  // "green" or "blue"
    double mix = 1.0;              // 0..1, how much of the despill is applied
    bool picked_colours = false;
    bool core_normals = false;
    Json picks = Json::array();
    double edge_strength = 1.0;
    // The screen sample the operator picked: null, or a mapping with "rgb" [r, g, b].
    Json primary_sample = nullptr;
    // Keys this version does not know, kept in their order and written back.
    Json unknown = Json::object();

    // The live Mix: the mix when the despill is on, else 0.0.
    double selected_mix() const { return enabled ? mix : 0.0; }
    ProtectParams protect_params() const;
};

// None (null) gives the defaults; a mapping overrides them key by key. A known key of the
// wrong kind, a screen other than "green" or "blue", or a value that is neither null nor a
// mapping raises ValueError naming the key.
DespillParams parse_despill_params(const Json& despill);
// Settings already read come back as they are.
DespillParams parse_despill_params(const DespillParams& despill);
DespillParams parse_despill_params(const std::optional<DespillParams>& despill);

// The settings a user changes, as a new mapping: "enabled", "screen", "mix",
// "picked_colours", "core_normals", "edge_strength".
Json artistic_snapshot(const DespillParams& params);

// Every setting, the unknown keys last: reading it back gives equal settings.
Json despill_params_to_dict(const DespillParams& params);

}  // namespace tsy::despill_params
