/*
 * Stores and looks up the evidence kept beside a layer's masks. A write builds its bytes in memory
 * and hands them to a held support folder, so that sidecars, manifest and dirty mark all take the
 * same guarded route to disk. Digests tie a mask's pixels to its sidecar: a lookup first asks a
 * process-wide store filled when masks are promoted, then the cache passed in, and decodes the
 * image last. Both stores trust an entry only while the file's identity matches the one recorded
 * with it. The manifest is plain JSON edited in memory, and reaches disk only through
 * write_support_json.
 */
#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/support_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/names.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/json.h"
#include "backend/base/core/text_digest.h"

namespace tsy::support_io {

namespace {

// The support folder is the program's own sidecar inside a layer folder: a link planted
// under its name in a received project is refused, never written through. Made in its
// parent as held (below a pin, one name at a time), a link at its name refused, and handed
// back held: what is written into it goes into the folder made, even when its name is
// swapped for a link right after.
held_folder::HeldFolder make_support_folder(const std::filesystem::path& folder) {
    return held_folder::HeldFolder::make(folder.parent_path()).sub(folder.filename().string(), /*make=*/true);
}

}  // namespace

std::filesystem::path support_dir_for_layer(const std::filesystem::path& sam_dir,
                                            std::int64_t layer_id) {
    return sam_dir / names::name("layer", layer_id) / LAYER_SUPPORT_DIRNAME;
}

std::string obj_frame_name(std::int64_t obj_id, std::int64_t frame) {
    return names::name("obj", obj_id, {.frame = frame, .ext = "sup"});
}

std::string mask_digest(const cv::Mat& mask) {
    // The bytes are taken in one run below, so a view into a larger image, whose rows have gaps
    // between them, is packed first.
    const cv::Mat dense = mask.isContinuous() ? mask : mask.clone();
    // Size and type go in front of the pixels, so that a 2x8 and a 4x4 mask with the same 16 bytes
    // get different digests. A 1080-row, 1920-column CV_8UC1 mask starts with "1080x1920x0:".
    std::string content = std::to_string(dense.rows) + "x" + std::to_string(dense.cols) + "x" +
                          std::to_string(dense.type()) + ":";
    content.append(reinterpret_cast<const char*>(dense.data), dense.total() * dense.elemSize());
    return text_digest::hex32(content);
}

std::string write_obj_frame(const std::filesystem::path& folder, std::int64_t obj_id, std::int64_t frame,
                            const cv::Mat& logits_f16, const ObjFrameRecord& record) {
    // The dimension count is tested first because rows and cols mean nothing for an array of more
    // than two dimensions. A default-constructed Mat has none and is refused here too.
    if (logits_f16.dims != 2 || logits_f16.channels() != 1 ||
        (logits_f16.depth() != CV_16F && logits_f16.depth() != CV_32F))
        throw ValueError("support logits must be a 2-D array of 16-bit floats");
    cv::Mat half = logits_f16;
    // The conversion gives `half` a buffer of its own, so the caller's 32-bit array is left as it
    // was.
    if (half.depth() != CV_16F) half.convertTo(half, CV_16F);
    if (!half.isContinuous()) half = half.clone();
    Json header = Json::object();
    header["obj_id"] = obj_id;
    header["frame"] = frame;
    // The size of the logits array, which need not be that of the mask (plate_size). It gives the
    // length of the data after the header: width * height * 2 bytes, so 131072 for 256x256.
    header["width"] = half.cols;
    header["height"] = half.rows;
    header["object_score"] = record.object_score;
    header["window"] = Json::array({record.window[0], record.window[1], record.window[2], record.window[3]});
    header["plate_size"] = Json::array({record.plate_size.first, record.plate_size.second});
    header["session_size"] = Json::array({record.session_size.first, record.session_size.second});
    header["run_id"] = record.run_id;
    header["digest"] = record.digest;
    header["margin_sides"] =
        Json::array({record.margin_sides[0], record.margin_sides[1], record.margin_sides[2], record.margin_sides[3]});
    // read_obj_frame takes the header up to the first newline, so the JSON has to stay on one
    // line: no indent here, unlike the manifest.
    std::string bytes = "TSYSUP1\n" + json::dumps(header) + "\n";
    // The host is little-endian (x86-64): the half floats are written as they lie.
    bytes.append(reinterpret_cast<const char*>(half.data), half.total() * half.elemSize());
    const std::string name = obj_frame_name(obj_id, frame);
    make_support_folder(folder).write_bytes(name, bytes);
    return name;
}

// --- The tracked side -----------------------------------------------------------------------

namespace {

// The first line write_obj_frame puts in a sidecar, without its newline, which the reader strips.
// The two must change together, or every new sidecar reads as none.
constexpr std::string_view SIDECAR_MAGIC = "TSYSUP1";

// Digests noted while masks were promoted, by mask path.
struct NotedDigests {
    std::mutex mutex;
    // Normalised path to the identity the file had when noted and its digest. An entry without a
    // digest is valid and means that the digest still has to be computed.
    std::map<std::string, std::pair<file_identity::FileKey, std::optional<std::string>>> entries;
};

// One store for the whole process, built on first use. It outlives any single DigestCache, so
// entries stay until they are overwritten or forgotten.
NotedDigests& noted() {
    static NotedDigests store;
    return store;
}

// Purely textual: "a/./b/../m.png" becomes "a/m.png", but links are not resolved and a relative
// path stays relative. Notes and lookups must therefore name a file in the same way.
std::string path_key(const std::filesystem::path& path) { return path.lexically_normal().string(); }

}  // namespace

std::filesystem::path logits_dir(const std::filesystem::path& support_dir) { return support_dir / "logits"; }

// Reads only the two text lines. The logits after them are neither loaded nor checked against the
// header's width and height.
std::optional<Json> read_obj_frame(const std::filesystem::path& path) {
    // Opened without blocking and never through a link at its name: what is no regular
    // file there (a FIFO, a device, a link) is no sidecar, and nothing waits on it.
    int fd = -1;
    try {
        fd = held_folder::open_file(path);
    } catch (const std::filesystem::filesystem_error& e) {
        const std::error_code ec = e.code();
        // These codes mean that nothing usable stands at the path, which is an ordinary answer.
        // Others, such as a refused permission, are passed on so that an unreadable sidecar is not
        // mistaken for a missing one.
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::too_many_symbolic_link_levels ||
            ec == std::errc::invalid_argument || ec == std::errc::not_a_directory || ec == std::errc::is_a_directory)
            return std::nullopt;
        throw std::filesystem::filesystem_error("cannot read the support sidecar", path, ec);
    }
    // From here the stream owns the descriptor and fclose closes both. Only when fdopen fails is
    // the descriptor still ours to close.
    std::FILE* file = ::fdopen(fd, "rb");
    if (!file) {
        // Taken before close, which may overwrite errno.
        const std::error_code ec(errno, std::generic_category());
        ::close(fd);
        throw std::filesystem::filesystem_error("cannot read the support sidecar", path, ec);
    }
    // The first two lines: the magic and the header.
    const auto line = [file](std::string& out) {
        out.clear();
        for (int c; (c = std::fgetc(file)) != EOF;) {
            if (c == '\n') return true;
            out.push_back(static_cast<char>(c));
        }
        // A last line without a newline still counts if it holds anything; false means the input
        // ended with nothing read.
        return !out.empty();
    };
    std::string magic, header;
    const bool has_magic = line(magic) && magic == SIDECAR_MAGIC;
    // The second line is read only after the magic matched, so an unrelated file is not searched
    // for a header.
    const bool has_header = has_magic && line(header);
    std::fclose(file);
    if (!has_magic) return std::nullopt;
    // A file holding just "TSYSUP1" ends up here, while an empty file has already been answered
    // with none.
    if (!has_header) throw ValueError("support sidecar " + path.string() + " has no header");
    Json record;
    try {
        record = json::loads(header);
    } catch (const std::exception& e) {
        throw ValueError("support sidecar " + path.string() + " has an unreadable header: " + e.what());
    }
    if (!record.is_object()) throw ValueError("support sidecar " + path.string() + " has a header that is not an object");
    return record;
}

