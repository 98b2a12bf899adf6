// The listing side of the layer output inventory: the source tables, the rows, the labels.
#include <filesystem>

#include "backend/base/clip/dir_scan.h"
#include "backend/base/core/errors.h"
#include "backend/base/mattes/matte_review_paths.h"
#include "backend/base/core/fs_util.h"
#include "backend/base/mattes/layer_artifacts.h"
#include "backend/base/mattes/matte_roles.h"
#include "backend/base/clip/names.h"
#include "backend/base/mattes/soft_matte.h"
#include "backend/passwrite/passwrite.h"
#include "backend/shotdirs/shotdirs.h"

namespace fs = std::filesystem;

namespace tsy::passwrite {

namespace {

// The review row's `source` value and its key in SOURCE_LABELS; the operator sees the label looked
// up from it.
constexpr std::string_view kFixSource = "Fix";

using fs_util::is_dir;

// A source without an entry is its own label. Engine rows rely on this, since their source already
// is the text from shotdirs::label_for.
std::string label_of_source(const std::string& source) {
    for (const auto& [key, label] : detail::SOURCE_LABELS()) {
        if (key == source) return label;
    }
    return source;
}

}  // namespace

namespace detail {

// The table is filled once, on the first call, and later calls return the same object. References
// to it stay valid, and the set of engines is fixed from then on.
const std::vector<OutputSource>& OUTPUT_SOURCES() {
    static const std::vector<OutputSource> table = [] {
        std::vector<OutputSource> t;
        for (const auto& engine : shotdirs::runnable_engine_ids()) {
            t.push_back(OutputSource{.engine = engine,
                                     .source = shotdirs::label_for(engine),
                                     .dir_name = shotdirs::alpha_subdir(engine)});
        }
        return t;
    }();
    return table;
}

// Needs an entry only where the shown text differs from the source key.
const std::vector<std::pair<std::string, std::string>>& SOURCE_LABELS() {
    static const std::vector<std::pair<std::string, std::string>> table = {
        {std::string(kFixSource), std::string(shotdirs::REVIEW_FIX_LABEL)}};
    return table;
}

// Built from OUTPUT_SOURCES, so an engine folder that can be listed is also one a removal accepts,
// with no second list to keep in step.
const std::set<std::string>& DELETABLE_OUTPUT_DIRS() {
    static const std::set<std::string> dirs = [] {
        std::set<std::string> s;
        for (const auto& entry : OUTPUT_SOURCES()) s.insert(entry.dir_name);
        return s;
    }();
    return dirs;
}

}  // namespace detail

Json OutputRow::to_dict() const {
    Json d = Json::object();
    d["source"] = source;
    d["label"] = label;
    d["dir_name"] = dir_name;
    d["frame_count"] = frame_count;
    d["path"] = path;
    return d;
}

// Counts only files with an alpha frame extension, so a folder holding nothing but other files
// gives 0 and gets no row.
std::int64_t _count_frames(const fs::path& folder) {
    return dir_scan::count_frames(folder, dir_scan::ALPHA_FRAME_EXTS);
}

// Reads back the number that names::name("layer", id) puts into the folder names scan_passwrite
// looks for.
std::optional<std::int64_t> _layer_of(std::string_view name) { return names::parse_tag(name, "layer"); }

// Looks for one folder per engine, the engine's dir_name followed by the layer's folder name, and
// adds a row only after the folder passes each test below. The review row comes last, whatever the
// engines gave.
std::vector<OutputRow> scan_passwrite(const fs::path& clip_root, std::int64_t object_id, const ScanOptions& options) {
    const std::string layer_name = names::name("layer", object_id);
    std::vector<OutputRow> rows;
    for (const auto& entry : detail::OUTPUT_SOURCES()) {
        const fs::path folder = clip_root / entry.dir_name / layer_name;
        if (!is_dir(folder)) continue;
        // Layer numbers alone do not prove ownership, so the folder's identity is compared as
        // well. Without options.layer this test is skipped and a folder is listed on its number
        // alone.
        if (options.layer && !layer_artifacts::artifact_identity_matches(folder, {options.layer->object_id, options.layer->artifact_uid}, entry.engine))
            continue;
        const std::int64_t count = _count_frames(folder);
        if (count <= 0) continue;
        rows.push_back(OutputRow{.source = entry.source,
                                 .label = label_of_source(entry.source),
                                 .dir_name = entry.dir_name,
                                 .frame_count = count,
                                 .path = folder.string()});
    }
    if (auto fix = _review_fix_output(clip_root, object_id, options.layer)) rows.push_back(std::move(*fix));
    return rows;
}

std::optional<OutputRow> _review_fix_output(const fs::path& root, std::int64_t object_id,
                                            const deletion::LayerFootprint* layer) {
    // Read under the review lock, the review is one its publish finished: a publish holds the
    // lock for its whole life, so a stage folder seen now was left by one that is gone and
    // hides nothing. Without the lock (a service folder that leads out of the clip), a stage
    // may be a publish still writing, and the review is not shown.
    std::optional<matte_review::paths::ReviewLock> lock;
    // The lock is declared outside the try block so that it is held until the function returns,
    // covering the lookup, the readiness test and the count. Built inside the block, it would be
    // released before the review is read.
    try {
        // Only a ValueError means carrying on without the lock; other exceptions reach the caller.
        lock.emplace(root, object_id);
    } catch (const ValueError&) {
    }
    auto source = soft_matte::source_of(root, object_id, detail::artifact_uid_of(layer));
    if (!source) return std::nullopt;
    // The readiness test matters only without the lock; with it held, the source is accepted as
    // found.
    if (!lock && !soft_matte::preview_ready(*source)) return std::nullopt;
    const std::int64_t count = soft_matte::frame_count(*source);
    if (count <= 0) return std::nullopt;
    // `dir_name` holds the fixed review name because delete_layer_output routes by it, while
    // `path` holds the real review folder.
    return OutputRow{.source = std::string(kFixSource),
                     .label = label_of_source(std::string(kFixSource)),
                     .dir_name = std::string(REVIEW_FIX_SOURCE),
                     .frame_count = count,
                     .path = source->review_dir.string()};
}

// The first match wins, so a folder with a matte role shows the role's label even if an engine
// uses the same folder. The review and engine names are compared whole: an engine's dir_name
// matches, but the same path with a layer folder appended does not. An unknown name comes back
// unchanged, so the result is empty only for an empty name or label.
std::string output_label_for_dir(std::string_view dir_name) {
    if (auto role = matte_roles::role_of_output(dir_name)) return matte_roles::label(*role);
    if (dir_name == REVIEW_FIX_SOURCE) return label_of_source(std::string(kFixSource));
    for (const auto& entry : detail::OUTPUT_SOURCES()) {
        if (entry.dir_name == dir_name) return label_of_source(entry.source);
    }
    return std::string(dir_name);
}

}  // namespace tsy::passwrite
