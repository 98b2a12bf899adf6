#pragma once
// How an object-removal run names what it delivers: the layer token from the layers whose
// objects it removes, the naming parts of one run, the file stem of its frames and the
// folders inside the run folder that hold them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tsy::cleanup_delivery {

inline constexpr const char* SEQUENCE_DIR = "frames";
inline constexpr const char* PROXY_DIR = "proxy";
// The longest layer token: room for the stem's kind and version, the frame number, the
// extension and a staging name's tag within names::NAME_MAX_BYTES.
inline constexpr std::size_t TOKEN_MAX_BYTES = 120;

// The token of the layers `layer_ids` (with their display names, none where a layer has
// none, in the same order): each name reduced to letters, digits, "-" and "_" (runs of
// anything else become one "_"), "layer<id>" for a layer without a usable name, joined by
// "+". No ids: "layer<layer_id>". A token longer than TOKEN_MAX_BYTES is cut to that
// length with a short digest of the whole token at its end (names::fit_part), so that the
// frames' names stay within the file system's limit and two runs' tokens stay apart.
std::string layer_token_for(const std::vector<std::optional<std::string>>& layer_names,
                            const std::vector<std::int64_t>& layer_ids, std::int64_t layer_id);

struct NameParts {
    std::string kind;
    std::string token;
    std::int64_t layer_id = 0;
    std::int64_t version = 0;
    bool operator==(const NameParts&) const = default;
};

NameParts name_parts(const std::string& kind, const std::string& token, std::int64_t layer_id, std::int64_t version);

// "TSY_<kind>_<token>_v<NNN>": the stem before each frame's number.
std::string delivery_stem(const NameParts& parts);
// The name the engine delivers the frame of disk number `frame` under: "<stem>_<NNNNNN>.exr".
std::string delivered_frame_name(const std::string& stem, std::int64_t frame);

// The run's delivered sequence and its viewer proxies, inside the run folder.
std::filesystem::path sequence_dir(const std::filesystem::path& run_dir);
std::filesystem::path proxy_dir(const std::filesystem::path& run_dir);

}  // namespace tsy::cleanup_delivery
