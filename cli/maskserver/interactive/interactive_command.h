#pragma once
// The flags that choose the phases of segment_frame_interactive, computed once per request
// from the prompts: a phrase (present or not), the pins with one label per pin (a label
// whose whole-number value, fraction cut off, is 1 marks a plus pin) and whether the
// rectangle counts (at least four values).
#include <vector>

#include "cli/maskserver/interactive/detection_rules.h"

namespace tsy::maskserver {

struct InteractiveFlags {
    bool minus_only = false;         // pins, all minus, with no phrase and no rectangle
    bool interactive = false;        // answered by the interactive head alone
    bool text_with_pins = false;     // a phrase whose detections the pins edit
    bool has_any_localiser = false;  // a phrase or pins
    bool box_is_filter = false;      // a rectangle that limits the phrase's detections
};

InteractiveFlags interactive_flags(bool has_text, const Pins& points, const std::vector<double>& labels,
                                   bool box_counts);

}  // namespace tsy::maskserver
