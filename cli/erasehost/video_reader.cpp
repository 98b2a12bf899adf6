/*
 * Replaces the frame reader in the engine's shared video package with one that forwards to the
 * application's reader, then hands FFMPEG_BIN on through the environment variable that reader
 * uses.
 */
#include "cli/erasehost/video_reader.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "backend/base/clip/video_array_io.h"
#include "engines/erase_cpu/video_package.h"

namespace tsy::erasehost {

namespace {

std::vector<cv::Mat> read_through_video_array_io(const std::filesystem::path& movie,
                                                 const erase_cpu::VideoReadRequest& request) {
    // A grey request also switches on nearest, so scaling picks existing pixel values and blends
    // no in-between levels.
    return video_array_io::read_frames(movie, video_array_io::ReadOptions{.max_frames = request.max_frames,
                                                                          .width = request.width,
                                                                          .height = request.height,
                                                                          .grey = request.grey,
                                                                          .nearest = request.grey});
}

}  // namespace

void read_video_as_builds_do() {
    // Stops the build if the two names drift apart; otherwise the setenv below could fill a
    // variable the reader does not look up.
    static_assert(std::string_view(FFMPEG_LOCATION_ENV) == video_array_io::FFMPEG_EXE_ENV);
    erase_cpu::video_package().read_frames = erase_cpu::ReadFramesFn(erase_cpu::StreamingReader{
        &read_through_video_array_io, [](const std::filesystem::path& movie, const erase_cpu::VideoReadRequest& request) {
            return erase_cpu::open_ffmpeg_frames(movie, request);
        }});
    const char* bin = std::getenv("FFMPEG_BIN");
    if (!bin || !*bin) return;
    std::error_code ec;
    // With the error code passed in, a path that cannot be examined counts as no file and leaves
    // the environment alone instead of throwing.
    if (!std::filesystem::is_regular_file(bin, ec)) return;
    ::setenv(FFMPEG_LOCATION_ENV, bin, /*overwrite=*/0);
}

}  // namespace tsy::erasehost
