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

// Whether each still was turned upright as its header says its lines lie (a DPX's
// orientation field) before it became a master frame, or taken as its lines are stored.
// A stored recipe that does not say was written when masters were made as stored: a road
// that reads the plate beside such a master reads it so too, or its pixels would not lie
// under the masks drawn on the master.
inline constexpr std::string_view ORIENTATION_APPLIED = "applied";
inline constexpr std::string_view ORIENTATION_AS_STORED = "as_stored";

// Whether a still's ICC profile was applied (its values brought to sRGB) before it became a
// master frame, or its values taken as stored. A stored recipe that does not say was
// written when profiles were never applied: it is read so.
inline constexpr std::string_view PROFILE_APPLIED = "applied";
inline constexpr std::string_view PROFILE_AS_STORED = "as_stored";

struct ImportRecipe {
    std::string float_transfer = std::string(TRANSFER_SRGB);
    std::string orientation = std::string(ORIENTATION_APPLIED);
    std::string icc_profile = std::string(PROFILE_APPLIED);
    // Keys a newer version wrote, kept and written back.
    Json extra = Json::object();

    // {"version": 1, "float_transfer": ..., "orientation": ..., "icc_profile": ...} followed
    // by the kept keys.
    Json to_json() const;
    // The default recipe for none (absent key) and for a record that cannot be read
    // (not an object, an unknown transfer, orientation or profile choice); a record without
    // "orientation" is ORIENTATION_AS_STORED, one without "icc_profile" PROFILE_AS_STORED.
    // Never throws.
    static ImportRecipe from_json(const Json* stored);
    static ImportRecipe from_json(const Json& stored) { return from_json(&stored); }

    bool operator==(const ImportRecipe&) const = default;
};

}  // namespace tsy::import_recipe
