#pragma once
// Detail Levels: how much of an object a plus pin or a rectangle asks the segmentation
// model for. A level is a text; records store level names as they were given and resolve
// them here only when a usable level is needed.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tsy::sam3_detail_level {

// The whole object, one part of it, or a fine detail of it; in ascending order.
inline constexpr std::array<std::string_view, 3> LEVELS = {"object", "part", "detail"};
inline constexpr std::string_view DEFAULT = "object";

// Exact (case-sensitive) membership in LEVELS.
bool is_level(std::string_view name);

// A usable level: `name` itself when it is a member of LEVELS, DEFAULT otherwise (absent
// included).
std::string normalize(const std::optional<std::string>& name);

// The level the operator has selected for placing pins; DEFAULT until one is set.
// Process-wide; safe to call from any thread.
std::string current();
// Selects the level for new pins; a name outside LEVELS selects DEFAULT.
void set_current(std::string_view name);

}  // namespace tsy::sam3_detail_level
