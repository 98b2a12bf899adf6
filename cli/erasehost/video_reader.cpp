#include "cli/erasehost/video_reader.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tsy::erasehost {

void read_video_as_builds_do() {
    const char* bin = std::getenv("FFMPEG_BIN");
    if (!bin || !*bin) return;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(bin, ec)) return;
    ::setenv(FFMPEG_LOCATION_ENV, bin, /*overwrite=*/0);
}

}  // namespace tsy::erasehost
