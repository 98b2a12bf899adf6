// The segmentation working-area wipe: best effort, no plan, no job gate; it deletes through
// the Windows-safe deletes and uses the deletion module only for its link tests.
#include <algorithm>
#include <filesystem>

#include "backend/base/core/logging.h"
#include "backend/base/clip/names.h"
#include "backend/base/core/values.h"
#include "backend/base/clip/win_safe_files.h"
#include "backend/passwrite/passwrite.h"
#include "backend/shotdirs/shotdirs.h"
#include "backend/shotmemo/masks.h"

namespace fs = std::filesystem;

namespace tsy::passwrite {

// Returns how many things were removed: one for each folder whatever it holds, one for each loose
// mask and one for the manifest. The link check comes first, then the known containers, the
// remaining entries and the manifest. A folder or mask that cannot be removed is logged and left
// out of the count, and the pass goes on.
std::int64_t wipe_sam_working_area(const fs::path& clip_root) {
    auto log = logging::get_logger("backend.passwrite");
    const fs::path sam = shotdirs::Shotdirs(clip_root).sam_dir();
    const fs::path trash = clip_root / std::string(shotdirs::TRASH);
    std::int64_t count = 0;

    // Deleting through a link would reach folders outside the clip, so this precedes every
    // removal. The first test looks at the folder itself, the second at the path leading to it
    // from the clip.
    if (deletion::is_reparse_point(sam) || deletion::_crosses_link(clip_root, sam)) {
        log.warning("SAM working-area cleanup skipped: %s is a link or sits behind one", sam.string());
        return 0;
    }

    auto _rm_tree = [&](const fs::path& path) {
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link still counts as present. A
        // missing folder is passed over silently, and so is one that vanishes before the delete,
        // which reports REASON_NOT_FOUND.
        if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return;
        const auto outcome = win_safe_files::safe_delete_tree(path, {.trash_root = trash.string()});
        if (outcome.deleted) {
            ++count;
        } else if (outcome.reason != win_safe_files::REASON_NOT_FOUND) {
            log.warning("SAM working-area cleanup failed for %s: %s", path.string(), outcome.reason);
        }
    };

    const std::string sam_rel = shotdirs::sam_subdir();
    for (const auto& row : *shotdirs::containers()) {
        // Keeps only direct children of the segmentation folder. With "alpha/Hard",
        // "alpha/Hard/_raw" passes, "alpha/Hard/a/b" fails the next test, and the added slash
        // keeps out a sibling such as "alpha/Hard2".
        if (row.rel == sam_rel || !row.rel.starts_with(sam_rel + "/")) continue;
        if (row.rel.substr(sam_rel.size() + 1).find('/') != std::string::npos) continue;
        _rm_tree(clip_root / fs::path(row.rel));
    }

    // The listing is finished before anything in it is deleted, because an iterator may or may not
    // show entries removed during the walk. If listing fails partway the partial list is dropped,
    // and the manifest step still runs.
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    if (fs::is_directory(sam, ec)) {
        for (fs::directory_iterator it(sam, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
        if (ec) entries.clear();
    }
    for (const auto& entry : entries) {
        const std::string entry_name = entry.path().filename().string();
        std::error_code type_ec;
        const bool folder = entry.is_directory(type_ec);
        // Only the program's own layer folders: a name that merely holds "layer_<n>" (a
        // backup, an approved copy, the user's notes) is the user's.
        const std::optional<std::int64_t> layer = _layer_of(entry_name);
        // The name is rebuilt from its number and must match exactly: number 1 gives "layer_1", so
        // a folder called "layer_01" stays.
        if (folder && layer && names::name("layer", *layer) == entry_name) {
            _rm_tree(entry.path());
            continue;
        }
        // A mask still being written is judged by its final name: "obj_4.0007.png.tmp" is tested
        // as "obj_4.0007.png".
        std::string candidate = entry_name;
        if (candidate.ends_with(detail::TMP_SUFFIX)) candidate.resize(candidate.size() - detail::TMP_SUFFIX.size());
        const auto obj = names::parse_tag(candidate, "obj");
        const auto frame = names::parse_trailing(candidate);
        const bool file = entry.is_regular_file(type_ec);
        // The same round trip as for layers, here with a padded frame and a png extension:
        // "obj_3.0012.png" matches, while "obj_5.12.png" and "obj_6.0001.jpg" do not.
        if (file && obj && frame && candidate == names::name("obj", *obj, {.frame = *frame, .ext = "png"})) {
            if (win_safe_files::safe_delete(entry.path()).deleted) {
                ++count;
            } else {
                log.warning("SAM working-area cleanup failed for %s", entry.path().string());
            }
        }
    }

    try {
        const fs::path manifest = clip_root / std::string(shotmemo::MASK_TRACK_MANIFEST);
        if (fs::is_regular_file(manifest)) {
            const Json doc = shotmemo::read_mask_manifest(clip_root.string());
            std::string source;
            if (auto it = doc.find("source"); it != doc.end() && values::truthy(*it)) source = values::str(*it);
            // The lambda takes unsigned char because std::tolower is undefined for negative
            // values, which a plain char may hold for non-ASCII bytes.
            std::transform(source.begin(), source.end(), source.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // The source is tested first, so a manifest from an untracked source never reaches the
            // delete.
            if (shotmemo::TRACKED_MASK_MANIFEST_SOURCES().count(source) && win_safe_files::safe_delete(manifest).deleted)
                ++count;
        }
    } catch (const fs::filesystem_error& e) {
        log.warning("Could not inspect/remove SAM mask manifest: %s", e.what());
    } catch (const ValueError& e) {
        log.warning("Could not inspect/remove SAM mask manifest: %s", e.what());
    }
    return count;
}

}  // namespace tsy::passwrite
