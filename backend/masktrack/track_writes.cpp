/*
 * Keeps a per-layer set of frame indices that a job may write, answers questions against it, and
 * carries it through a JSON file. In memory the frames are indices from 0; in the file they are
 * disk numbers, so to_dict adds start_frame and from_dict takes it off again. save goes through
 * to_dict and load through from_dict, whose ValueErrors describe malformed content. load turns
 * such content into an empty record, which callers must keep apart from no record at all.
 */
#include "backend/masktrack/track_writes.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <system_error>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/logging.h"

namespace tsy::track_writes {

namespace fs = std::filesystem;

TrackWrites::TrackWrites(std::map<std::int64_t, std::set<std::int64_t>> frames)
    : frames_by_layer(std::move(frames)) {}

// The layer is checked before the object, so being born during the job opens no layer the record
// leaves out. With layer 3 holding frames {5, 6} and object 9 born, (3, 9, 40) is allowed, (3, 1,
// 40) is not, and neither is (4, 9, 5).
bool TrackWrites::allows(std::int64_t layer_id, std::int64_t obj_id, std::int64_t frame_index) const {
    auto it = frames_by_layer.find(layer_id);
    if (it == frames_by_layer.end()) return false;
    return born.count(obj_id) > 0 || it->second.count(frame_index) > 0;
}

// Looks at the layers' frames alone and not at `born`, so a born object may be allowed frames that
// this result lacks. With {3: {5, 6}} recorded, asking for {3: {6, 7}, 4: {1}} gives {3: {6}, 4:
// {}}.
std::map<std::int64_t, std::set<std::int64_t>> TrackWrites::confine(
    const std::map<std::int64_t, std::set<std::int64_t>>& frames) const {
    std::map<std::int64_t, std::set<std::int64_t>> out;
    for (const auto& [layer_id, wanted] : frames) {
        // Creating the entry before the lookup keeps every requested layer in the result, with an
        // empty set when nothing is allowed.
        auto& kept = out[layer_id];
        auto it = frames_by_layer.find(layer_id);
        if (it == frames_by_layer.end()) continue;
        for (std::int64_t f : wanted)
            if (it->second.count(f)) kept.insert(f);
    }
    return out;
}

Json TrackWrites::to_dict(std::int64_t start_frame) const {
    Json layers = Json::object();
    for (const auto& [layer_id, frames] : frames_by_layer) {
        Json disk = Json::array();
        for (std::int64_t f : frames) disk.push_back(f + start_frame);
        layers[std::to_string(layer_id)] = std::move(disk);
    }
    Json born_ids = Json::array();
    for (std::int64_t oid : born) born_ids.push_back(oid);
    // from_dict uses its own start_frame argument and not the one stored here; the numbers under
    // "layers" are already absolute.
    return Json{{"version", 1}, {"start_frame", start_frame}, {"layers", std::move(layers)},
                {"born", std::move(born_ids)}};
}

namespace {

// An id or a disk number of the record: a JSON integer, nothing else.
std::int64_t whole_number(const Json& v, const std::string& what) {
    // The unsigned test runs before the signed read, so 9223372036854775808 is refused instead of
    // turning negative. A number such as 5.0 is a float to JSON and is refused too.
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(INT64_MAX)))
        return v.get<std::int64_t>();
    throw ValueError("\"" + what + "\" holds " + json::dumps(v).substr(0, 40) + " where a whole number belongs");
}

// Hands back a reference to its argument, so the value passed in must outlive the loop over the
// result.
const Json& list_of(const Json& v, const std::string& what) {
    if (!v.is_array()) throw ValueError("\"" + what + "\" must be a list of whole numbers");
    return v;
}

}  // namespace

