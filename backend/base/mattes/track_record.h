#pragma once
// The track record: one file in each layer's mask folder that keeps, per tracked object,
// what the passes of earlier tracks left there. A frame an object published is stamped
// with the record keys of the keyframes that govern it (the nearest keyframe at or before
// the frame and the nearest at or after it); a frame a pass walked from end to end without
// finding the object is kept as found empty, stamped the same way. A later continue reads
// it back: a published frame whose stamp no longer matches the current keys is stale (a
// governing keyframe was added, changed, moved or removed since), and so is one with no
// stamp, whose keyframes nobody knows; a found-empty frame that
// still holds no mask and whose stamp matches is settled, and is not walked again.
//
// A frame a pass stamped while a later pass of the same run still owes it (the close-up
// pass that refines small objects after the first pass) is marked owed until that pass is
// done: an owed frame with a mask is stale, one found empty is not settled, so a run cut
// short between its passes leaves those frames for the next run to make.
//
// Record keys: a JSON array per object, one key per keyframe, each key an array whose
// first element is the keyframe's frame index. Frames in the file are disk numbers, the
// numbers of the mask files beside it; the calls take frame indices and start_frame.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/base/core/json.h"

namespace tsy::track_record {

// The record's file name in a layer's mask folder (hidden, so listings of frames skip it).
inline constexpr const char* RECORD_FILE = ".track_record.json";

// The prompt signature of a keyframe on `frame_index`, from the keyframe's JSON form (its
// "prompt" object: texts, pins with their labels and levels, rectangle with its level).
// The same authored prompts on the same frame give the same text; any change of them, or
// another frame, gives another. The mask path, the mask's own stamp, the keyframe's flags
// and keys this module does not know take no part.
std::string keyframe_signature(std::int64_t frame_index, const Json& keyframe);

// The record keys of one instance from its keyframes ((frame index, keyframe JSON form),
// in stored order): one key [frame, signature] per keyframe that the operator authored
// (resume checkpoints and empty prompts make no key), ascending by frame.
Json instance_keys(const std::vector<std::pair<std::int64_t, Json>>& keyframes);

// An object id to its record keys.
using KeysFor = std::function<Json(std::int64_t)>;
// Object id to frame indices.
using ObjectFrames = std::map<std::int64_t, std::set<std::int64_t>>;
// Of the frames one stamp covers for a layer (published and found empty, by object), those
// a later pass of the same run still owes; none: the stamp owes nothing.
using OwedFrames = std::function<ObjectFrames(std::int64_t layer_id, const ObjectFrames& published,
                                              const ObjectFrames& empty)>;

struct RecordWalkedOptions {
    KeysFor keys_for{};
    std::int64_t start_frame = 0;
    // The frames each object was walked over and found absent on.
    ObjectFrames empty{};
    // Of the frames stamped now (published or found empty), those a later pass of the same
    // run still owes: they are marked owed. The others lose an owed mark they carry.
    ObjectFrames owed{};
};

// Stamps the published frames and the found-empty frames of one pass into the layer's
// record (read, changed, written to a temporary name and renamed). A frame published now
// stops being found empty and the other way round. Raises an operating-system error when
// the record cannot be written; an unreadable record is started afresh.
void record_walked(const std::filesystem::path& layer_dir, const ObjectFrames& published,
                   const RecordWalkedOptions& options);

struct FrameStateOptions {
    // The layer's frames that hold a mask.
    std::set<std::int64_t> covered{};
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    std::int64_t start_frame = 0;
    KeysFor keys_for{};
    // Frames whose owed marks are the asking job's own debt (a restart of the job that will
    // pay it with its later pass): they count as if not owed.
    std::set<std::int64_t> owed_here{};
};

// Why frames are stale, by object: a stamp of other keys, no stamp at all, an owed mark.
// A frame may stand in more than one.
struct StaleReasons {
    ObjectFrames other_keys{};
    ObjectFrames unstamped{};
    ObjectFrames owed{};
};
// Object id (of `obj_ids`) to its stale frames in lo..hi: covered frames stamped with
// other keys than the current ones govern them with, and covered frames no object of the
// record has a stamp on (neither published nor found empty), for every object, and
// covered frames marked owed. Only non-empty sets. `reasons`, when given, is set to why.
ObjectFrames layer_stale_frames(const std::filesystem::path& layer_dir, const std::vector<std::int64_t>& obj_ids,
                                const FrameStateOptions& options, StaleReasons* reasons = nullptr);
// Object id to its settled frames in lo..hi: found empty, not covered, stamped with the
// keys that govern them now, not owed. Only non-empty sets.
ObjectFrames layer_settled_frames(const std::filesystem::path& layer_dir, const std::vector<std::int64_t>& obj_ids,
                                  const FrameStateOptions& options);

// Whether a track walked the layer: its record holds a published or a found-empty frame
// of any object. A layer a track found nothing on has a record and no mask.
bool layer_was_walked(const std::filesystem::path& layer_dir);

// Clears every object's owed marks on the frame indices `frames`: the run that owed them
// has done its later passes. Nothing to clear writes nothing; raises an operating-system
// error when the record cannot be written.
void settle_owed(const std::filesystem::path& layer_dir, const std::set<std::int64_t>& frames,
                 std::int64_t start_frame);

// Forgets every object's found-empty stamps on the frame indices first..last (a wiped
// window is walked again). Nothing to forget writes nothing; raises an operating-system
// error when the record cannot be written.
void forget_found_empty(const std::filesystem::path& layer_dir, std::int64_t first, std::int64_t last,
                        std::int64_t start_frame);

namespace detail {
// The keys among `keys` that govern `frame`: the last at or before it, the first at or
// after it (one key when the frame is a keyframe's), as an array of those keys.
Json governing_stamp(const Json& keys, std::int64_t frame);
}  // namespace detail

}  // namespace tsy::track_record
