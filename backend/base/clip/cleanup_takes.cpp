#include "backend/base/clip/cleanup_takes.h"

#include "backend/base/core/errors.h"
#include "backend/base/core/json_state.h"
#include "backend/base/core/logging.h"

namespace fs = std::filesystem;

namespace tsy::cleanup_takes {

std::optional<Json> _read_manifest(const fs::path& run_dir, const ReadManifestOptions& options) {
    const fs::path path = run_dir / options.name;
    std::optional<Json> doc;
    try {
        doc = json_state::read(path);
    } catch (const UnreadableJSON& e) {
        logging::get_logger("backend.cleanup_takes").warning("Failed to read run record %s: %s", path.string(), e.what());
        return std::nullopt;
    }
    if (!doc || !doc->is_object()) return std::nullopt;
    return doc;
}

}  // namespace tsy::cleanup_takes
