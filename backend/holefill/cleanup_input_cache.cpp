#include "backend/holefill/cleanup_input_cache.h"

#include <unistd.h>

#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "backend/base/core/errors.h"
#include "backend/base/core/file_identity.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/text_digest.h"

namespace tsy::cleanup_input_cache {

namespace fs = std::filesystem;

namespace {

const logging::Logger& log() {
    static const logging::Logger logger = logging::get_logger("backend.cleanup_input_cache");
    return logger;
}

std::atomic<unsigned long> counter{0};

fs::path staging_for(const fs::path& target) {
    return target.parent_path() /
           fmt::format(".{}.{}-{}.tmp", target.filename().string(), ::getpid(), counter++);
}

// Copies `from` to `to` through a temporary name in `to`'s folder.
void place_copy(const fs::path& from, const fs::path& to) {
    const fs::path staging = staging_for(to);
    try {
        fs::copy_file(from, staging, fs::copy_options::overwrite_existing);
        fs::rename(staging, to);
    } catch (...) {
        std::error_code ec;
        fs::remove(staging, ec);
        throw;
    }
}

}  // namespace

std::string entry_name(const fs::path& target, const std::vector<fs::path>& sources, const Json& key) {
    std::string text = json::dumps(key);
    for (const auto& s : sources) text += "\n" + s.string() + "\t" + file_identity::file_key(s).text();
    return text_digest::hex32(text) + target.extension().string();
}

Entry look_up(const fs::path& layer_dir, const fs::path& target, const std::vector<fs::path>& sources,
              const Json& key) {
    Entry e{layer_dir / CACHE_DIR / entry_name(target, sources, key)};
    std::error_code ec;
    e.found = fs::is_regular_file(e.path, ec);
    return e;
}

void prepare_cleanup_input(const Entry& entry, const fs::path& layer_dir, const fs::path& target,
                           const std::function<void()>& encode) {
    std::error_code ec;
    if (entry.found) {
        (void)held_folder::HeldFolder::make(target.parent_path());
        place_copy(entry.path, target);
        log().info("reused the cached %s for %s", target.filename().string(), layer_dir.string());
        return;
    }
    encode();
    if (!fs::is_regular_file(target, ec)) throw Error("the encoder left no movie at " + target.string());
    const fs::path cache = entry.path.parent_path();
    try {
        fs::create_directories(cache);
        place_copy(target, entry.path);
    } catch (const std::exception& e) {
        log().warning("could not keep %s in the input cache %s: %s", target.filename().string(), cache.string(),
                      e.what());
    }
}

void prepare_cleanup_input(const fs::path& layer_dir, const fs::path& target, const std::vector<fs::path>& sources,
                           const Json& key, const std::function<void()>& encode) {
    prepare_cleanup_input(look_up(layer_dir, target, sources, key), layer_dir, target, encode);
}

}  // namespace tsy::cleanup_input_cache
