#pragma once
// Where this process and its children keep scratch files.
#include <filesystem>
#include <optional>
#include <system_error>

#include "launcher/tsy_paths/tsy_paths.h"

namespace tsy::tsy_paths {

// The folder for scratch files of this process and its children: TMPDIR when it is set
// and not blank, else "/tmp". A TMPDIR that cannot serve (missing, a file, a relative
// name that would depend on the working folder) is refused, never replaced by another
// folder: the filesystem_error's text names the folder and the variable, so a farm node
// whose per-job scratch is gone says so instead of failing every job unnamed.
std::filesystem::path scratch_dir(const Environ* environ = nullptr);
// The same without throwing, for sweeps that have nothing to do without the folder: none,
// with `ec` set, when it cannot serve.
std::optional<std::filesystem::path> scratch_dir(std::error_code& ec, const Environ* environ = nullptr);

}  // namespace tsy::tsy_paths
