#include "backend/clients/server_program.h"

#include <string>
#include <system_error>

#include "backend/base/core/app_paths.h"

namespace tsy::clients {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

fs::path find_server_program(const fs::path& given_root, std::string_view program) {
    const std::string name(program);
    const fs::path root = given_root.empty() ? app_paths::install_root() : given_root;
    const fs::path installed = root / "cli" / name;
    if (is_file(installed)) return installed;
    // A build folder lays each program out in its own folder.
    if (const fs::path built = installed / name; is_file(built)) return built;
    // A development run's root is the checkout; the programs lie in the build folder of
    // the running program.
    const fs::path self = app_paths::executable_path();
    if (auto build = app_paths::dev_build_folder(self.parent_path()); build) {
        if (const fs::path built = *build / "cli" / name / name; is_file(built)) return built;
    }
    return installed;
}

}  // namespace tsy::clients
