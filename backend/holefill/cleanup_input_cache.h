#pragma once
// The input movies of object-removal runs kept per layer, so that a run whose sources and
// settings did not change since an earlier run of the layer takes that run's movie instead
// of encoding it again. An entry is keyed by the settings (the key's JSON text) and by what
// the user can see change in each source file (its path, size and modification time), so a
// rewritten mask or frame always encodes afresh, while a hard link made to a frame (a
// track's view of the masters) leaves the key as it was.
//
// An entry's bytes are kept once: the run's movie and the entry are hard links of one file
// where the file system allows it (a copy otherwise). Beside each entry a record
// ("<entry>.size") holds the size the entry had when it was kept whole; an entry without
// it, or of another size, is dropped and never reused. A layer's cache holds at most
// MAX_ENTRIES entries, the ones used last (the plate and the mask of the last two distinct
// runs); the others are removed when a new entry is kept.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "backend/base/core/json.h"

namespace tsy::cleanup_input_cache {

// The cache folder inside a layer's object-removal folder.
inline constexpr const char* CACHE_DIR = ".input_cache";
// The record of an entry's size, after the entry's name.
inline constexpr std::string_view RECORD_SUFFIX = ".size";
// The most entries a layer's cache keeps.
inline constexpr std::size_t MAX_ENTRIES = 4;

// The name of the cache entry for these sources and this key (a digest and the target's
// suffix). A source that cannot be examined raises its filesystem_error.
std::string entry_name(const std::filesystem::path& target, const std::vector<std::filesystem::path>& sources,
                       const Json& key);

// Puts the movie for `sources` and `key` at `target`: the cached entry (linked, or copied)
// when a whole one exists; otherwise `encode` (which must write `target`) runs and its movie
// is kept as the entry. The target and the entry are each put under a temporary name and
// renamed into place, so a failed encode or copy leaves neither half-written. The entry is best effort:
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
    bool found = false;  // a whole entry was there when it was looked up (a broken one is dropped)
};
// A source that cannot be examined raises its filesystem_error.
Entry look_up(const std::filesystem::path& layer_dir, const std::filesystem::path& target,
              const std::vector<std::filesystem::path>& sources, const Json& key);

// prepare_cleanup_input for an entry looked up before: the entry when it was found (and is
// still there), otherwise `encode` and its movie kept as the entry.
void prepare_cleanup_input(const Entry& entry, const std::filesystem::path& layer_dir,
                           const std::filesystem::path& target, const std::function<void()>& encode);

}  // namespace tsy::cleanup_input_cache
