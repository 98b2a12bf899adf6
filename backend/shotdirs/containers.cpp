/*
 * Builds the ordered table of folders under a clip root, each with its ownership class, and judges
 * a clip-relative path against it. containers() makes a fresh key from the engine and cleanup kind
 * ids and folders, and calls build_table() only when it differs from the cached key. classify()
 * first refuses paths it cannot judge, then picks the deepest row that contains the path. One
 * mutex guards the cached entry; the table is immutable and shared, so a reader keeps its list
 * while another thread replaces the cache.
 */
#include "backend/shotdirs/containers.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "backend/base/core/errors.h"
#include "backend/shotdirs/path_scope.h"
#include "backend/base/core/values.h"
#include "backend/shotdirs/cleanup.h"
#include "backend/shotdirs/engines.h"
#include "backend/shotdirs/tree.h"

namespace tsy::shotdirs {
namespace {

using Key = std::vector<std::pair<std::string, std::string>>;

// Key and rows are swapped in together as one immutable object, so a reader under the lock never
// pairs a new key with an older table.
struct CacheEntry {
    Key key;
    std::shared_ptr<const ContainerList> rows;
};

// At most one table: the one built for the current registry and kind table. Stored
// only once complete; a concurrent rebuild simply replaces it with an equal table.
std::mutex cache_mutex;
std::shared_ptr<const CacheEntry> cache;

// For folders whose children carry no owner in their names: child, tag, engine and partial stay at
// the record's defaults.
Container row(std::string rel, std::string_view cls, std::string note) {
    return Container{.rel = std::move(rel), .cls = std::string(cls), .note = std::move(note)};
}

Container keyed(std::string rel, std::string_view cls, std::string_view child, std::string_view tag,
                std::optional<std::string> engine, std::string note, bool partial = false) {
    return Container{.rel = std::move(rel),
                     .cls = std::string(cls),
                     .child = std::string(child),
                     .tag = std::string(tag),
                     .engine = std::move(engine),
                     .note = std::move(note),
                     .partial = partial};
}

// Row order matters, because classify() keeps the earlier of two rows of equal depth. The engine
// rows follow registry order and the cleanup rows follow CLEANUP_KINDS, so a new engine or kind
// gets its row here without an edit.
ContainerList build_table() {
    ContainerList t;
    t.push_back(row(std::string(SOURCE), SOURCE_CLASS, "the plate; protected below project scope"));
    t.push_back(row(std::string(MATTES), DELIVERY, "versioned delivery; a layer delete never rewrites it"));
    t.push_back(row(std::string(FOREIGN), QUARANTINE, "preserved foreign payload"));
    t.push_back(row(std::string(TRASH), TRASH_CLASS, "deferred-delete holding area"));
    t.push_back(row(std::string(EDGE_EXTEND), OUT_OF_SCOPE,
                    "owner's call 2026-08-20: real layer cost, not cleaned"));
    t.push_back(row(sam3_subsets_subdir(), CLIP_TRANSIENT, "hardlinks to source/frames; holds no layer bytes"));
    t.push_back(row(merge_staging_subdir(), CLIP_TRANSIENT, "a merge's output before it replaces anything live"));
    for (const auto& engine : alpha_engine_ids()) {
        t.push_back(keyed(alpha_subdir(engine), LAYER_KEYED, CHILD_DIR, "layer", engine,
                          fmt::format("{} per-layer alpha", label_for(engine)), engine == "sam"));
    }
    t.push_back(keyed(review_subdir(), LAYER_KEYED, CHILD_DIR, "layer", "review",
                      "the judge's repair, its maps and the review sidecar"));
    t.push_back(keyed(hard_mask_cache_subdir(), LAYER_KEYED, CHILD_DIR, "layer", "hard-mask",
                      "materialised hard masks for auto/merged/inverted layers"));
    // Each kind gets its own row: "void" gives cleanup/Cleanup with the engine name
    // "cleanup.void". The tag is "layer" because the direct children are layer folders; the
    // numbered runs lie one level below those.
    for (const auto& [kind, folder] : CLEANUP_KINDS) {
        t.push_back(keyed(cleanup_subdir(kind), RUN_KEYED, CHILD_DIR, "layer",
                          fmt::format("cleanup.{}", kind),
                          fmt::format("{} versioned runs; outlive the layer they were made from", kind)));
    }
    const std::string sam = sam_subdir();
    // These rows lie below sam_subdir(), so for a path inside one of them the leaf's row outranks
    // a row for sam_subdir() itself.
    auto in_sam = [&](std::string_view leaf) { return sam + "/" + std::string(leaf); };
    t.push_back(keyed(in_sam(RAW), LAYER_KEYED, CHILD_DIR, "obj", std::nullopt,
                      "per-segmenter-object masks; a layer owns its members", true));
    t.push_back(keyed(in_sam(INFLIGHT), LAYER_KEYED, CHILD_RUN, "obj", std::nullopt,
                      "masks a killed track never published"));
    t.push_back(keyed(in_sam(PROMPTS), LAYER_KEYED, CHILD_RUN, "layer", std::nullopt,
                      "prompt reference PNGs"));
    t.push_back(keyed(in_sam(PREVIEW), LAYER_KEYED, CHILD_DIR, "layer", std::nullopt,
                      "preview masks a prompt produced before Track", true));
    t.push_back(keyed(in_sam(THUMBNAILS), LAYER_KEYED, CHILD_FILE, "layer", std::nullopt,
                      "layer card thumbnails", true));
    t.push_back(row(in_sam(AUTO_MASKS), CLIP_TRANSIENT, "auto-mask candidates; no layer owns them yet"));
    return t;
}

// Refuses what a clip-relative path must never be, so that no caller deletes by the
// rule of a folder that the path only seems to lie in.
void check_relative(std::string_view original, std::string_view cleaned) {
    // Throws, so the first failed check decides the message. It quotes the path as the caller
    // passed it, before backslashes were turned.
    auto refuse = [&](std::string_view why) {
        throw ValueError(fmt::format("classify: {} is not a clip-relative path ({})",
                                     values::repr(original), why));
    };
    if (cleaned.find('\0') != std::string_view::npos) refuse("it holds a NUL character");
    const bool letter = !cleaned.empty() && ((cleaned[0] >= 'A' && cleaned[0] <= 'Z') ||
                                             (cleaned[0] >= 'a' && cleaned[0] <= 'z'));
    // No slash is needed after the colon: "C:x" is refused just like "C:/x".
    if (cleaned.size() >= 2 && letter && cleaned[1] == ':') refuse("it names a drive");
    // Has to be tested before classify() strips leading slashes; after that, "//server/source"
    // would read as the ordinary path "server/source".
    if (cleaned.substr(0, 2) == "//") refuse("it names a network location");
    std::size_t start = 0;
    // Compares whole parts only: "a/../b" is cut into "a", ".." and "b" and refused at the second,
    // while "a..b" passes. The last part ends at size(), which sets start to size() + 1 and ends
    // the loop.
    while (start <= cleaned.size()) {
        const auto end = std::min(cleaned.find('/', start), cleaned.size());
        if (cleaned.substr(start, end - start) == "..") refuse("it climbs out with '..'");
        start = end + 1;
    }
}

}  // namespace

namespace detail {

// An unset folder is entered as the id, the name it stands for, so "ma2" gives ("ma2", "ma2").
// Labels are not in the key although the notes quote them: a changed label alone does not cause a
// rebuild.
std::vector<std::pair<std::string, std::string>> container_key() {
    Key key;
    for (const auto& [id, engine_row] : ALPHA_ENGINES()) {
        key.emplace_back(id, engine_row.folder ? *engine_row.folder : id);
    }
    for (const auto& [kind, folder] : CLEANUP_KINDS) key.emplace_back(kind, folder);
    return key;
}

}  // namespace detail

std::shared_ptr<const ContainerList> containers() {
    Key key = detail::container_key();
    {
        std::lock_guard lock(cache_mutex);
        if (cache && cache->key == key) return cache->rows;
    }
    // Built with the mutex released, so other callers do not wait for it. Two threads that miss
    // together each return their own list, so compare lists by content, not by pointer.
    auto rows = std::make_shared<const ContainerList>(build_table());
    auto entry = std::make_shared<const CacheEntry>(CacheEntry{std::move(key), rows});
    std::lock_guard lock(cache_mutex);
    cache = std::move(entry);
    return rows;
}

std::optional<Container> classify(std::string_view rel) {
    std::string cleaned(rel);
    std::replace(cleaned.begin(), cleaned.end(), '\\', '/');
    check_relative(rel, cleaned);
    const auto first = cleaned.find_first_not_of('/');
    // An empty path or a single "/" ends here: the clip root itself belongs to no container.
    if (first == std::string::npos) return std::nullopt;
    const auto last = cleaned.find_last_not_of('/');
    cleaned = cleaned.substr(first, last - first + 1);

    // Holding the shared pointer keeps `best` valid until it is copied out, even if the cache is
    // replaced during the walk.
    const auto table = containers();
    const Container* best = nullptr;
    for (const auto& c : *table) {
        if (!path_scope::is_within(cleaned, c.rel, "/")) continue;
        if (!best || c.depth() > best->depth()) best = &c;
    }
    if (!best) return std::nullopt;
    return *best;
}

}  // namespace tsy::shotdirs
