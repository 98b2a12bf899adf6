#include "cli/alphahost/package_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tsy::alphahost {

namespace fs = std::filesystem;

void open_package_library(const char* env_var, const std::string& file_name, const char* built,
                          const std::string& label, const std::function<bool(void* handle, std::string& why)>& accept) {
    std::vector<fs::path> places;
    if (const char* given = std::getenv(env_var); given && *given) places.emplace_back(given);
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) places.push_back(self.parent_path() / file_name);
    if (built && *built) places.emplace_back(built);
    std::string why = "no place to look";
    for (const fs::path& place : places) {
        if (!fs::exists(place, ec)) {
            why = place.string() + " does not exist";
            continue;
        }
        void* handle = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* error = ::dlerror();
            why = error ? error : place.string();
            continue;
        }
        std::string refused = place.string() + " is not the " + label + " package";
        if (accept(handle, refused)) return;
        why = refused;
    }
    throw std::runtime_error("the " + label + " package could not be loaded: " + why);
}

}  // namespace tsy::alphahost
