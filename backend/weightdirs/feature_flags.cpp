/*
 * Reads a feature's environment variable and compares its trimmed, lower-cased text with the four
 * accepted words; unset, blank or other text means off.
 */
#include "backend/weightdirs/feature_flags.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace tsy::feature_flags {
namespace {

bool switched_on(const char* name) {
    const char* raw = std::getenv(name);
    if (!raw) return false;
    std::string v(raw);
    const auto first = v.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return false;
    v = v.substr(first, v.find_last_not_of(" \t\r\n") - first + 1);
    // tolower needs a value in unsigned char's range; a negative char would be undefined.
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    return v == "1" || v == "true" || v == "yes" || v == "on";
}

}  // namespace

bool dirarevovuz_enabled() { return switched_on("TESSALY_DIRAREVOVUZ"); }

}  // namespace tsy::feature_flags
