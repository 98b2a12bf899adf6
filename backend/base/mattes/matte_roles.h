#pragma once
// The two matte roles that a layer's results play: the hard (two-level) mask of the
// segmentation track and the soft matte of the matting engine. Each role has a display
// label and a folder under the clip's "alpha" folder.
#include <optional>
#include <string>
#include <string_view>

namespace tsy::matte_roles {

enum class Role { HARD, SOFT };

inline constexpr Role HARD = Role::HARD;
inline constexpr Role SOFT = Role::SOFT;

// Display label: "Hard", "Soft".
std::string label(Role role);
// Folder name under "alpha": "Hard", "Soft".
std::string folder(Role role);

// The role whose folder a result folder is: the folder's last component (after "/" or
// "\\", trailing separators ignored) compared exactly with folder() of each role, so
// "alpha/Soft" and "Soft" give SOFT; none for any other folder.
std::optional<Role> role_of_output(std::string_view dir_name);

}  // namespace tsy::matte_roles
