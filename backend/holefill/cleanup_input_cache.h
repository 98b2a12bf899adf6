#pragma once
// The input movies of object-removal runs kept per layer, so that a run whose sources and
// settings did not change since an earlier run of the layer takes that run's movie instead
// of encoding it again. An entry is keyed by the settings (the key's JSON text) and by the
// identity of each source file (path, device, inode, size and modification time), so a
// rewritten mask or frame always encodes afresh.
#include <filesystem>
#include <functional>
#include <vector>

#include "backend/base/core/json.h"

namespace tsy::cleanup_input_cache {

// The cache folder inside a layer's object-removal folder.
inline constexpr const char* CACHE_DIR = ".input_cache";

// The name of the cache entry for these sources and this key (a digest and the target's
// suffix). A source that cannot be examined raises its filesystem_error.
std::string entry_name(const std::filesystem::path& target, const std::vector<std::filesystem::path>& sources,
                       const Json& key);

// Puts the movie for `sources` and `key` at `target`: a copy of the cached entry when one
// exists; otherwise `encode` (which must write `target`) runs and its movie is kept as the
// entry. The target and the entry are each written under a temporary name and renamed into
// place, so a failed encode or copy leaves neither half-written. The entry is best effort:
// a failure to keep it is logged and the run keeps its movie. `encode` is called only on a
// miss; its errors reach the caller.
void prepare_cleanup_input(const std::filesystem::path& layer_dir, const std::filesystem::path& target,
                           const std::vector<std::filesystem::path>& sources, const Json& key,
                           const std::function<void()>& encode);

// The entry for `sources` and `key`, looked up ahead of the movie it names: a movie made
// elsewhere (on another thread, under another name) while its sources may still change is
// kept under the identity they had when it began.
struct Entry {
    std::filesystem::path path;
    bool found = false;  // the entry was there when it was looked up
};
// A source that cannot be examined raises its filesystem_error.
Entry look_up(const std::filesystem::path& layer_dir, const std::filesystem::path& target,
              const std::vector<std::filesystem::path>& sources, const Json& key);

// prepare_cleanup_input for an entry looked up before: a copy of it when it was found,
// otherwise `encode` and its movie kept as the entry.
void prepare_cleanup_input(const Entry& entry, const std::filesystem::path& layer_dir,
                           const std::filesystem::path& target, const std::function<void()>& encode);

}  // namespace tsy::cleanup_input_cache
