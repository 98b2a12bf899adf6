/*
 * Builds an ordered list of candidate paths for a shared library, then opens them one by one until
 * the caller's callback takes one. The list depends on where the running program lies, read from
 * /proc/self/exe. Failures are gathered along the way and thrown as one message only when the list
 * runs out.
 */
#include "cli/alphahost/package_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "backend/base/core/app_paths.h"

namespace tsy::alphahost {

namespace fs = std::filesystem;

namespace {

// Both paths are resolved first, so links and dots cannot mislead the comparison. For folder /b/x,
// /b/x/p.so leaves "p.so" and passes, while /b/y/p.so leaves "../y/p.so" and fails. A path that
// cannot be resolved counts as outside.
bool lies_in(const fs::path& file, const fs::path& folder) {
    std::error_code ec;
    const fs::path where = fs::weakly_canonical(file, ec);
    if (ec) return false;
    const fs::path top = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    const fs::path rest = where.lexically_relative(top);
    return !rest.empty() && *rest.begin() != "..";
}

}  // namespace

std::vector<fs::path> package_places(const std::string& given, const fs::path& program_folder,
                                     const std::string& file_name, const std::string& built) {
    std::vector<fs::path> places;
    if (!given.empty()) places.emplace_back(given);
    if (program_folder.empty()) return places;
    places.push_back(program_folder / file_name);
    std::error_code ec;
    for (const fs::path& dir : {program_folder, program_folder.parent_path()}) {
        if (!dir.empty() && fs::is_regular_file(dir / app_paths::INSTALL_MARKER, ec)) {
            // An install tree: its own lib/ folder, and nothing outside the tree.
            const fs::path in_lib = dir / "lib" / file_name;
            // With the program in /t/lib and the marker in /t, this is the path already listed
            // beside the program.
            if (in_lib != places.back()) places.push_back(in_lib);
            return places;
        }
    }
    if (!built.empty()) {
        const auto build_folder = app_paths::dev_build_folder(program_folder);
        if (build_folder && lies_in(built, *build_folder)) places.emplace_back(built);
    }
    return places;
}

void open_package_library(const char* env_var, const std::string& file_name, const char* built,
                          const std::string& label, const std::function<bool(void* handle, std::string& why)>& accept) {
    const char* given = std::getenv(env_var);
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    const std::vector<fs::path> places =
        package_places(given ? given : "", ec ? fs::path() : self.parent_path(), file_name, built ? built : "");
    std::string why;
    for (const fs::path& place : places) {
        std::string failed;
        if (!fs::exists(place, ec)) {
            failed = place.string() + " does not exist";
        } else if (void* handle = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL); !handle) {
            // Read once into a variable, since dlerror() clears the message it returns.
            const char* error = ::dlerror();
            failed = error ? error : place.string() + " could not be opened";
        } else {
            // Set before the call, so a refusal that gives no reason still has one.
            failed = place.string() + " is not the " + label + " package";
            // The handle stays open, keeping the entry points found in it valid.
            if (accept(handle, failed)) return;
        }
        why += (why.empty() ? "" : "; ") + failed;
    }
    if (why.empty()) why = "no place to look";
    throw std::runtime_error("the " + label + " package could not be loaded: " + why);
}

}  // namespace tsy::alphahost
