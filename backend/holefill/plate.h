#pragma once
// Where a clip's plate lies on disk and how large its frames are.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace tsy::shotmemo {
struct ClipEntry;
}
namespace tsy::progress {
class ProgressContext;
}

namespace tsy::holefill {

namespace fs = std::filesystem;

// (done, total) while a frame-folder lookup rebuilds a missing sequence.
using FolderProgress = std::function<void(std::int64_t, std::int64_t)>;

// A clip-like record: the clip record, or a record that offers some of its members (a
// farm task's clip snapshot, a test double). Its frame-folder resolver comes in up to three
// forms, tried in this order: with a kind and a progress callback, with a kind alone, with
// no arguments (the record's own default kind). A form that is absent, or that fails with
// a TypeError, gives way to the next; the last form's TypeError reaches the caller.
struct PlateClip {
    std::function<std::optional<std::string>(const std::string& kind, const FolderProgress& on_progress)>
        frames_dir_with_progress{};
    std::function<std::optional<std::string>(const std::string& kind)> frames_dir_of_kind{};
    std::function<std::optional<std::string>()> frames_dir{};
    std::optional<std::string> model_input{};       // the input chosen for the models
    std::optional<std::string> input_asset_path{};  // the sequence folder, or an unextracted movie
    std::optional<std::string> name{};              // none: "clip"
    std::optional<std::string> root_path{};         // none: no video-metadata record
};

// The clip record as a clip-like record: its resolver takes both the kind and the callback.
PlateClip plate_clip_of(const shotmemo::ClipEntry& clip);

// The plate sequence to read ("master": the PNG8 master the models read; "proxy": the
// viewer's JPEG proxy): the resolver's non-empty answer, else a file-not-found error when
// a chosen model input is missing, else the input asset's path (a movie file for a clip not
// yet extracted), else a file-not-found error. A rebuild's progress goes to the context.
fs::path _resolve_plate_dir(const PlateClip& clip, progress::ProgressContext* ctx = nullptr,
                            const std::string& kind = "master");

// The plate's frame size (width, height): the probe of the first LDR frame, else the first
// plate frame in path order that decodes, else the clip's video-metadata record, else (0, 0).
std::pair<std::int64_t, std::int64_t> _plate_frame_size(const fs::path& plate_dir, const PlateClip& clip);

}  // namespace tsy::holefill
