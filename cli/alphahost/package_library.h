#pragma once
// Engine packages are shared libraries that the host opens on first need, so that the
// program starts without their heavy dependencies. One search serves every engine.
#include <filesystem>
#include <functional>
#include <string>

namespace tsy::alphahost {

// Looks for `file_name` in the folder `env_var` names (a full path to the library),
// beside the running program, then at `built` (the build tree's copy; may be empty).
// Each library that exists and opens is offered to `accept`, which reads its entry points
// and answers false with `why` set when it is not the package sought. Raises
// std::runtime_error "the <label> package could not be loaded: <why>" when none is taken.
void open_package_library(const char* env_var, const std::string& file_name, const char* built,
                          const std::string& label, const std::function<bool(void* handle, std::string& why)>& accept);

}  // namespace tsy::alphahost