TrackWrites TrackWrites::from_dict(const Json& d, std::int64_t start_frame) {
    if (!d.is_object()) throw ValueError("the record must be a JSON object");
    TrackWrites out;
    // The record names disk numbers; a record written under another start frame still
    // means the same files.
    const Json& layers = d.contains("layers") ? d.at("layers") : Json::object();
    if (!layers.is_object()) throw ValueError("\"layers\" must be a map from layer id to frames");
    for (const auto& [key, frames] : layers.items()) {
        // std::stoll would accept a sign or leading spaces, hence the digits-only test. Eighteen
        // digits always fit in 64 bits, so the conversion cannot overflow. "7" and "007" both give
        // layer 7 and their frames are merged.
        const std::optional<std::int64_t> layer_id =
            !key.empty() && key.find_first_not_of("0123456789") == std::string::npos && key.size() <= 18
                ? std::optional<std::int64_t>(std::stoll(key))
                : std::nullopt;
        if (!layer_id) throw ValueError("\"layers\" names " + json::dumps(Json(key)).substr(0, 40) + ", not a layer id");
        // The entry is made even for an empty list: the layer stays named, and born objects may
        // still write on it.
        auto& set = out.frames_by_layer[*layer_id];
        // Index 5 saved under start frame 1001 is stored as 1006; read back under 1000 it becomes
        // index 6, the same file on disk.
        for (const Json& f : list_of(frames, "layers." + key))
            set.insert(whole_number(f, "layers." + key) - start_frame);
    }
    if (d.contains("born"))
        for (const Json& oid : list_of(d.at("born"), "born")) out.born.insert(whole_number(oid, "born"));
    return out;
}

// Being stale outweighs being covered. For 1..4 with covered {1, 2, 3} and stale {2} the result is
// {2, 4}. Stale frames outside lo..hi are not added, and hi below lo gives an empty set.
std::set<std::int64_t> writable_frames(std::int64_t lo, std::int64_t hi, const std::set<std::int64_t>& covered,
                                       const std::set<std::int64_t>& stale) {
    std::set<std::int64_t> out;
    for (std::int64_t f = lo; f <= hi; ++f)
        if (!covered.count(f) || stale.count(f)) out.insert(f);
    return out;
}

void save(const fs::path& inflight_dir, const TrackWrites* writes, std::int64_t start_frame) {
    const fs::path target = inflight_dir / WRITES_FILE;
    if (!writes) {
        // A failed removal must not pass silently, because a later load would take the old record
        // for the current one.
        const std::error_code ec = held_folder::remove_file_at(target);
        if (ec) throw fs::filesystem_error("cannot remove the track write record", target, ec);
        return;
    }
    (void)held_folder::HeldFolder::make(inflight_dir);
    atomic_io::write_text(target, json::dumps(writes->to_dict(start_frame)));
}

std::optional<TrackWrites> load(const fs::path& inflight_dir, std::int64_t start_frame) {
    const fs::path target = inflight_dir / WRITES_FILE;
    std::error_code ec;
    // The error_code form does not throw, so a folder that does not exist yet simply reads as no
    // record.
    if (!fs::is_regular_file(target, ec)) return std::nullopt;
    std::string why;
    try {
        return TrackWrites::from_dict(json::loads(atomic_io::read_bytes(target)), start_frame);
    } catch (const fs::filesystem_error&) {
        // This handler has to stand before the std::exception one, which would catch the same
        // error. A failed read says nothing about the content, so the file is left where it is.
        throw;
    } catch (const json::DecodeError&) {
        why = "it is not whole JSON";
    } catch (const std::exception& e) {
        why = e.what();
    }
    // The record is the track's own leftover, made again by the next track: a damaged one
    // is set aside, and until then allows no write, so that no leftover mask is published
    // on its word.
    const std::string aside = std::string(".") + WRITES_FILE + ".unreadable";
    const held_folder::HeldFolder folder = held_folder::HeldFolder::open(inflight_dir);
    // Both names are resolved against the one open folder, so the file cannot land in another
    // directory. The rename replaces an earlier set-aside copy; if it fails, the record is
    // unlinked instead.
    if (::renameat(folder.fd(), WRITES_FILE, folder.fd(), aside.c_str()) != 0) ::unlinkat(folder.fd(), WRITES_FILE, 0);
    logging::get_logger("backend.masktrack")
        .warning("the track write record %s could not be read (%s); it was set aside as %s and is made again",
                 target.string(), why, aside);
    return TrackWrites{};
}

}  // namespace tsy::track_writes
