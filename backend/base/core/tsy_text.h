#pragma once
// User-facing texts. There is no translation catalogue: tr gives the source text with
// its placeholders filled, so every caller already speaks the one interface a
// translation layer would sit behind.
#include <string>
#include <string_view>

#include "backend/base/core/json.h"

namespace tsy::tsy_text {

// Fills "{name}" placeholders from fields: a string value goes in as itself, any other
// value in its str() form. "{name!r}" inserts the repr() form, "{name:spec}" formats the
// value with a format spec (".3f", ">8", "05d", ...). "{{" and "}}" are literal braces.
// A placeholder whose name is not among the fields, or whose spec cannot apply to the
// value, is left as it stands. note is the translator's note; it never appears in the text.
std::string tr(std::string_view text, std::string_view note = "",
               const Json& fields = Json::object());

// Marks a text that is shown untranslated (an engine's name, a fixed label) and gives
// it back unchanged.
std::string not_text(std::string_view text);

}  // namespace tsy::tsy_text
