#pragma once
// The inputs of a clip and the one chosen for the models. Every input is a folder under
// the clip's "source" folder ("source/<input id>") holding its lossless PNG master in
// "frames" and the viewer's JPEG mirror in "proxy"; the clip's own plate is "plate_1".
// Which added input the models read is kept in the clip's service folder, in
// ".tessaly/clip_inputs.json" under "models_input"; no record (or the own plate) means
// the clip's own plate.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tsy::clip_inputs {

// The input id of the clip's own plate.
inline constexpr std::string_view OWN_PLATE = "plate_1";
// The record of the chosen input, relative to the clip root.
inline constexpr std::string_view CHOICE_FILE = ".tessaly/clip_inputs.json";
inline constexpr std::string_view CHOICE_KEY = "models_input";

// True for an id that is one plain folder name (no separator, not "." or "..", no NUL,
// not empty).
bool is_valid_input_id(std::string_view input_id);

// The added input the models read, or none while the clip's own plate is chosen. A
// missing or unreadable record, a value that is not a valid id, and the own plate's id
// all give none. The input's folders need not exist.
std::optional<std::string> models_input(const std::filesystem::path& clip_root);

// Records the choice (none or the own plate's id remove it). ValueError for an id that is
// not a plain folder name; filesystem_error when the record cannot be written.
void set_models_input(const std::filesystem::path& clip_root, const std::optional<std::string>& input_id);

// "<root>/source/<id>/frames" and "<root>/source/<id>/proxy". Nothing is checked on disk;
// ValueError for an invalid id.
std::filesystem::path frames_dir(const std::filesystem::path& clip_root, std::string_view input_id);
std::filesystem::path proxy_dir(const std::filesystem::path& clip_root, std::string_view input_id);

// The id of the input whose master folder `plate_dir` is (compared after lexical
// normalisation of both sides made absolute), or none for a folder that is no input's
// master.
std::optional<std::string> input_of_master(const std::filesystem::path& clip_root,
                                           const std::filesystem::path& plate_dir);

}  // namespace tsy::clip_inputs
