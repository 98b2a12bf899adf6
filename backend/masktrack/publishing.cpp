// Streamed masks into the raw member store and their layer composites, with their support
// sidecars; the replay of composites whose publish failed; the sweep of stale flat masks.
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

#include "backend/base/clip/clip_guard.h"
#include "backend/base/clip/deletion.h"
#include "backend/base/clip/frame_naming.h"
#include "backend/base/clip/names.h"
#include "backend/base/clip/support_io.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/file_identity.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/publish_fence.h"
#include "backend/base/mattes/mask_publish.h"
#include "backend/masktrack/masktrack.h"

namespace tsy::masktrack {

using detail::log;

namespace {

// A name taken from a server message may only name a file directly in its folder.
bool bare_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// A rename between the two folders as they are held (the pinned ones under a pin), so
// that a folder moved aside and its name linked elsewhere meanwhile still takes the file.
void rename_held(const fs::path& a, const fs::path& b) {
    const held_folder::HeldFolder from = held_folder::HeldFolder::open(a.parent_path());
    const held_folder::HeldFolder to = held_folder::HeldFolder::open(b.parent_path());
    if (::renameat(from.fd(), a.filename().c_str(), to.fd(), b.filename().c_str()) != 0)
        throw fs::filesystem_error("cannot rename", a, b, std::error_code(errno, std::generic_category()));
}

detail::ReplaceOps default_ops() {
    return detail::ReplaceOps{.rename = rename_held,
                              .copy = [](const fs::path& a, const fs::path& b) { atomic_io::copy_file(a, b, /*keep_times=*/true); }};
}

std::mutex ops_mutex;
detail::ReplaceOps& ops_slot() {
    static detail::ReplaceOps ops = default_ops();
    return ops;
}
detail::ReplaceOps current_ops() {
    std::lock_guard<std::mutex> lock(ops_mutex);
    return ops_slot();
}

}  // namespace

namespace detail {

ScopedReplaceOps::ScopedReplaceOps(ReplaceOps ops) {
    std::lock_guard<std::mutex> lock(ops_mutex);
    previous_ = ops_slot();
    const ReplaceOps defaults = default_ops();
    if (!ops.rename) ops.rename = defaults.rename;
    if (!ops.copy) ops.copy = defaults.copy;
    ops_slot() = std::move(ops);
}

ScopedReplaceOps::~ScopedReplaceOps() {
    std::lock_guard<std::mutex> lock(ops_mutex);
    ops_slot() = std::move(previous_);
}

void copy_into_place(const fs::path& src, const fs::path& dst) { atomic_io::copy_file(src, dst, /*keep_times=*/true); }

}  // namespace detail

// --- Moving a file onto its name --------------------------------------------------------------

// The file put in place joins the batch its folder's next flush covers (mask_publish's
// flush_masks before a record or the track's end says it is made).
void _replace_or_copy(const fs::path& src, const fs::path& dst) {
    publish_fence::check(dst);
    const detail::ReplaceOps ops = current_ops();
    try {
        ops.rename(src, dst);
        durable::note_written(dst);
        return;
    } catch (const fs::filesystem_error&) {
        // Another volume, or a target held open: copy beside the target, then rename.
    }
    fs::path tmp = dst;
    tmp += ".tmp";
    try {
        ops.copy(src, tmp);
        ops.rename(tmp, dst);
    } catch (const fs::filesystem_error&) {
        held_folder::remove_file(tmp);
        throw;
    }
    durable::note_written(dst);
    held_folder::remove_file(src);
}

// --- Support sidecars -------------------------------------------------------------------------

void _promote_or_evict_support(const fs::path& masks_base_dir, const fs::path& flat_dir, std::int64_t obj_id,
                               std::int64_t frame_idx, std::int64_t layer_id, const SupportPromotionOptions& options) {
    const fs::path support_dir = support_io::support_dir_for_layer(masks_base_dir, layer_id);
    try {
        const std::int64_t disk = frame_naming::to_disk_number(frame_idx, options.start_frame);
        const fs::path logits = support_io::logits_dir(support_dir);
        const fs::path dest = logits / support_io::obj_frame_name(obj_id, disk);
        std::string transport_name = support_io::obj_frame_name(obj_id, frame_idx);
        bool refused = false;
        if (options.support_name && !options.support_name->empty()) {
            transport_name = *options.support_name;
            refused = !bare_file_name(transport_name);
        }
        // Whatever happens below, no sidecar of an earlier publish of this object and frame
        // may stand beside the new mask.
        // Removed in the layer folder as the job holds it: a folder swapped for a link to
        // another shot's never loses that shot's sidecars.
        std::error_code ec = held_folder::remove_file_at(dest);
        if (ec) throw fs::filesystem_error("cannot remove the earlier sidecar", dest, ec);
        if (refused) {
            // A name that leaves the transport folder would read, move or delete a file
            // elsewhere: the sidecar counts as missing.
            log().warning("support sidecar name %s refused for obj %s frame %s: not a bare file name",
                          transport_name, std::to_string(obj_id), std::to_string(frame_idx));
            return;
        }
        const fs::path source = flat_dir / support_io::TRANSPORT_SUBDIR / transport_name;
        if (!fs::is_regular_file(source, ec)) return;
        const std::optional<Json> record = support_io::read_obj_frame(source);
        bool accepted = record.has_value() && record->at("obj_id") == Json(obj_id) &&
                        record->at("frame") == Json(frame_idx);
        if (accepted && options.expected_digest) accepted = record->at("digest") == Json(*options.expected_digest);
        if (accepted && options.verify_pixels)
            accepted = record->at("digest") == Json(support_io::mask_digest(*options.verify_pixels));
        if (accepted) {
            // The support folder and its logits are the layer folder's own sidecars: a link
            // planted under either name is refused, never written through.
            clip_guard::make_folder(support_dir.parent_path(), logits, "support store");
            _replace_or_copy(source, dest);
            return;
        }
        ec = held_folder::remove_file_at(source);
        if (ec) throw fs::filesystem_error("cannot remove the refused sidecar", source, ec);
    } catch (const std::exception& e) {
        support_io::mark_dirty(support_dir);
        log().warning("support sidecar promotion failed for obj %s frame %s (layer marked dirty): %s",
                      std::to_string(obj_id), std::to_string(frame_idx), e.what());
    }
}

void SegmentationMixin::_drop_support_sidecars(const fs::path& flat_dir) {
    const fs::path transport = flat_dir / support_io::TRANSPORT_SUBDIR;
    std::error_code ec;
    if (!fs::is_directory(transport, ec)) return;
    deletion::_remove_tree(transport, [](const fs::path& path, const std::string& reason) {
        log().warning("Stale support sidecar left in place: %s (%s)", path.string(), reason);
    });
}

// --- Streamed mask promotion ------------------------------------------------------------------

bool SegmentationMixin::_publish_layer_frame(const fs::path& masks_base_dir, std::int64_t layer_id,
                                             const std::vector<std::int64_t>& member_obj_ids, std::int64_t frame_idx,
                                             std::int64_t start_frame) {
    return mask_publish::publish_layer_mask_frame(masks_base_dir, layer_id, member_obj_ids, frame_idx, start_frame);
}

bool SegmentationMixin::_promote_streamed_mask(const fs::path& masks_base_dir, const fs::path& flat_dir,
                                               std::int64_t obj_id, std::int64_t frame_idx,
                                               const PromoteStreamedMaskOptions& options) {
    const fs::path flat = flat_dir / names::name("obj", obj_id, {.frame = frame_idx, .ext = "png"});
    std::error_code ec;
    if (!fs::is_regular_file(flat, ec)) return false;
    const fs::path raw = mask_publish::raw_member_path(masks_base_dir, obj_id, frame_idx, options.start_frame);
    (void)held_folder::HeldFolder::make(raw.parent_path());
    _promote_or_evict_support(masks_base_dir, flat_dir, obj_id, frame_idx, options.layer_id,
                              {.start_frame = options.start_frame,
                               .support_name = options.support_name,
                               .expected_digest = options.support_digest});
    const file_identity::FileKey key = file_identity::file_key(flat);
    _replace_or_copy(flat, raw);
    support_io::note_mask_file_digest(raw, key, options.support_digest);
    return _publish_layer_frame(masks_base_dir, options.layer_id, options.member_obj_ids, frame_idx,
                                options.start_frame);
}

// --- Replay and sweep -------------------------------------------------------------------------

std::int64_t SegmentationMixin::_replay_failed_publishes(
    const fs::path& masks_base_dir, std::set<std::pair<std::int64_t, std::int64_t>>& pairs,
    const std::map<std::int64_t, std::vector<std::int64_t>>& members_by_layer, std::int64_t start_frame) {
    if (pairs.empty()) return 0;
    std::int64_t replayed = 0;
    const std::vector<std::pair<std::int64_t, std::int64_t>> ordered(pairs.begin(), pairs.end());
    for (const auto& [layer_id, frame] : ordered) {
        std::vector<std::int64_t> members;
        if (auto it = members_by_layer.find(layer_id); it != members_by_layer.end()) members = it->second;
        if (members.empty()) members = {layer_id};
        try {
            if (_publish_layer_frame(masks_base_dir, layer_id, members, frame, start_frame)) ++replayed;
        } catch (const std::exception& e) {
            log().warning("replay of layer %s frame %s failed: %s", std::to_string(layer_id), std::to_string(frame),
                          e.what());
        }
    }
    for (const auto& pair : ordered) {
        std::error_code ec;
        if (fs::is_regular_file(mask_publish::layer_frame_path(masks_base_dir, pair.first, pair.second, start_frame), ec))
            pairs.erase(pair);
    }
    if (replayed > 0)
        log().info("Replayed %d layer composite(s) from _raw after a failed incremental publish", replayed);
    return replayed;
}

std::int64_t SegmentationMixin::_sweep_flat_obj_masks(const fs::path& masks_base_dir) {
    // The folder and its parent opened without following a link (through the job's pin when
    // one holds it), then listed and swept through that descriptor: a folder swapped for a
    // link after the look never has another folder's masks removed.
    held_folder::HeldFolder folder;
    try {
        folder = held_folder::open_unlinked(masks_base_dir, 2);
    } catch (const fs::filesystem_error& e) {
        if (e.code() != std::errc::too_many_symbolic_link_levels && e.code() != std::errc::not_a_directory) throw;
        log().warning("flat-mask sweep skipped: %s is a link or sits behind one", masks_base_dir.string());
        return 0;
    }
    const std::string pattern = names::tag_glob("obj", "png");
    const auto names = held_folder::names_at(folder.fd());
    if (!names)
        throw fs::filesystem_error("cannot list the folder", masks_base_dir, std::error_code(errno, std::generic_category()));
    std::int64_t deleted = 0;
    for (const std::string& name : *names) {
        if (::fnmatch(pattern.c_str(), name.c_str(), 0) != 0) continue;
        struct stat st {};
        if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
        if (::unlinkat(folder.fd(), name.c_str(), 0) == 0) ++deleted;
    }
    if (deleted > 0) log().info("Cleaned %d stale obj_*.png file(s) from %s", deleted, masks_base_dir.string());
    return deleted;
}

}  // namespace tsy::masktrack
