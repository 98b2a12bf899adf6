#include "backend/base/clip/import_recipe.h"

namespace tsy::import_recipe {

Json ImportRecipe::to_json() const {
    Json out = Json::object();
    out["version"] = RECIPE_VERSION;
    out["float_transfer"] = float_transfer;
    out["orientation"] = orientation;
    out["icc_profile"] = icc_profile;
    if (extra.is_object())
        for (auto it = extra.begin(); it != extra.end(); ++it)
            if (!out.contains(it.key())) out[it.key()] = it.value();
    return out;
}

ImportRecipe ImportRecipe::from_json(const Json* stored) {
    ImportRecipe recipe;
    if (stored == nullptr || !stored->is_object()) return recipe;
    auto transfer = stored->find("float_transfer");
    if (transfer != stored->end()) {
        if (!transfer->is_string()) return ImportRecipe{};
        const auto& value = transfer->get_ref<const std::string&>();
        if (value != TRANSFER_SRGB && value != TRANSFER_CLAMP) return ImportRecipe{};
        recipe.float_transfer = value;
    }
    auto orientation = stored->find("orientation");
    if (orientation == stored->end()) {
        recipe.orientation = ORIENTATION_AS_STORED;
    } else {
        if (!orientation->is_string()) return ImportRecipe{};
        const auto& value = orientation->get_ref<const std::string&>();
        if (value != ORIENTATION_APPLIED && value != ORIENTATION_AS_STORED) return ImportRecipe{};
        recipe.orientation = value;
    }
    auto profile = stored->find("icc_profile");
    if (profile == stored->end()) {
        recipe.icc_profile = PROFILE_AS_STORED;
    } else {
        if (!profile->is_string()) return ImportRecipe{};
        const auto& value = profile->get_ref<const std::string&>();
        if (value != PROFILE_APPLIED && value != PROFILE_AS_STORED) return ImportRecipe{};
        recipe.icc_profile = value;
    }
    for (auto it = stored->begin(); it != stored->end(); ++it)
        if (it.key() != "version" && it.key() != "float_transfer" && it.key() != "orientation" &&
            it.key() != "icc_profile")
            recipe.extra[it.key()] = it.value();
    return recipe;
}

}  // namespace tsy::import_recipe
