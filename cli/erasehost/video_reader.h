#pragma once
// The video reading the model repository's code does: the package it reads movies
// through and the FFmpeg program that package runs.
namespace tsy::erasehost {

// The environment variable through which the video reading finds its FFmpeg program.
inline constexpr const char* FFMPEG_LOCATION_ENV = "IMAGEIO_FFMPEG_EXE";

// Once per process, before the command line is read: makes the application's
// video-array reader (backend/base/clip/video_array_io) the repository's video package,
// whatever was there; then, when FFMPEG_BIN names an existing regular file (a link to one
// counts) and IMAGEIO_FFMPEG_EXE is unset, sets the latter to the former's text; a value
// already present stays.
void read_video_as_builds_do();

}  // namespace tsy::erasehost
