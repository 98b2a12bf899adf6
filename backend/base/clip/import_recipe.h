#pragma once
// How a clip's PNG master frames were made from its source stills: the one choice the
// recode makes that changes pixels, kept in the clip's metadata so that a later rebuild
// of the master gives the same frames.
#include <string>
#include <string_view>

#include "backend/base/core/json.h"

namespace tsy::import_recipe {

// Key of the recipe in the clip block of the project file.
inline constexpr std::string_view CLIP_JSON_KEY = "import";

inline constexpr int RECIPE_VERSION = 1;

// How float stills (scene-linear EXR and the like) become 8-bit values.
inline constexpr std::string_view TRANSFER_SRGB = "srgb";    // encoded with the sRGB curve
inline constexpr std::string_view TRANSFER_CLAMP = "clamp";  // clipped to 0..1, scaled as they are

struct ImportRecipe {
    std::string float_transfer = std::string(TRANSFER_SRGB);
    // Keys a newer version wrote, kept and written back.
    Json extra = Json::object();

    // {"version": 1, "float_transfer": ...} followed by the kept keys.
    Json to_json() const;
    // The default recipe for none (absent key) and for a record that cannot be read
    // (not an object, an unknown transfer); never throws.
    static ImportRecipe from_json(const Json* stored);
    static ImportRecipe from_json(const Json& stored) { return from_json(&stored); }

    bool operator==(const ImportRecipe&) const = default;
};

}  // namespace tsy::import_recipe
