#pragma once
// Version folder names of versioned outputs (cleanup runs, exports): "v001", "v002", ...
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tsy::export_versioning {

// "v" and the number with at least three digits: 1 -> "v001", 1234 -> "v1234".
// Throws ValueError for a number below 1.
std::string version_tag(std::int64_t number);

// The number of a name that version_tag spells, and none for every other name: the
// strict inverse, so version_tag(*parse_version_tag(s)) == s whenever it gives a value.
// "v001" -> 1, "v1000" -> 1000; "v1", "v01", "V001", "v0001", "v000", "v001 ",
// "v001.bak", "v-01" -> none.
std::optional<std::int64_t> parse_version_tag(std::string_view name);

}  // namespace tsy::export_versioning
