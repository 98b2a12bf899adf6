/*
 * Tells trash names by a prefix or one exact name.
 */
#include "backend/base/win_safe_files.h"

namespace tsy::win_safe_files {

bool is_trash_name(std::string_view name) {
    return name.starts_with(TRASH_PREFIX) || name == PROJECTS_TRASH_NAME;
}

}  // namespace tsy::win_safe_files
