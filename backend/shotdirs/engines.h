#pragma once
// The alpha engine registry: one row per source of a per-layer alpha that can stand in
// a clip's "alpha" folder, in registry order, with its label, folder, frame format,
// palette colour and run flags; the factory palette; and the punch that derives the
// tile colours of Nuke graphs from it.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tsy::shotdirs {

// One registry row; an absent field takes its default (see the accessors below).
struct EngineRow {
    std::string label;
    std::optional<std::string> folder = std::nullopt;    // default: the engine id
    std::optional<std::string> fmt = std::nullopt;       // default: "png"
    std::optional<std::string> spectrum = std::nullopt;  // default: no colour
    std::optional<bool> runs = std::nullopt;             // default: true
    std::optional<bool> kept = std::nullopt;             // default: false
};

using EngineRegistry = std::vector<std::pair<std::string, EngineRow>>;

// The registry, in registry order: "ma2", "vuro_vared", "mematte", "sam", "inverted".
// Built once; read-only for every caller.
const EngineRegistry& ALPHA_ENGINES();
// The row of an id, or null when the registry lacks it.
const EngineRow* engine_row(std::string_view engine);

// Ids whose alpha is not packed into the export matte sequence.
inline constexpr std::array<std::string_view, 2> NOT_EXPORTED_ENGINE_IDS = {"vuro_vared",
                                                                           "mematte"};

// Palette token -> factory colour (dark theme), in palette order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> SPECTRUM_HEX = {{
    {"SPECTRUM_RED", "#FF6A5A"},
    {"SPECTRUM_ORANGE", "#FFA04A"},
    {"SPECTRUM_YELLOW", "#F5D650"},
    {"SPECTRUM_GREEN", "#72D87C"},
    {"SPECTRUM_CYAN", "#5CDDE8"},
    {"SPECTRUM_BLUE", "#5C9BFF"},
    {"SPECTRUM_VIOLET", "#B78BFF"},
}};

// Each call builds a new list; changing it changes nothing in the registry.
std::vector<std::string> alpha_engine_ids();
std::vector<std::string> kept_retired_engine_ids();
std::vector<std::string> runnable_engine_ids();
std::vector<std::string> export_alpha_engine_ids();
std::vector<std::string> representative_engine_ids();

// The row's `runs` for `engine` lower-cased; true without a row or field.
bool engine_runs(std::string_view engine);
// "Review fix" for REVIEW_FIX, the row's label, else the id itself.
std::string label_for(std::string_view engine);
// The id whose label is exactly `label`.
std::optional<std::string> id_for_label(std::string_view label);
// The row's frame format; "png" for an unknown id.
std::string fmt_for(std::string_view engine);

// These take an id, a display label, a folder name or a folder path (either slash).
std::optional<std::string> spectrum_token_for(std::string_view engine);
std::string spectrum_hex_for(std::string_view engine);       // "" without a token
std::string spectrum_hex_for_nuke(std::string_view engine);  // "" without a token
// The punched tile colour of a palette token; "" for an empty or unknown token.
std::string nuke_hex_for_token(std::string_view token);

namespace detail {
inline constexpr double NUKE_S_GAIN = 1.15;
inline constexpr double NUKE_S_FLOOR = 0.58;
inline constexpr double NUKE_S_CAP = 0.78;
inline constexpr double NUKE_V_CAP = 0.84;

std::optional<std::string> engine_id_from_token(std::string_view token);
// "#RRGGBB" (white space and leading "#" signs allowed) -> fractions; ValueError when
// fewer than six hex digits remain.
std::array<double, 3> parse_hex(std::string_view hx);
std::string format_hex(double r, double g, double b);
std::string punch_hex_for_nuke(std::string_view hex_color);

// The registry as a mutable table, for tests that change it to see the container
// cache follow. Production code never calls this.
EngineRegistry& alpha_engines_for_test();
}  // namespace detail

}  // namespace tsy::shotdirs
