#pragma once
// The folders a model server may write, as a request hands them over: each folder's path
// with the identity (device and inode) of the folder the job checked and holds there. The
// job adds them to a request's parameters; the server holds each folder that still has its
// identity, and writes by path below it reach that folder (held_folder::Pin) for as long as
// the request runs. A folder whose path leads elsewhere by then is refused, naming it,
// before anything is written.
#include <filesystem>
#include <vector>

#include "backend/base/core/held_folder.h"
#include "backend/base/core/json.h"

namespace tsy::write_folders {

// The request parameter: [{"path": ..., "dev": ..., "ino": ...}, ...].
inline constexpr const char* KEY = "write_folders";

// Adds KEY to `params` (after its other keys) with each folder of `folders` that exists, its
// identity taken as held_folder::identity_of takes it (the pinned folder when a pin
// covers it). A folder that does not exist yet is left out: the server makes it.
void add(Json& params, const std::vector<std::filesystem::path>& folders);

// The server's side: every folder KEY of `params` names, held when it still has its
// identity and pinned while the returned pins live (under its path and, when that differs,
// the path its links lead to now). ValueError naming KEY for an entry that is no folder
// record; filesystem_error naming the folder for one moved aside or replaced.
std::vector<held_folder::Pin> pin(const Json& params);

}  // namespace tsy::write_folders
