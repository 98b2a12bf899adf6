#include "backend/base/clip/import_recipe.h"

namespace tsy::import_recipe {

Json ImportRecipe::to_json() const {
    Json out = Json::object();
    out["version"] = RECIPE_VERSION;
    out["float_transfer"] = float_transfer;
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
    for (auto it = stored->begin(); it != stored->end(); ++it)
        if (it.key() != "version" && it.key() != "float_transfer") recipe.extra[it.key()] = it.value();
    return recipe;
}

}  // namespace tsy::import_recipe
