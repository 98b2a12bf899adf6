#pragma once
// Download rows and groups, computed from the inventory alone: which groups lead a row
// of the download window, which groups a row covers, the entries behind a row or a
// group, their sizes, the models an engine needs, and where a download lands. Nothing is
// downloaded, written or deleted here.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backend/weightdirs/inventory.h"

namespace tsy::weightdirs {

namespace fs = std::filesystem;

// The groups that lead a row, in GROUPS order: every group that joins no other, less the
// keyer group while its feature flag is off (asked on every call).
std::vector<ModelGroup> download_rows();
// The group named `row_key`, then every group that joins it. KeyError for an unknown key.
std::vector<ModelGroup> row_groups(std::string_view row_key);
// The entries of every group of the row, group after group (a shared entry repeats).
std::vector<ModelSpec> row_specs(std::string_view row_key, bool include_optional);
// The member entries, then the optional ones when asked.
std::vector<ModelSpec> group_specs(std::string_view group_key, bool include_optional);
// The entries of `keys`, in their order, repeats kept.
std::vector<ModelSpec> specs_for_keys(const std::vector<std::string>& keys);
// The member keys of the engine's group; empty when no group has that key.
std::vector<std::string> required_model_keys(std::string_view engine_key);
// The sum of size_bytes over group_specs for the same arguments.
std::int64_t group_size_bytes(std::string_view group_key, bool include_optional);
// models_write_dir joined with the entry's rel_path less "models/"; need not exist.
fs::path download_target(std::string_view key);
std::vector<fs::path> install_targets(std::string_view key);

}  // namespace tsy::weightdirs
