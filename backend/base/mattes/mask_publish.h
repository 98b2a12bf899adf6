#pragma once
// Where a clip's tracked masks live under its segmentation mask folder (alpha/Hard), and
// how a layer's composite frame is rebuilt from its members.
//
//   raw member store:  <masks>/_raw/obj_<id>/obj_<id>.<disk>.png   one mask per object
//   layer composite:   <masks>/layer_<id>/layer_<id>.<disk>.png    the members' union
//
// Frames are passed as array indices and stored under their disk numbers (index plus the
// clip's start frame). A composite is the pixel maximum of every member mask present at
// the moment it is written, so a member that arrives later simply rewrites the frame.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace tsy::mask_publish {

// The raw member store's folder under the mask folder.
inline constexpr std::string_view RAW_MASK_SUBDIR = "_raw";

// The raw member mask of object `obj_id` on frame `frame_idx`; its folder may not exist.
std::filesystem::path raw_member_path(const std::filesystem::path& masks_base_dir, std::int64_t obj_id,
                                      std::int64_t frame_idx, std::int64_t start_frame = 0);

// The composite mask of layer `layer_id` on frame `frame_idx`.
std::filesystem::path layer_frame_path(const std::filesystem::path& masks_base_dir, std::int64_t layer_id,
                                       std::int64_t frame_idx, std::int64_t start_frame = 0);

// Rewrites the layer's composite of the frame from the raw masks of `member_obj_ids` that
// are on disk now (single-channel 8-bit PNG, written under a hidden temporary name and
// renamed into place; the layer folder is made when missing). When the members the last
// composite of that frame was built from are all still the same files, only the newcomers
// are read and added to it. False, and nothing written, when no
// member has a mask on that frame. ValueError naming the file for a member mask that does
// not decode or whose size differs from the first member's; filesystem_error when the
// composite cannot be written.
bool publish_layer_mask_frame(const std::filesystem::path& masks_base_dir, std::int64_t layer_id,
                              const std::vector<std::int64_t>& member_obj_ids, std::int64_t frame_idx,
                              std::int64_t start_frame = 0);

// Makes the masks of layers `layer_ids` and of members `member_obj_ids` durable together, before
// anything says they are made (a track record's stamps, the track's end): composites are
// written without a flush each, and the members and the layers' support sidecars arrive by
// rename from the in-flight folder; each is noted as written (durable::note_written), and
// only what was noted since the last flush is flushed.
// Folders that do not exist are passed over. filesystem_error naming what cannot be flushed.
void flush_masks(const std::filesystem::path& masks_base_dir, const std::vector<std::int64_t>& layer_ids,
                 const std::vector<std::int64_t>& member_obj_ids);

// Drops every member picture and composite kept from earlier writes: they speed up the
// frames of one track, and a process that serves other work after it (a farm session)
// would otherwise hold a track's worth of masks it no longer reads.
void forget_kept_pictures();

namespace detail {
// Drops every member picture and composite kept from earlier writes (tests, benchmarks).
void forget_member_pictures();
}  // namespace detail

}  // namespace tsy::mask_publish
