#pragma once
// Engine packages are shared libraries that the host opens on first need, so that the
// program starts without their heavy dependencies. One search serves every engine.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tsy::alphahost {

// The places tried for `file_name`, in order: the library the environment variable names
// (`given`, may be empty), then beside the program in `program_folder`, then the install
// tree's lib/ folder when the program lies in an install tree, and the build tree's own copy
// (`built`, may be empty) only when the program lies in that build tree. An installed tree
// stands alone: no path compiled in from the build is ever tried from it, so a deployed tree
// never runs whatever a build folder on the machine holds now.
std::vector<std::filesystem::path> package_places(const std::string& given,
                                                  const std::filesystem::path& program_folder,
                                                  const std::string& file_name, const std::string& built);

// Looks for `file_name` in package_places() of the running program. Each library that exists
// and opens is offered to `accept`, which reads its entry points and answers false with `why`
// set when it is not the package sought. Raises std::runtime_error "the <label> package could
// not be loaded: <why>" when none is taken, naming every place tried and why each failed.
void open_package_library(const char* env_var, const std::string& file_name, const char* built,
                          const std::string& label, const std::function<bool(void* handle, std::string& why)>& accept);

}  // namespace tsy::alphahost
