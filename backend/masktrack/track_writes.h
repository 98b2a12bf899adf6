#pragma once
// Which masks one track job may write: per layer, the frames the job is to (re)make, and
// the tracker objects born during the job, which have no masks yet and so write on every
// frame of a layer the job tracks. The
// record is saved in the job's in-flight folder so that a restart of the same job (after
// the card ran short of memory) writes exactly what the first attempt was allowed to.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "backend/base/core/json.h"

namespace tsy::track_writes {

// The file in the in-flight folder that holds the record.
inline constexpr const char* WRITES_FILE = "track_writes.json";

class TrackWrites {
public:
    TrackWrites() = default;
    explicit TrackWrites(std::map<std::int64_t, std::set<std::int64_t>> frames_by_layer);

    // Layer id to the frame indices it may write.
    std::map<std::int64_t, std::set<std::int64_t>> frames_by_layer{};
    // Tracker object ids born during the job.
    std::set<std::int64_t> born{};

    // Whether the job writes that object's mask on that frame: the frame is one of the
    // layer's, or the object was born during the job. A layer the record does not name is
    // not the job's.
    bool allows(std::int64_t layer_id, std::int64_t obj_id, std::int64_t frame_index) const;
    // Each layer's frames narrowed to what the layer may write.
    std::map<std::int64_t, std::set<std::int64_t>> confine(
        const std::map<std::int64_t, std::set<std::int64_t>>& frames) const;

    // Frames as disk numbers (start_frame is the disk number of index 0).
    Json to_dict(std::int64_t start_frame) const;
    static TrackWrites from_dict(const Json& d, std::int64_t start_frame);

    bool operator==(const TrackWrites&) const = default;
};

// The frames of lo..hi a layer may write: those without a mask (not in `covered`) and
// those whose mask is stale.
std::set<std::int64_t> writable_frames(std::int64_t lo, std::int64_t hi, const std::set<std::int64_t>& covered,
                                       const std::set<std::int64_t>& stale);

// Stores the record in the in-flight folder (written to a temporary name, then renamed);
// none removes a stored record.
void save(const std::filesystem::path& inflight_dir, const TrackWrites* writes, std::int64_t start_frame);
// The stored record, or none when there is none. A record that cannot be read (cut
// short, not JSON, a member of the wrong kind) is the track's own leftover: it is set
// aside under a hidden name with a warning naming it, and reads as a record that allows
// no write. A file that cannot be read at all raises.
std::optional<TrackWrites> load(const std::filesystem::path& inflight_dir, std::int64_t start_frame);

}  // namespace tsy::track_writes
