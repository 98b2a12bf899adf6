#pragma once
// The move of a result folder (or file) into a path, replacing a file that stands there,
// also across volumes.
#include <filesystem>

namespace tsy::holefill {

// Moves `src` to `dst` (the new path itself, never a folder to move into). Both folders
// are reached as held_folder reaches them (below a run's pinned folder one name at a time,
// no link followed) and the rename is made between them under the fence. An entry at `dst`
// is first removed as a file: a file or a link goes, the link's target stays; a folder
// there fails the call with the system's error and nothing moves. A `src` that is a link
// is refused (filesystem_error naming it), never moved. Within a volume the move is a
// rename; where the rename fails, `src` is copied to `dst` (a folder with its whole tree,
// links kept as links) and deleted only after the copy is complete; a copy that fails
// leaves nothing at `dst` and `src` in place. Errors reach the caller as
// std::filesystem::filesystem_error.
void _move_replace(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace tsy::holefill