// The outer optional says whether the file is known under this identity, the inner one holds its
// digest. A set outer with an empty inner means the file was tried and did not decode.
std::optional<std::optional<std::string>> DigestCache::find(const std::string& path,
                                                             const file_identity::FileKey& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end() || it->second.first != key) return std::nullopt;
    return it->second.second;
}

void DigestCache::store(const std::string& path, const file_identity::FileKey& key,
                        const std::optional<std::string>& digest) {
    std::lock_guard<std::mutex> lock(mutex_);
    // One entry per path: a changed file's new identity replaces the old one, so the map does not
    // grow with rewrites.
    entries_[path] = {key, digest};
}

std::size_t DigestCache::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

std::optional<std::string> mask_file_digest(const std::filesystem::path& mask_path, DigestCache& cache) {
    file_identity::FileKey key;
    try {
        // Taken before the pixels are read. If the file is replaced in between, the result is
        // stored under the old identity, and a later lookup with the new one misses and decodes
        // again.
        key = file_identity::file_key(mask_path);
    } catch (const std::filesystem::filesystem_error&) {
        return std::nullopt;
    }
    const std::string where = path_key(mask_path);
    {
        NotedDigests& store = noted();
        std::lock_guard<std::mutex> lock(store.mutex);
        auto it = store.entries.find(where);
        // A note without a digest falls through to the cache and, if needed, to decoding.
        if (it != store.entries.end() && it->second.first == key && it->second.second) return it->second.second;
    }
    // The hit may itself be empty: a file that failed to decode is not tried again while its
    // identity stays the same.
    if (auto hit = cache.find(where, key)) return *hit;
    // Decoded outside any lock, so the pass's workers decode in parallel; two workers on
    // the same file compute the same digest.
    const cv::Mat pixels = frame_io::read_cv_image(mask_path.string(), cv::IMREAD_GRAYSCALE).value_or(cv::Mat());
    std::optional<std::string> digest;
    if (!pixels.empty()) digest = mask_digest(pixels);
    cache.store(where, key, digest);
    return digest;
}

