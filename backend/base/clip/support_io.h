#pragma once
// The support store: the tracker's own evidence kept beside a layer's tracked masks
// (mask logits sidecars and their manifest). This header holds where a layer's support
// data lives; the record formats are added here by the code that writes them.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "backend/base/core/file_identity.h"
#include "backend/base/core/json.h"

namespace tsy::support_io {

// The name of a layer's support folder inside its mask folder.
inline constexpr const char* LAYER_SUPPORT_DIRNAME = ".support";

// The support folder of layer `layer_id` under the segmentation folder `sam_dir`
// (alpha/Hard of a clip): inside the layer's own mask folder, so that it goes with the
// layer's masks when the layer folder is deleted or replaced, and never poses as a
// layer folder of its own. Pure: nothing is created.
std::filesystem::path support_dir_for_layer(const std::filesystem::path& sam_dir,
                                            std::int64_t layer_id);

// Where the segmentation server leaves the support sidecars of the masks it publishes:
// this folder under the folder of the published masks.
inline constexpr const char* TRANSPORT_SUBDIR = ".support_transport";

// The default name of the sidecar of object `obj_id` on frame `frame`.
std::string obj_frame_name(std::int64_t obj_id, std::int64_t frame);

// A digest of a mask's content (its size and every pixel): 32 hex digits. Two masks with
// the same digest are taken to be the same mask.
std::string mask_digest(const cv::Mat& mask);

// What a sidecar holds besides its logits.
struct ObjFrameRecord {
    double object_score = 0.0;
    std::array<int, 4> window{};        // x0, y0, x1, y1 in plate pixels, inclusive
    std::pair<int, int> plate_size{};   // width, height of the published mask
    std::pair<int, int> session_size{}; // width, height of the frames the session ran on
    std::string run_id{};
    std::string digest{};               // mask_digest of the mask the logits belong to
    std::array<bool, 4> margin_sides{}; // left, top, right, bottom: whether that side was padded
};

// Writes one sidecar into `folder` (made when missing), atomically, and gives its name
// (obj_frame_name). The file is one JSON header line ("obj_id", "frame", "width",
// "height", then the record's fields) after the line "TSYSUP1", then the logits as
// little-endian 16-bit floats, row after row. `logits_f16` is a 2-D 16-bit float array
// (a 32-bit float one is converted). ValueError for another array.
std::string write_obj_frame(const std::filesystem::path& folder, std::int64_t obj_id, std::int64_t frame,
                            const cv::Mat& logits_f16, const ObjFrameRecord& record);

// --- The tracked side: sidecars promoted into a layer, their digests and the manifest ------

// The folder of a layer's promoted sidecars inside its support folder; the caller makes it.
std::filesystem::path logits_dir(const std::filesystem::path& support_dir);

// The extension of a sidecar file, for name patterns.
inline constexpr const char* SIDECAR_EXT = "sup";

// The header of the sidecar at `path` (the JSON object write_obj_frame puts on its second
// line: "obj_id", "frame", ..., "run_id", "digest"). None when the file is missing or is
// not a sidecar (its first line is not the format's). ValueError naming the file when it
// is a sidecar whose header does not read as an object; filesystem_error when it cannot be
// read at all.
std::optional<Json> read_obj_frame(const std::filesystem::path& path);

// Digests of mask files for one pass, shared by the pass's worker threads: each file is
// decoded at most once while its identity (file_identity) stays the same.
class DigestCache {
public:
    DigestCache() = default;
    DigestCache(const DigestCache&) = delete;
    DigestCache& operator=(const DigestCache&) = delete;

    std::optional<std::optional<std::string>> find(const std::string& path, const file_identity::FileKey& key) const;
    void store(const std::string& path, const file_identity::FileKey& key, const std::optional<std::string>& digest);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::pair<file_identity::FileKey, std::optional<std::string>>> entries_;
};

// The mask_digest of the mask file's decoded pixels (read as one 8-bit channel), or none
// when the file is missing or does not decode. A digest noted for the file
// (note_mask_file_digest) is answered without decoding while the file's identity is the
// noted one. Safe to call from several threads with the same cache.
std::optional<std::string> mask_file_digest(const std::filesystem::path& mask_path, DigestCache& cache);

// Remembers that the mask file now at `mask_path`, whose identity was `key` (taken before
// it was moved there: a rename keeps it), goes with the sidecar digest `digest` (none: the
// mask came without one, so its digest must be computed).
void note_mask_file_digest(const std::filesystem::path& mask_path, const file_identity::FileKey& key,
                           const std::optional<std::string>& digest);
// Forgets every noted digest of a file below `masks_base_dir`.
void forget_mask_file_digests(const std::filesystem::path& masks_base_dir);

// The mark that a layer's support data cannot be trusted (a sidecar could not be moved
// into place): a file in the support folder, made with the folder. Certification refuses a
// marked layer.
inline constexpr const char* DIRTY_MARK_NAME = ".dirty";
void mark_dirty(const std::filesystem::path& support_dir);
bool is_dirty(const std::filesystem::path& support_dir);

// The manifest file of a layer's certified sidecars, in its support folder.
inline constexpr const char* SUPPORT_JSON_NAME = "support.json";
inline constexpr int SUPPORT_JSON_VERSION = 1;

// A new manifest: {"version", "layer_id", "run_id", "complete": false, "entries": {},
// "mask_digests": {}}. "entries" maps a frame's disk number (as text) to an object of
// object ids (as text) to {"name", "digest", "run_id"}; "mask_digests" maps a frame's disk
// number to the digest of the layer composite the entries were certified with.
Json manifest_new(std::int64_t layer_id, const std::string& run_id);

struct ManifestEntry {
    std::string name{};
    Json digest{};
    Json run_id{};
};
void manifest_set_entry(Json& manifest, std::int64_t frame, std::int64_t obj_id, const ManifestEntry& entry);
void manifest_set_mask_digest(Json& manifest, std::int64_t frame, const std::string& digest);

// Writes the manifest into the support folder (made when missing), atomically, indented.
void write_support_json(const std::filesystem::path& support_dir, const Json& manifest);
// Withdraws the layer's manifest (its masks changed): the file is removed; none there is
// no error.
void invalidate_support_json(const std::filesystem::path& support_dir);

}  // namespace tsy::support_io
