/*
 * Maps each role to its fixed text, and a folder path back to the role by comparing its last
 * component with that text.
 */
#include "backend/base/mattes/matte_roles.h"

namespace tsy::matte_roles {

std::string label(Role role) { return role == Role::HARD ? "Hard" : "Soft"; }

std::string folder(Role role) { return role == Role::HARD ? "Hard" : "Soft"; }

std::optional<Role> role_of_output(std::string_view dir_name) {
    // Without this, "alpha/Soft/" would leave an empty last component and match no role.
    while (!dir_name.empty() && (dir_name.back() == '/' || dir_name.back() == '\\')) {
        dir_name.remove_suffix(1);
    }
    const auto cut = dir_name.find_last_of("/\\");
    const std::string_view leaf = cut == std::string_view::npos ? dir_name : dir_name.substr(cut + 1);
    for (Role role : {Role::HARD, Role::SOFT}) {
        if (leaf == folder(role)) return role;
    }
    return std::nullopt;
}

}  // namespace tsy::matte_roles
