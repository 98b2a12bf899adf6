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

fs::path find_server_program(const fs::path& root, std::string_view program) {
    const std::string name(program);
    const fs::path installed = root / "cli" / name;
    if (is_file(installed)) return installed;
    std::error_code ec;
    for (fs::path folder = app_paths::module_file().parent_path(); !folder.empty(); folder = folder.parent_path()) {
        if (fs::is_regular_file(folder / app_paths::DEV_ROOT_MARKER, ec)) {
            const fs::path built = folder / "cli" / name / name;
            if (is_file(built)) return built;
            break;
        }
        if (folder == folder.parent_path()) break;
    }
    return installed;
}

}  // namespace tsy::clients