void note_mask_file_digest(const std::filesystem::path& mask_path, const file_identity::FileKey& key,
                           const std::optional<std::string>& digest) {
    NotedDigests& store = noted();
    std::lock_guard<std::mutex> lock(store.mutex);
    store.entries[path_key(mask_path)] = {key, digest};
}

void forget_mask_file_digests(const std::filesystem::path& masks_base_dir) {
    const std::filesystem::path base = masks_base_dir.lexically_normal();
    NotedDigests& store = noted();
    std::lock_guard<std::mutex> lock(store.mutex);
    for (auto it = store.entries.begin(); it != store.entries.end();) {
        // With base "/c/Hard", "/c/Hard/l/m.png" gives "l/m.png" and is dropped, while
        // "/c/Other/m.png" gives "../Other/m.png" and stays. An empty result, as between an
        // absolute and a relative path, also stays.
        const std::filesystem::path rel = std::filesystem::path(it->first).lexically_relative(base);
        const bool below = !rel.empty() && *rel.begin() != "..";
        // erase returns the following iterator, which is why the loop header has no increment.
        it = below ? store.entries.erase(it) : std::next(it);
    }
}

// The file's presence is the whole mark; is_dirty does not look at its content.
void mark_dirty(const std::filesystem::path& support_dir) {
    make_support_folder(support_dir).write_bytes(DIRTY_MARK_NAME, "dirty\n");
}

bool is_dirty(const std::filesystem::path& support_dir) {
    std::error_code ec;
    return std::filesystem::exists(support_dir / DIRTY_MARK_NAME, ec);
}

Json manifest_new(std::int64_t layer_id, const std::string& run_id) {
    Json manifest = Json::object();
    manifest["version"] = SUPPORT_JSON_VERSION;
    manifest["layer_id"] = layer_id;
    manifest["run_id"] = run_id;
    // None of the setters below touch this, so the caller has to set it once the manifest is
    // finished.
    manifest["complete"] = false;
    manifest["entries"] = Json::object();
    manifest["mask_digests"] = Json::object();
    return manifest;
}

// Frame 12 and object 3 land in entries["12"]["3"]. A second call for the same pair replaces the
// record, and other objects of the frame are kept.
void manifest_set_entry(Json& manifest, std::int64_t frame, std::int64_t obj_id, const ManifestEntry& entry) {
    Json& frame_entries = manifest["entries"][std::to_string(frame)];
    if (!frame_entries.is_object()) frame_entries = Json::object();
    Json record = Json::object();
    record["name"] = entry.name;
    record["digest"] = entry.digest;
    record["run_id"] = entry.run_id;
    frame_entries[std::to_string(obj_id)] = std::move(record);
}

void manifest_set_mask_digest(Json& manifest, std::int64_t frame, const std::string& digest) {
    manifest["mask_digests"][std::to_string(frame)] = digest;
}

void write_support_json(const std::filesystem::path& support_dir, const Json& manifest) {
    make_support_folder(support_dir).write_bytes(SUPPORT_JSON_NAME, json::dumps(manifest, {.indent = 2}) + "\n");
}

void invalidate_support_json(const std::filesystem::path& support_dir) {
    // Through the support folder held in its parent (below a pin, one name at a time): a
    // support folder swapped for a link never has another folder's manifest removed.
    const std::filesystem::path manifest = support_dir / SUPPORT_JSON_NAME;
    // Declared outside the try block because its descriptor must stay open until the unlinkat
    // below.
    held_folder::HeldFolder folder;
    try {
        folder = held_folder::HeldFolder::open(support_dir.parent_path()).sub(support_dir.filename().string(), false);
    } catch (const std::filesystem::filesystem_error& e) {
        // No support folder, no manifest to withdraw.
        if (e.code() == std::errc::no_such_file_or_directory) return;
        if (e.code() == std::errc::too_many_symbolic_link_levels)
            throw std::filesystem::filesystem_error("the support folder is a link, which is never followed",
                                                    support_dir, e.code());
        throw std::filesystem::filesystem_error("cannot withdraw the support manifest", manifest, e.code());
    }
    // The name is resolved inside the held folder, not through the path again. A manifest that is
    // already gone is accepted, so the call can be repeated; sidecars and the dirty mark are left
    // in place.
    if (::unlinkat(folder.fd(), SUPPORT_JSON_NAME, 0) != 0 && errno != ENOENT)
        throw std::filesystem::filesystem_error("cannot withdraw the support manifest", manifest,
                                                std::error_code(errno, std::generic_category()));
}

}  // namespace tsy::support_io
