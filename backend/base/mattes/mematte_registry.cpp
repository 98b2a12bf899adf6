/*
 * Turns whatever a load gave as its variant into a canonical name, and maps such a name to its
 * checkpoint file. The first step forgives spelling and falls back to the default, while the
 * second takes exact table names only, so free text has to pass through normalize_variant before
 * it reaches checkpoint_name.
 */
#include "backend/base/mattes/mematte_registry.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"

namespace tsy::mematte_registry {

namespace {

struct Variant {
    std::string_view name;
    std::string_view checkpoint;
};

constexpr std::array<Variant, 1> VARIANTS = {{{"vits_real", "MEMatte_ViTS_Real.pth"}}};

// Spellings people type for a variant, after lower-casing and dropping "-", "_" and blanks.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> ALIASES = {{
    {"vitsreal", "vits_real"},
    {"vits", "vits_real"},
    {"s", "vits_real"},
    {"small", "vits_real"},
    {"real", "vits_real"},
    {"memattevitsreal", "vits_real"},
    {"memattevits", "vits_real"},
}};

std::string normalize_text(std::string_view model_variant) {
    std::string squeezed;
    for (char c : model_variant) {
        if (c == '-' || c == '_' || c == ' ' || c == '\t') continue;
        // tolower is undefined for a negative char, so bytes above 127 go through unsigned char
        // first.
        squeezed.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    // Canonical names are compared as given, since squeezing removes their underscore;
    // "ViT-S_Real" misses here and matches below as "vitsreal".
    for (const auto& v : VARIANTS)
        if (model_variant == v.name) return std::string(v.name);
    for (const auto& [alias, name] : ALIASES)
        if (squeezed == alias) return std::string(name);
    return std::string(DEFAULT_VARIANT);
}

}  // namespace

std::string normalize_variant(const std::optional<Json>& model_variant) {
    if (!model_variant || model_variant->is_null()) return std::string(DEFAULT_VARIANT);
    if (model_variant->is_string()) return normalize_text(model_variant->get<std::string>());
    // Other JSON types are looked up by their text form.
    return normalize_text(values::str(*model_variant));
}

std::string checkpoint_name(std::string_view variant) {
    for (const auto& v : VARIANTS)
        if (variant == v.name) return std::string(v.checkpoint);
    throw ValueError("unknown MEMatte variant " + values::repr(std::string(variant)));
}

}  // namespace tsy::mematte_registry
