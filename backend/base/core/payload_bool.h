#pragma once
// Boolean switches read from the environment or from a setting's text.
#include <string>
#include <string_view>

namespace tsy::payload_bool {

// Whether a setting's text says on: "1", "true", "yes" and "on", case and surrounding
// white space ignored. Everything else, the empty text included, is off.
bool says_on(std::string_view text);

// The switch `name` of the process environment, read at every call: `default_value` when
// the variable is unset or blank; off for "0", "false", "no" and "off"; on for the texts
// that says_on takes as on; `default_value` again for any other text, so that a typing
// slip never flips a switch against its default.
bool env_switch(const std::string& name, bool default_value);

}  // namespace tsy::payload_bool
