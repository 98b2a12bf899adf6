#pragma once
// The layer and instance ids a clip's files carry in their names, so that a session whose
// record lost its counters never hands out an id whose masks and mattes are on disk.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace tsy::ids_on_disk {

// The highest layer or instance id that a name below a clip's alpha folder carries
// (layer_<id>, obj_<id>, layer_<id>_obj_<id>.<disk>.png, layer_<id>.run_settings.json),
// looked for in the alpha folder and the folders below it that are not a layer's or an
// instance's own; none when no name carries one. Folders that cannot be listed are passed
// over.
std::optional<std::int64_t> highest_id_on_disk(const std::filesystem::path& alpha_dir);

}  // namespace tsy::ids_on_disk
