#pragma once
// The stills a sequence clip's master was made from, as its import recorded them under
// "plate" in the clip's "source" block: their depth and, for each in the master's frame
// order, its name, size and modification time, taken before the import read it.
//
//     "plate": {"depth": "float", "files": [{"name": "shot.1001.exr", "size": 81234,
//                                             "mtime_ns": 1766900000123456789}, ...]}
//
// A delivery in the plate's own values (an object removal, an Edge Fix of a float or
// 16-bit plate) reads exactly these files, from the clip's copy of them when the import
// made one, else from the folder they were imported from; a folder that cannot be read
// or a still that changed fails the job rather than delivering the master's 8-bit display
// values in their place.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/clip/plate_stills.h"
#include "backend/base/core/json.h"
#include "backend/base/core/logging.h"

namespace tsy::project {

inline constexpr std::string_view PLATE_RECORD_KEY = "plate";

// The job option that asks for a delivery in the master's display values instead.
inline constexpr std::string_view DISPLAY_VALUES_OPTION = "display_values";

// The record of the stills `files` of `folder`, their depth (an OpenCV depth: CV_8U,
// CV_16U, CV_32F, ...) as decoded. Throws when a still cannot be measured.
Json make_plate_record(const std::filesystem::path& folder, const std::vector<std::string>& files, int depth);
// The record's depth set to `depth`'s, in its place: the stills are measured before they
// are read, their depth known once the first is decoded.
void set_record_depth(Json& record, int depth);

struct RecordedPlate {
    std::filesystem::path folder;             // where the stills are read from
    int depth = 0;                            // CV_8U, CV_16U or CV_32F
    std::vector<std::filesystem::path> files;  // in the master's frame order; empty for an 8-bit plate
};

// The recorded plate of the clip at `clip_root` for a delivery in its values; none when
// the clip holds no record (a movie, or a project imported before the record was kept),
// which leaves the delivery to its earlier road. For an 8-bit plate (its own master) the
// folder is not looked at. Otherwise every recorded still must be there with the size
// and modification time the import saw: RuzevuzidError naming the plate folder (and the
// still) when the folder cannot be read, a still is missing or has changed, saying how
// to deliver in display values instead; `job` names the job in it ("the removal"). The
// record's depth must be the one its first still decodes at (read for an 8-bit plate only
// when the still stands there as imported): RuzevuzidError naming the record otherwise.
std::optional<RecordedPlate> recorded_plate_for_delivery(const std::filesystem::path& clip_root,
                                                         std::string_view job);

struct PlateDelivery {
    std::filesystem::path clip_root;
    std::vector<std::filesystem::path> masters;  // the clip's master frames, in order
    // For a clip imported without the record: the folder whose plate sequence the master
    // was made from, as the clip names it; none when it names none.
    std::optional<std::filesystem::path> earlier_source;
    bool display_values = false;  // the job asks for the master's display values
    std::string_view job;         // "the removal", named in the refusals
    const logging::Logger* log = nullptr;
    std::string_view log_prefix;  // of the log lines: "VOID", "edge_extend"
};

// The plate stills behind the master frames, one per master frame, for a delivery in the
// plate's values: the recorded ones (recorded_plate_for_delivery, whose refusals pass on;
// a master of another count than the record is refused too), else, for a clip imported
// from a sequence before the record was kept, the stills of that sequence's folder (its
// copy in the clip, else the folder it came from: RuzevuzidError naming it, and the way to
// display values, when it cannot be read), else the plate sequence of `earlier_source`.
// None when the delivery keeps the master's values: display values asked, an 8-bit
// plate, no plate, or stills whose count differs from the master's (logged as a warning).
std::optional<RecordedPlate> plate_behind_master(const PlateDelivery& d);

// The first still of the plate behind the master, found as plate_behind_master finds the
// plate but without judging it, for a delivery in display values whose header is to say
// what the plate's said (its primaries, its pixel aspect). None when no still is there.
// Never throws.
std::optional<std::filesystem::path> first_plate_still(const PlateDelivery& d);

// What the plate behind the master says its pixels mean, for every delivered frame's
// header (plate_stills::delivery_header): read from `plate`'s first still for a delivery in
// the plate's values, else from first_plate_still's; the header of nothing (pixel aspect 1,
// no colour attributes, no windows) when there is no still. Never throws.
plate_stills::PlateHeader delivered_plate_header(const PlateDelivery& d, const std::optional<RecordedPlate>& plate);

}  // namespace tsy::project
