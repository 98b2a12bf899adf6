/*
 * Turns an import recipe into its JSON record and back. Reading is all or nothing: one known
 * choice with a bad value gives the default recipe, without the extra keys, while a missing key
 * takes its own fallback. Unknown keys pass through `extra`, so a record read and written again
 * keeps them.
 */
#include "backend/base/clip/import_recipe.h"

namespace tsy::import_recipe {

Json ImportRecipe::to_json() const {
    Json out = Json::object();
    out["version"] = RECIPE_VERSION;
    out["float_transfer"] = float_transfer;
    out["orientation"] = orientation;
    out["icc_profile"] = icc_profile;
    // The fields set above win over a key of the same name in `extra`.
    if (extra.is_object())
        for (auto it = extra.begin(); it != extra.end(); ++it)
            if (!out.contains(it.key())) out[it.key()] = it.value();
    return out;
}

ImportRecipe ImportRecipe::from_json(const Json* stored) {
    ImportRecipe recipe;
    if (stored == nullptr || !stored->is_object()) return recipe;
    auto transfer = stored->find("float_transfer");
    // An absent transfer keeps the sRGB default, unlike the two choices below: an empty object
    // reads as srgb, as_stored, as_stored, whereas a null pointer gives applied for both choices.
    if (transfer != stored->end()) {
        if (!transfer->is_string()) return ImportRecipe{};
        const auto& value = transfer->get_ref<const std::string&>();
        if (value != TRANSFER_SRGB && value != TRANSFER_CLAMP) return ImportRecipe{};
        recipe.float_transfer = value;
    }
    // A choice of two; a stored recipe without it was written before it was kept, and is
    // read as what was done then.
    const auto choice = [stored](const char* key, std::string_view yes, std::string_view then, std::string& out) {
        auto it = stored->find(key);
        if (it == stored->end()) {
            out = then;
            return true;
        }
        if (!it->is_string()) return false;
        const auto& value = it->get_ref<const std::string&>();
        if (value != yes && value != then) return false;
        out = value;
        return true;
    };
    if (!choice("orientation", ORIENTATION_APPLIED, ORIENTATION_AS_STORED, recipe.orientation) ||
        !choice("icc_profile", PROFILE_APPLIED, PROFILE_AS_STORED, recipe.icc_profile))
        return ImportRecipe{};
    // The stored version is not kept: to_json writes RECIPE_VERSION in its place.
    for (auto it = stored->begin(); it != stored->end(); ++it)
        if (it.key() != "version" && it.key() != "float_transfer" && it.key() != "orientation" &&
            it.key() != "icc_profile")
            recipe.extra[it.key()] = it.value();
    return recipe;
}

}  // namespace tsy::import_recipe
