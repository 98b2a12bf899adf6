#pragma once
// What stands at a path, for the presence and content checks of this library. A path
// that is missing, or below something that is not a folder, is simply absent; any other
// refusal of the system (no permission to look) is an error for the caller.
#include <filesystem>

namespace tsy::weightdirs::detail {

enum class Entry { none, file, dir, other };

// Follows links; a dangling link is absent. Throws std::filesystem::filesystem_error
// naming the path for errors other than absence.
Entry entry_at(const std::filesystem::path& p);

}  // namespace tsy::weightdirs::detail
