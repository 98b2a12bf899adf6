/*
 * Keeps a JSON record in a layer's folder of the keyframes each object's frames were made under,
 * and compares it with the current keyframes to tell which frames need walking again. A pass
 * stores a stamp per frame, built from the nearest keyframes on either side. Later queries rebuild
 * that stamp from the current keys and compare the two, so an edited keyframe affects only the
 * frames whose stamp names it. Callers speak in frame indices while the record is keyed by disk
 * number, the index plus the start frame. Writers read the whole record, change it in memory and
 * write it back.
 */
#include "backend/base/mattes/track_record.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <system_error>


#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/values.h"
#include "backend/base/core/small_file.h"
#include "backend/base/core/text_digest.h"
#include "backend/base/mattes/mask_publish.h"
#include "backend/base/mattes/sam3_detail_level.h"

namespace tsy::track_record {
namespace {

// A missing member and one of another type both read as an empty array, so a keyframe without
// "labels" signs the same as one with an empty list.
Json array_or_empty(const Json& object, const char* key) {
    if (!object.is_object()) return Json::array();
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return Json::array();
    return *it;
}

std::optional<std::string> level_name(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
}

namespace fs = std::filesystem;

// Takes either a bare frame or an array that starts with one, the form instance_keys builds. A
// fractional number is cut toward zero (12.9 gives 12); an empty array falls through to the
// TypeError.
std::int64_t key_frame(const Json& key) {
    const Json& first = key.is_array() && !key.empty() ? key.at(0) : key;
    if (first.is_number_integer()) return first.get<std::int64_t>();
    if (first.is_number()) return static_cast<std::int64_t>(first.get<double>());
    if (first.is_string()) return values::to_int(first);
    throw TypeError("record key without a frame: " + json::dumps(key));
}

// Labels or levels alone do not make a prompt: it needs a non-empty text, point or box array, or a
// non-empty mask path. instance_keys drops keyframes that have none of these.
bool prompt_is_empty(const Json& keyframe) {
    if (!keyframe.is_object()) return true;
    auto it = keyframe.find("prompt");
    if (it == keyframe.end() || !it->is_object()) return true;
    for (const char* key : {"texts", "points", "box"}) {
        auto v = it->find(key);
        if (v != it->end() && v->is_array() && !v->empty()) return false;
    }
    auto mask = it->find("mask_path");
    return mask == it->end() || !mask->is_string() || mask->get<std::string>().empty();
}

// Only a JSON true counts; a number or a text such as "true" reads as false.
bool truthy(const Json& object, const char* key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

fs::path record_path(const fs::path& layer_dir) { return layer_dir / RECORD_FILE; }

// The layer's record; a missing file is an empty record, and so is one that cannot be
// read as a record (its frames are walked again rather than trusted).
Json read_record(const fs::path& layer_dir) {
    const fs::path path = record_path(layer_dir);
    // With an error code, exists does not throw: a path that cannot be examined is taken as
    // missing and gives the empty record.
    std::error_code ec;
    if (!fs::exists(path, ec)) return Json{{"version", 1}, {"objects", Json::object()}};
    try {
        Json record = json::loads(small_file::read_small_file(path, small_file::RECORD_MAX_BYTES, true, "track record"));
        // Callers use at("objects") and walk it without checking, so only a record that holds an
        // object there is handed out. Valid JSON of another shape leaves the try block and ends in
        // the second warning.
        if (record.is_object() && record.contains("objects") && record.at("objects").is_object()) return record;
    } catch (const std::exception& e) {
        logging::get_logger("backend.track_record").warning("track record %s unreadable, started afresh: %s", path.string(), e.what());
        return Json{{"version", 1}, {"objects", Json::object()}};
    }
    logging::get_logger("backend.track_record").warning("track record %s unreadable, started afresh", path.string());
    return Json{{"version", 1}, {"objects", Json::object()}};
}

void write_record(const fs::path& layer_dir, const Json& record) {
    (void)tsy::held_folder::HeldFolder::make(layer_dir);
    atomic_io::write_text(record_path(layer_dir), json::dumps(record));
}

// Finds or creates the entry and repairs its "stamps" and "empty" parts, so callers can index them
// directly. The reference points into `record`, so it is fetched again for each object.
Json& object_entry(Json& record, std::int64_t obj_id) {
    Json& objects = record["objects"];
    Json& entry = objects[std::to_string(obj_id)];
    if (!entry.is_object()) entry = Json::object();
    if (!entry.contains("stamps") || !entry["stamps"].is_object()) entry["stamps"] = Json::object();
    if (!entry.contains("empty") || !entry["empty"].is_object()) entry["empty"] = Json::object();
    return entry;
}

// Marks a frame of an object's entry owed, or clears its mark; an entry without owed
// frames keeps no "owed" member, so records of runs that owed nothing stay as they were.
void mark_owed(Json& entry, const std::string& disk, bool owed) {
    if (owed) {
        Json& marks = entry["owed"];
        if (!marks.is_object()) marks = Json::object();
        // The key's presence is the mark; owed_frames never looks at the value.
        marks[disk] = true;
        return;
    }
    auto it = entry.find("owed");
    if (it == entry.end()) return;
    if (it->is_object()) it->erase(disk);
    // This may remove the whole member, so an iterator to "owed" held by a caller is no longer
    // usable after the call. A malformed "owed" is dropped here too.
    if (!it->is_object() || it->empty()) entry.erase("owed");
}

// The read-only counterpart of object_entry: it creates nothing and gives null when the object or
// the part is absent. The pointer is into `record` and lives no longer than it.
const Json* stored_entry(const Json& record, std::int64_t obj_id, const char* what) {
    const Json& objects = record.at("objects");
    auto it = objects.find(std::to_string(obj_id));
    if (it == objects.end() || !it->is_object()) return nullptr;
    auto part = it->find(what);
    if (part == it->end() || !part->is_object()) return nullptr;
    return &*part;
}

// Without a callback, or when it returns no array, the object has no keys. Its governing stamp is
// then [], which matches only frames stored with an empty stamp.
Json keys_of(const KeysFor& keys_for, std::int64_t obj_id) {
    if (!keys_for) return Json::array();
    Json keys = keys_for(obj_id);
    return keys.is_array() ? keys : Json::array();
}

// The disk number a record key names; none for a key that is no whole number.
std::optional<std::int64_t> disk_number(const std::string& text) {
    std::size_t used = 0;
    std::int64_t disk = 0;
    try {
        disk = std::stoll(text, &used);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // stoll stops at the first character it cannot use, so "12a" gives 12 with used = 2 against a
    // size of 3, and is refused here. Empty and out-of-range texts throw and are caught above.
    if (used != text.size()) return std::nullopt;
    return disk;
}

// The frame index a record key names: its disk number less the start frame; none for a
// key that is no whole number, or one so far from the start frame that no frame has it.
std::optional<std::int64_t> frame_index(const std::string& text, std::int64_t start_frame) {
    const std::optional<std::int64_t> disk = disk_number(text);
    std::int64_t index = 0;
    // Disk 1005 with start frame 1001 gives index 4. A disk number before the start gives a
    // negative index, which is left to the callers' lo..hi test.
    if (!disk || __builtin_sub_overflow(*disk, start_frame, &index)) return std::nullopt;
    return index;
}

// Frames of one part of an object's entry whose stamp matches (or not) the current keys.
ObjectFrames frames_where(const Json& record, const std::vector<std::int64_t>& obj_ids,
                          const FrameStateOptions& options, const char* what, bool want_match, bool want_covered) {
    ObjectFrames out;
    for (std::int64_t obj_id : obj_ids) {
        const Json* part = stored_entry(record, obj_id, what);
        if (!part) continue;
        const Json keys = keys_of(options.keys_for, obj_id);
        std::set<std::int64_t> frames;
        for (const auto& [disk_text, stamp] : part->items()) {
            const std::optional<std::int64_t> at = frame_index(disk_text, options.start_frame);
            if (!at) continue;
            const std::int64_t index = *at;
            if (index < options.lo || index > options.hi) continue;
            // `covered` is one set for the whole layer, not per object. The stale query asks for
            // frames inside it, the settled query for frames outside it.
            if ((options.covered.count(index) > 0) != want_covered) continue;
            // The whole stamp is compared, frames and signatures together, so a moved, edited,
            // added or removed neighbouring keyframe all count as a mismatch.
            const bool match = stamp == detail::governing_stamp(keys, index);
            if (match == want_match) frames.insert(index);
        }
        if (!frames.empty()) out[obj_id] = std::move(frames);
    }
    return out;
}

// The frame indices in lo..hi an object's entry marks owed, but those the asking job owes
// itself.
std::set<std::int64_t> owed_frames(const Json& record, std::int64_t obj_id, const FrameStateOptions& options) {
    std::set<std::int64_t> out;
    const Json* marks = stored_entry(record, obj_id, "owed");
    if (!marks) return out;
    for (const auto& [disk_text, mark] : marks->items()) {
        (void)mark;
        const std::optional<std::int64_t> at = frame_index(disk_text, options.start_frame);
        if (!at) continue;
        const std::int64_t index = *at;
        // Frames the asking job owes itself are left out, so its own unfinished work neither makes
        // a mask stale nor unsettles an empty frame.
        if (index >= options.lo && index <= options.hi && !options.owed_here.count(index)) out.insert(index);
    }
    return out;
}

bool owes(const ObjectFrames& owed, std::int64_t obj_id, std::int64_t frame) {
    auto it = owed.find(obj_id);
    return it != owed.end() && it->second.count(frame) > 0;
}

}  // namespace

namespace detail {

// Picks the nearest key at or before the frame and the nearest at or after it, whatever order the
// keys come in. With keys at 10 and 20, frame 15 gets both, frame 5 only the first and frame 25
// only the second. A new key at 30 then changes the stamp of frame 25 but not that of 15.
Json governing_stamp(const Json& keys, std::int64_t frame) {
    const Json* before = nullptr;
    const Json* after = nullptr;
    std::int64_t before_frame = 0;
    std::int64_t after_frame = 0;
    if (keys.is_array()) {
        for (const Json& key : keys) {
            const std::int64_t f = key_frame(key);
            // Among keys on the same frame the last one wins here, while the strict comparison
            // below keeps the first. Changing either comparison would change the stamps of clips
            // with duplicate keys.
            if (f <= frame && (!before || f >= before_frame)) {
                before = &key;
                before_frame = f;
            }
            if (f >= frame && (!after || f < after_frame)) {
                after = &key;
                after_frame = f;
            }
        }
    }
    Json stamp = Json::array();
    if (before) stamp.push_back(*before);
    // On a key's own frame both pointers name the same element, and it is stored once. The test is
    // by address, so two separate keys on that frame are both stored.
    if (after && after != before) stamp.push_back(*after);
    return stamp;
}

}  // namespace detail

Json instance_keys(const std::vector<std::pair<std::int64_t, Json>>& keyframes) {
    std::vector<std::pair<std::int64_t, Json>> keys;
    for (const auto& [frame, keyframe] : keyframes) {
        if (truthy(keyframe, "is_resume_checkpoint") || prompt_is_empty(keyframe)) continue;
        keys.emplace_back(frame, Json::array({frame, keyframe_signature(frame, keyframe)}));
    }
    // The stable sort keeps keyframes of the same frame in the order given, which decides the one
    // governing_stamp picks.
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::array();
    for (auto& key : keys) out.push_back(std::move(key.second));
    return out;
}

void record_walked(const fs::path& layer_dir, const ObjectFrames& published, const RecordWalkedOptions& options) {
    Json record = read_record(layer_dir);
    for (const auto& [obj_id, frames] : published) {
        const Json keys = keys_of(options.keys_for, obj_id);
        Json& entry = object_entry(record, obj_id);
        for (std::int64_t f : frames) {
            const std::string disk = std::to_string(f + options.start_frame);
            entry["stamps"][disk] = detail::governing_stamp(keys, f);
            // A frame sits in either "stamps" or "empty" for an object, so writing one removes it
            // from the other. If a call lists it in both, the later loop wins and it ends up as
            // empty.
            entry["empty"].erase(disk);
            mark_owed(entry, disk, owes(options.owed, obj_id, f));
        }
    }
    for (const auto& [obj_id, frames] : options.empty) {
        if (frames.empty()) continue;
        const Json keys = keys_of(options.keys_for, obj_id);
        Json& entry = object_entry(record, obj_id);
        for (std::int64_t f : frames) {
            const std::string disk = std::to_string(f + options.start_frame);
            entry["empty"][disk] = detail::governing_stamp(keys, f);
            entry["stamps"].erase(disk);
            mark_owed(entry, disk, owes(options.owed, obj_id, f));
        }
    }
    // The record says the published frames are made: their masks reach the disk first.
    if (!published.empty()) {
        std::vector<std::int64_t> members;
        for (const auto& [obj_id, frames] : published)
            if (!frames.empty()) members.push_back(obj_id);
        std::vector<std::int64_t> layers;
        const std::string leaf = layer_dir.filename().string();
        if (leaf.starts_with("layer_")) {
            try {
                // "layer_3" gives 3. When the rest of the name does not start with a number, the
                // list stays empty and the flush is called without a layer.
                layers.push_back(std::stoll(leaf.substr(6)));
            } catch (const std::exception&) {
            }
        }
        if (!members.empty()) mask_publish::flush_masks(layer_dir.parent_path(), layers, members);
        else tsy::durable::flush_written({layer_dir});
    }
    // Written last: if the work ends before this, the old record stands and the new masks are
    // judged by their earlier stamps, or as unstamped.
    write_record(layer_dir, record);
}

// Joins three grounds for remaking a covered frame: a stamp from other keys, no stamp at all, and
// a mark still owed. A frame can appear under more than one reason, while the result holds it once
// per object.
ObjectFrames layer_stale_frames(const fs::path& layer_dir, const std::vector<std::int64_t>& obj_ids,
                                const FrameStateOptions& options, StaleReasons* reasons) {
    const Json record = read_record(layer_dir);
    ObjectFrames out = frames_where(record, obj_ids, options, "stamps", /*want_match=*/false, /*want_covered=*/true);
    if (reasons) *reasons = StaleReasons{.other_keys = out};
    // A mask no track stamped (a job killed before its pass ended, masks from before the
    // record) cannot be known to follow the current keyframes: it is made again. A frame one
    // of the layer's objects was published or found absent on carries the layer's record.
    std::set<std::string> stamped;
    for (const auto& [obj_text, entry] : record.at("objects").items()) {
        if (!entry.is_object()) continue;
        for (const char* part : {"stamps", "empty"}) {
            auto it = entry.find(part);
            if (it == entry.end() || !it->is_object()) continue;
            // Collects disk numbers from every object in the record, not just those asked about.
            // If object 1 has a stamp for a frame and object 2 has none, the frame is not reported
            // as unstamped for either.
            for (const auto& [disk, stamp] : it->items()) stamped.insert(disk);
        }
    }
    for (auto f = options.covered.lower_bound(options.lo); f != options.covered.end() && *f <= options.hi; ++f) {
        if (stamped.count(std::to_string(*f + options.start_frame))) continue;
        for (std::int64_t obj_id : obj_ids) {
            // Nothing recorded says whose mask this is, so the frame becomes stale for each object
            // asked about.
            out[obj_id].insert(*f);
            if (reasons) reasons->unstamped[obj_id].insert(*f);
        }
    }
    // A mask a later pass of its run still owed is not what a finished run leaves.
    for (std::int64_t obj_id : obj_ids)
        for (std::int64_t f : owed_frames(record, obj_id, options))
            if (options.covered.count(f)) {
                out[obj_id].insert(f);
                if (reasons) reasons->owed[obj_id].insert(f);
            }
    return out;
}

// A frame is settled when the object was found absent there under the keys that still govern it,
// no mask covers it and no other run owes it a look.
ObjectFrames layer_settled_frames(const fs::path& layer_dir, const std::vector<std::int64_t>& obj_ids,
                                  const FrameStateOptions& options) {
    const Json record = read_record(layer_dir);
    ObjectFrames out = frames_where(record, obj_ids, options, "empty", /*want_match=*/true, /*want_covered=*/false);
    // Found empty by a pass whose run still owed a closer look there: walked again.
    for (auto it = out.begin(); it != out.end();) {
        for (std::int64_t f : owed_frames(record, it->first, options)) it->second.erase(f);
        // The loop header has no increment: erase already returns the next entry, and objects left
        // without frames are dropped.
        it = it->second.empty() ? out.erase(it) : std::next(it);
    }
    return out;
}

// Entries whose parts are empty do not count, and a record that cannot be read gives false, as it
// is read as an empty one.
bool layer_was_walked(const fs::path& layer_dir) {
    std::error_code ec;
    if (!fs::exists(record_path(layer_dir), ec)) return false;
    const Json record = read_record(layer_dir);
    for (const auto& [obj_text, entry] : record.at("objects").items()) {
        (void)obj_text;
        for (const char* part : {"stamps", "empty"})
            if (entry.is_object() && entry.contains(part) && entry.at(part).is_object() && !entry.at(part).empty())
                return true;
    }
    return false;
}

void settle_owed(const fs::path& layer_dir, const std::set<std::int64_t>& frames, std::int64_t start_frame) {
    std::error_code ec;
    if (frames.empty() || !fs::exists(record_path(layer_dir), ec)) return;
    Json record = read_record(layer_dir);
    bool changed = false;
    for (auto& [obj_text, entry] : record["objects"].items()) {
        if (!entry.is_object() || !entry.contains("owed")) continue;
        for (std::int64_t f : frames) {
            // Looked up again for each frame, because clearing the last mark removes the "owed"
            // member itself.
            auto marks = entry.find("owed");
            if (marks == entry.end()) break;
            const std::string disk = std::to_string(f + start_frame);
            if (marks->is_object() && !marks->contains(disk)) continue;
            mark_owed(entry, disk, false);
            changed = true;
        }
    }
    if (changed) write_record(layer_dir, record);
}

// Drops the found-empty stamps of first..last, both included, for every object, so
// layer_settled_frames no longer returns those frames. Mask stamps and owed marks stay, and the
// file is rewritten only if something was removed.
void forget_found_empty(const fs::path& layer_dir, std::int64_t first, std::int64_t last, std::int64_t start_frame) {
    std::error_code ec;
    if (!fs::exists(record_path(layer_dir), ec)) return;
    Json record = read_record(layer_dir);
    bool changed = false;
    for (auto& [obj_text, entry] : record["objects"].items()) {
        if (!entry.is_object() || !entry.contains("empty") || !entry["empty"].is_object()) continue;
        Json& empty = entry["empty"];
        for (std::int64_t f = first; f <= last; ++f) changed |= empty.erase(std::to_string(f + start_frame)) > 0;
    }
    if (changed) write_record(layer_dir, record);
}

// Digests the frame and prompt as a fixed-order JSON array. Stored stamps hold these digests, so a
// change to the order, the members or the defaults makes existing stamps differ and their masks
// stale.
std::string keyframe_signature(std::int64_t frame_index, const Json& keyframe) {
    Json prompt = Json::object();
    if (keyframe.is_object()) {
        auto it = keyframe.find("prompt");
        if (it != keyframe.end() && it->is_object()) prompt = *it;
    }
    Json points = array_or_empty(prompt, "points");
    Json stored_levels = array_or_empty(prompt, "point_levels");
    Json levels = Json::array();
    for (std::size_t i = 0; i < points.size(); ++i) {
        std::optional<std::string> name;
        if (i < stored_levels.size()) name = level_name(stored_levels[i]);
        // Makes one level per point: with three points and one stored level, the other two are
        // normalized from none, and surplus stored levels are ignored.
        levels.push_back(sam3_detail_level::normalize(name));
    }
    Json box = array_or_empty(prompt, "box");
    // Stays null without a box, so a leftover "box_level" does not alter the signature.
    Json box_level = nullptr;
    if (!box.empty()) {
        auto it = prompt.find("box_level");
        box_level = sam3_detail_level::normalize(it != prompt.end() ? level_name(*it) : std::nullopt);
    }
    Json canonical = Json::array({frame_index, array_or_empty(prompt, "texts"), points,
                                  array_or_empty(prompt, "labels"), levels, box, box_level});
    const std::string text = json::dumps(canonical);
    return text_digest::hex32(text);
}

}  // namespace tsy::track_record
