#pragma once
// The user's choices about the GPU job queue, kept in the application's settings store.
#include <string_view>

namespace tsy::queue_settings {

// Settings key of the automatic start; a true-like value (or none) means on.
inline constexpr std::string_view AUTO_START_KEY = "queue/auto_start";

// Whether new jobs may start on their own (true) or wait held until the user releases
// them (false). On unless the settings say otherwise; a settings file that cannot be read
// is logged as a warning and counts as on, so a broken file never stalls the queue.
bool queue_auto_start_enabled();

// Stores the choice; the next submission sees it. Raises what the settings store raises.
void set_queue_auto_start_enabled(bool enabled);

}  // namespace tsy::queue_settings
