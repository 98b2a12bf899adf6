#pragma once
// One frame source of a clip: a folder of frame images ("sequence") or a movie file
// ("video"), with its frame count, counted once when the asset is made.
#include <cstdint>
#include <string>
#include <vector>

namespace tsy::shotmemo {

inline constexpr const char* ASSET_SEQUENCE = "sequence";
inline constexpr const char* ASSET_VIDEO = "video";

struct ClipAsset {
    std::string path;
    std::string asset_type;
    std::int64_t frame_count = 0;

    // Counts the frames: the frame-named entries of a sequence folder (0 when the folder is
    // missing; a listing error of an existing folder is thrown), the frame count a movie
    // reports when it can be opened (a movie that cannot be opened keeps `frame_count`; a
    // failure inside the video library gives 0 and a debug line). Other kinds keep the count.
    ClipAsset(std::string path, std::string asset_type, std::int64_t frame_count = 0);

    // Frame file names (not paths) of a sequence in natural order; empty for any other kind or
    // a missing folder. Listed afresh on every call.
    std::vector<std::string> get_frame_files() const;

    // True for a sequence whose first frame in natural order ends with ".exr" in any case.
    bool is_exr_sequence() const;

    bool operator==(const ClipAsset&) const = default;
};

}  // namespace tsy::shotmemo
