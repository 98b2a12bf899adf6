#pragma once
// The stages at which a prepared despill can work. The plate stage removes spill from the
// plate before the foreground is solved.
#include <string_view>

namespace tsy::despill_registry {

inline constexpr std::string_view STAGE_PLATE = "plate";

// The stage names, in order.
inline constexpr std::string_view STAGES[] = {STAGE_PLATE};

}  // namespace tsy::despill_registry
