/*
 * Finds the folder or movie a clip's plate is read from, and the pixel size of its frames, by
 * working down a list of sources until one answers. The folder lookup reports failure by throwing,
 * while the size lookup turns failed reads into a fall to the next source and ends at a zero size
 * that callers have to check for.
 */
#include "backend/holefill/plate.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/ffmpeg_tools.h"
#include "backend/base/clip/frame_io.h"
#include "backend/holefill/nuke_script.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"
#include "backend/base/jobs/progress.h"
#include "backend/holefill/geometry.h"
#include "backend/shotmemo/clip_entry.h"

namespace tsy::holefill {

namespace {

[[noreturn]] void not_found(const std::string& message) {
    throw fs::filesystem_error(message, std::make_error_code(std::errc::no_such_file_or_directory));
}

// Only a TypeError moves on to the next form. An empty answer is final, and other exceptions pass
// to the caller. The progress callback reaches the first form alone.
std::optional<std::string> resolve(const PlateClip& clip, const std::string& kind, const FolderProgress& on_progress) {
    if (clip.frames_dir_with_progress) {
        try {
            return clip.frames_dir_with_progress(kind, on_progress);
        } catch (const TypeError&) {
        }
    }
    if (clip.frames_dir_of_kind) {
        try {
            return clip.frames_dir_of_kind(kind);
        } catch (const TypeError&) {
        }
    }
    if (clip.frames_dir) return clip.frames_dir();
    return std::nullopt;
}

std::string lower(std::string s) {
    // The cast to unsigned char matters because std::tolower is undefined for negative values,
    // which a plain char can hold for non-ASCII bytes.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::optional<std::pair<std::int64_t, std::int64_t>> scan_plate_frames(const fs::path& plate_dir) {
    try {
        std::vector<fs::path> entries;
        for (const auto& e : fs::directory_iterator(plate_dir)) entries.push_back(e.path());
        // Directory iteration has no guaranteed order, so sorting makes the chosen frame
        // repeatable. The order is by path text: frame_10 comes before frame_2.
        std::sort(entries.begin(), entries.end());
        for (const fs::path& p : entries) {
            std::error_code ec;
            // With the error code overload, an entry that cannot be examined is skipped instead of
            // ending the scan by an exception.
            if (!fs::is_regular_file(p, ec) || !nuke_script::PLATE_EXTS.count(lower(p.extension().string()))) continue;
            const auto image = frame_io::read_cv_image(p.string(), cv::IMREAD_UNCHANGED);
            if (!image || image->empty()) continue;
            return std::pair<std::int64_t, std::int64_t>{image->cols, image->rows};
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<std::pair<std::int64_t, std::int64_t>> sidecar_size(const PlateClip& clip) {
    try {
        if (!clip.root_path) return std::nullopt;
        const auto record = ffmpeg_tools::read_video_metadata(*clip.root_path);
        if (!record || !record->is_object() || record->empty()) return std::nullopt;
        // A missing field reads as 0, so a record with width 1920 and no height fails the test
        // below and gives no size.
        const std::int64_t w = values::to_int(record->value("width", Json(0)));
        const std::int64_t h = values::to_int(record->value("height", Json(0)));
        if (w > 0 && h > 0) return std::pair<std::int64_t, std::int64_t>{w, h};
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace

PlateClip plate_clip_of(const shotmemo::ClipEntry& clip) {
    PlateClip p;
    // The resolver keeps a pointer to the clip record, so the record must outlive the returned
    // PlateClip. The fields below are copies and do not follow later changes to the record.
    const shotmemo::ClipEntry* record = &clip;
    p.frames_dir_with_progress = [record](const std::string& kind, const FolderProgress& on_progress) {
        return record->frames_dir({.kind = kind, .on_progress = on_progress});
    };
    p.model_input = clip.model_input;
    if (clip.input_asset) p.input_asset_path = clip.input_asset->path;
    p.name = clip.name;
    p.root_path = clip.root_path;
    return p;
}

fs::path _resolve_plate_dir(const PlateClip& clip, progress::ProgressContext* ctx, const std::string& kind) {
    const FolderProgress on_progress = ctx ? ctx->proxy_progress() : FolderProgress{};
    const std::optional<std::string> answer = resolve(clip, kind, on_progress);
    if (answer && !answer->empty()) return fs::path(*answer);
    const std::string name = clip.name.value_or("clip");
    // This check comes before the input asset is considered, so a missing chosen input is reported
    // and not silently replaced by different footage.
    if (clip.model_input) not_found("the input chosen for the models is missing in '" + name + "'");
    if (!clip.input_asset_path || clip.input_asset_path->empty())
        not_found("no proxy frames or input asset available for '" + name + "'");
    return fs::path(*clip.input_asset_path);
}

std::pair<std::int64_t, std::int64_t> _plate_frame_size(const fs::path& plate_dir, const PlateClip& clip) {
    // A failed probe is not an error here; it hands over to the folder scan, which can also use
    // frames the probe could not measure.
    try {
        return _probe_plate_dimensions(plate_dir);
    } catch (const std::exception&) {
    }
    if (auto size = scan_plate_frames(plate_dir)) return *size;
    if (auto size = sidecar_size(clip)) return *size;
    return {0, 0};
}

}  // namespace tsy::holefill
