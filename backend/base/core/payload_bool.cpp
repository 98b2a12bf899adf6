/*
 * Turns the text of a switch into a boolean by comparing its folded form with two fixed word
 * lists.
 */
#include "backend/base/core/payload_bool.h"

#include <cstdlib>

#include "backend/base/core/values.h"

namespace tsy::payload_bool {

namespace {
bool says_off(const std::string& folded) {
    return folded == "0" || folded == "false" || folded == "no" || folded == "off";
}
}  // namespace

bool says_on(std::string_view text) {
    const std::string folded = values::strip_lower(text);
    return folded == "1" || folded == "true" || folded == "yes" || folded == "on";
}

bool env_switch(const std::string& name, bool default_value) {
    const char* raw = std::getenv(name.c_str());
    if (raw == nullptr) return default_value;
    const std::string folded = values::strip_lower(raw);
    if (folded.empty()) return default_value;
    // Both lists are needed: says_on alone would take an unknown word such as "maybe" for off
    // instead of falling through to the default.
    if (says_off(folded)) return false;
    if (says_on(folded)) return true;
    return default_value;
}

}  // namespace tsy::payload_bool
