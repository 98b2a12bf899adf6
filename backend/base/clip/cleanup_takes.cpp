/*
 * Reads a run's JSON record, giving none instead of failing when it is unreadable, and builds the
 * entry naming a run's source layer; the two functions share no state.
 */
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

Json made_from_record(const std::function<std::optional<std::string>(std::int64_t)>& uid_of,
                      const std::vector<std::int64_t>& layer_ids) {
    Json out = Json::object();
    std::optional<std::string> uid;
    // Both tests must come before the call: front() on an empty vector is undefined, and calling
    // an empty std::function throws. With ids {7, 9} only 7 is looked up.
    if (!layer_ids.empty() && uid_of) uid = uid_of(layer_ids.front());
    out["layer_uid"] = uid.value_or("");
    return out;
}

}  // namespace tsy::cleanup_takes
