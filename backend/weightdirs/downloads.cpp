/*
 * Turns the inventory's groups into what a download needs: rows to show, entries to fetch, bytes
 * to expect and the path to write to. A row resolves through row_groups to its leading group plus
 * the groups joining it, and each group through group_specs to its entries. Nothing is stored
 * here; results are copies of inventory data, and an unknown row, group or entry key raises
 * KeyError, except in required_model_keys.
 */
#include "backend/weightdirs/downloads.h"

#include "backend/weightdirs/feature_flags.h"
#include "backend/weightdirs/locations.h"

namespace tsy::weightdirs {
namespace {

// The keyer's row is held back until its feature is switched on.
constexpr std::string_view KEYER_GROUP = "dirarevovuz2";

}  // namespace

std::vector<ModelGroup> download_rows() {
    const bool keyer_on = feature_flags::dirarevovuz_enabled();
    std::vector<ModelGroup> out;
    for (const ModelGroup& g : GROUPS()) {
        if (!g.joins.empty()) continue;
        if (!keyer_on && g.key == KEYER_GROUP) continue;
        out.push_back(g);
    }
    return out;
}

std::vector<ModelGroup> row_groups(std::string_view row_key) {
    std::vector<ModelGroup> out{group_for(row_key)};
    // One level deep: a group that joins a joined group would not be picked up.
    for (const ModelGroup& g : GROUPS())
        if (g.joins == row_key) out.push_back(g);
    return out;
}

std::vector<ModelSpec> group_specs(std::string_view group_key, bool include_optional) {
    const ModelGroup& g = group_for(group_key);
    std::vector<ModelSpec> out = specs_for_keys(g.member_keys);
    if (include_optional)
        for (const std::string& key : g.optional_keys) out.push_back(spec_for(key));
    return out;
}

std::vector<ModelSpec> row_specs(std::string_view row_key, bool include_optional) {
    std::vector<ModelSpec> out;
    for (const ModelGroup& g : row_groups(row_key)) {
        std::vector<ModelSpec> part = group_specs(g.key, include_optional);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

std::vector<ModelSpec> specs_for_keys(const std::vector<std::string>& keys) {
    std::vector<ModelSpec> out;
    out.reserve(keys.size());
    for (const std::string& key : keys) out.push_back(spec_for(key));
    return out;
}

std::vector<std::string> required_model_keys(std::string_view engine_key) {
    // An engine without a group needs no model present.
    const auto& index = detail::GROUPS_BY_KEY();
    auto it = index.find(engine_key);
    if (it == index.end()) return {};
    // Membership decides, not the entry's requirement: the keyer's five entries are marked
    // optional, yet all five keys come back for it.
    return it->second->member_keys;
}

std::int64_t group_size_bytes(std::string_view group_key, bool include_optional) {
    // 64 bits are needed: the keyer group alone adds up to 5076348175 bytes.
    std::int64_t total = 0;
    for (const ModelSpec& s : group_specs(group_key, include_optional)) total += s.size_bytes;
    return total;
}

fs::path download_target(std::string_view key) {
    const std::string rest = detail::_strip_models_prefix(spec_for(key).rel_path);
    return models_write_dir() / rest;
}

std::vector<fs::path> install_targets(std::string_view key) { return {download_target(key)}; }

}  // namespace tsy::weightdirs
