#pragma once
// A folder of raw-delivery EXR frames joined into one ProRes 4444 movie by FFmpeg, for the
// readers that take a Pass 1 result only as a movie.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tsy::erasehost {

namespace fs = std::filesystem;

// "ffmpeg" on PATH first; only when there is none, FFMPEG_BIN as it stands (unset: none).
std::optional<std::string> _resolve_ffmpeg_for_dump();

// Encodes the frames "<stem>_NNNNNN.exr" of the stem most frames carry, which must run
// without a gap, into `out_path` (QuickTime whatever its extension; an existing file is
// replaced) at the whole part of `fps`. True when FFmpeg exited with 0; every answer comes
// with one diagnostic line.
bool _stitch_exr_to_prores_mov(const fs::path& exr_dir, const fs::path& out_path, double fps);

// The frames a stitch of `exr_dir` takes, in order: those of the stem most frames carry,
// when they run without a gap; none otherwise.
std::vector<fs::path> stitched_frames(const fs::path& exr_dir);

namespace detail {
// The FFmpeg argument vector, program first.
std::vector<std::string> prores_args(const std::string& ffmpeg, std::int64_t fps, std::int64_t start,
                                     const fs::path& exr_dir, const std::string& stem, const fs::path& out_path);
// Every "%" written "%%", so FFmpeg's pattern reader takes it literally.
std::string escape_percent(const std::string& text);
}  // namespace detail

}  // namespace tsy::erasehost
