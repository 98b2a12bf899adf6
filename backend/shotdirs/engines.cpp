/*
 * Holds the registry of alpha engines and answers questions about it: which engines run, are kept
 * or are exported, and what label, image format and colour each has. Most lookups scan the one
 * registry table directly, while labels and folder names are resolved through reverse maps built
 * from it on first use. Colours go from an engine name to a spectrum token, from there to a hex
 * value, and for Nuke through punch_hex_for_nuke(), which raises saturation and caps brightness in
 * HSV.
 */
#include "backend/shotdirs/engines.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "backend/base/core/errors.h"
#include "backend/base/mattes/matte_roles.h"
#include "backend/base/core/values.h"
#include "backend/base/mattes/vuro_vared_names.h"
#include "backend/shotdirs/tree.h"

namespace tsy::shotdirs {
namespace {

namespace roles = tsy::matte_roles;
namespace el_names = tsy::vuro_vared::names;

// Row order is the order of the id lists built from the table. Fields left out have a meaning: no
// folder means the id is the folder name, no `runs` means the engine runs, no `kept` means it is
// not kept.
EngineRegistry build_registry() {
    EngineRegistry r;
    r.push_back({"ma2", EngineRow{.label = "MA2", .fmt = "png", .spectrum = "SPECTRUM_ORANGE",
                                  .runs = false, .kept = true}});
    r.push_back({std::string(el_names::ENGINE),
                 EngineRow{.label = "Pre Soft", .folder = "Pre_Soft", .fmt = "png",
                           .spectrum = "SPECTRUM_YELLOW"}});
    r.push_back({"mematte", EngineRow{.label = roles::label(roles::SOFT),
                                      .folder = roles::folder(roles::SOFT), .fmt = "png",
                                      .spectrum = "SPECTRUM_CYAN"}});
    r.push_back({"sam", EngineRow{.label = roles::label(roles::HARD),
                                  .folder = roles::folder(roles::HARD), .fmt = "png",
                                  .spectrum = "SPECTRUM_RED"}});
    r.push_back({"inverted", EngineRow{.label = "Inverted", .fmt = "png", .runs = false}});
    return r;
}

// Created on first use, so code that runs during static initialisation elsewhere still finds a
// filled table.
EngineRegistry& registry() {
    static EngineRegistry table = build_registry();
    return table;
}

// The transparent comparator std::less<> lets lookup() search with a string_view without building
// a string.
struct ReverseMaps {
    std::map<std::string, std::string, std::less<>> label_to_id;
    std::map<std::string, std::string, std::less<>> folder_to_id;
};

// Built once from the finished registry; a later row with an equal key replaces an
// earlier one.
const ReverseMaps& reverse_maps() {
    static const ReverseMaps maps = [] {
        ReverseMaps m;
        for (const auto& [id, row] : registry()) {
            m.label_to_id[row.label] = id;
            m.folder_to_id[row.folder ? *row.folder : id] = id;
        }
        return m;
    }();
    return maps;
}

std::optional<std::string> lookup(const std::map<std::string, std::string, std::less<>>& map,
                                  std::string_view key) {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

std::string_view trim(std::string_view s) {
    // The cast is required: std::isspace is undefined for a negative char, which bytes of
    // non-ASCII text can be.
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<std::string_view> spectrum_hex_of(std::string_view token) {
    for (const auto& [key, hex] : SPECTRUM_HEX) {
        if (key == token) return hex;
    }
    return std::nullopt;
}

// std::fmod keeps the sign of its argument, so a negative hue has to be wrapped: -0.25 becomes
// 0.75. A tiny negative value can round up to exactly 1.0, which the caller's sector arithmetic
// allows for.
double python_mod1(double x) {
    double r = std::fmod(x, 1.0);
    if (r < 0) r += 1.0;
    return r;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

const EngineRegistry& ALPHA_ENGINES() { return registry(); }

// Exact, case-sensitive match, null when unknown. The pointer leads into the registry itself, so
// do not keep it across a change to the table.
const EngineRow* engine_row(std::string_view engine) {
    for (const auto& [id, row] : registry()) {
        if (id == engine) return &row;
    }
    return nullptr;
}

std::vector<std::string> alpha_engine_ids() {
    std::vector<std::string> out;
    for (const auto& entry : registry()) out.push_back(entry.first);
    return out;
}

// Only a row that says `runs = false` stops an engine, so an unknown name counts as runnable. Case
// is folded here, unlike in engine_row(): "MA2" finds the row "ma2" and gives false.
bool engine_runs(std::string_view engine) {
    std::string lowered(engine);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const EngineRow* row = engine_row(lowered);
    return !row || row->runs.value_or(true);
}

// Depends on `kept` alone. "inverted" does not run either, but is absent here because its row does
// not set the flag.
std::vector<std::string> kept_retired_engine_ids() {
    std::vector<std::string> out;
    for (const auto& [id, row] : registry()) {
        if (row.kept.value_or(false)) out.push_back(id);
    }
    return out;
}

std::vector<std::string> runnable_engine_ids() {
    std::vector<std::string> out;
    for (const auto& entry : registry()) {
        if (engine_runs(entry.first)) out.push_back(entry.first);
    }
    return out;
}

std::vector<std::string> export_alpha_engine_ids() {
    std::vector<std::string> out;
    for (auto& id : runnable_engine_ids()) {
        if (std::find(NOT_EXPORTED_ENGINE_IDS.begin(), NOT_EXPORTED_ENGINE_IDS.end(), id) ==
            NOT_EXPORTED_ENGINE_IDS.end()) {
            out.push_back(id);
        }
    }
    return out;
}

// "sam" is taken out and appended, so it comes last exactly once wherever its row stands, and is
// present even if the registry marks it as not running.
std::vector<std::string> representative_engine_ids() {
    std::vector<std::string> out;
    for (auto& id : runnable_engine_ids()) {
        if (id != "sam") out.push_back(id);
    }
    out.push_back("sam");
    return out;
}

// REVIEW_FIX is answered before the registry is asked. An unknown engine comes back as its own
// label, so the result can be shown as it is.
std::string label_for(std::string_view engine) {
    if (engine == REVIEW_FIX) return std::string(REVIEW_FIX_LABEL);
    if (const EngineRow* row = engine_row(engine)) return row->label;
    return std::string(engine);
}

// Takes the label exactly as written, with no trimming or case folding; engine_id_from_token() is
// the lenient way in.
std::optional<std::string> id_for_label(std::string_view label) {
    return lookup(reverse_maps().label_to_id, label);
}

std::string fmt_for(std::string_view engine) {
    const EngineRow* row = engine_row(engine);
    return row && row->fmt ? *row->fmt : std::string("png");
}

// Accepts whatever engine_id_from_token() resolves: an id, a label or a folder path. An unresolved
// name and an engine without a colour, such as "inverted", both give none.
std::optional<std::string> spectrum_token_for(std::string_view engine) {
    const auto id = detail::engine_id_from_token(engine);
    if (!id) return std::nullopt;
    const EngineRow* row = engine_row(*id);
    if (!row || !row->spectrum || row->spectrum->empty()) return std::nullopt;
    return *row->spectrum;
}

// Empty when the engine is unknown, has no token, or has a token that SPECTRUM_HEX does not list;
// callers cannot tell these apart.
std::string spectrum_hex_for(std::string_view engine) {
    const auto token = spectrum_token_for(engine);
    if (!token || token->empty()) return "";
    return std::string(spectrum_hex_of(*token).value_or(""));
}

std::string spectrum_hex_for_nuke(std::string_view engine) {
    return nuke_hex_for_token(spectrum_token_for(engine).value_or(""));
}

// An unlisted token gives an empty string, but a listed value that is not a valid colour raises
// ValueError from parse_hex().
std::string nuke_hex_for_token(std::string_view token) {
    const auto hex = spectrum_hex_of(token);
    if (!hex || hex->empty()) return "";
    return detail::punch_hex_for_nuke(*hex);
}

namespace detail {

// Tries the whole text as an id, then as a label, and only then its last path part as id, folder
// and label. The whole text goes first so that a label containing a slash is not cut. For example
// "x\Pre_Soft\" becomes "x/Pre_Soft", whose leaf "Pre_Soft" gives the id of the "Pre Soft" row.
std::optional<std::string> engine_id_from_token(std::string_view token) {
    const std::string_view raw = trim(token);
    if (raw.empty()) return std::nullopt;
    if (engine_row(raw)) return std::string(raw);
    if (auto id = lookup(reverse_maps().label_to_id, raw)) return id;
    std::string slashed(raw);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    while (!slashed.empty() && slashed.back() == '/') slashed.pop_back();
    const auto cut = slashed.rfind('/');
    const std::string leaf = cut == std::string::npos ? slashed : slashed.substr(cut + 1);
    if (engine_row(leaf)) return leaf;
    if (auto id = lookup(reverse_maps().folder_to_id, leaf)) return id;
    return lookup(reverse_maps().label_to_id, leaf);
}

// Gives channels from 0 to 1. Leading "#" signs are optional, and characters after the sixth digit
// are ignored: "#FF8000CC" gives 1.0, 128/255 and 0.0. The three-digit short form is refused.
std::array<double, 3> parse_hex(std::string_view hx) {
    std::string_view s = trim(hx);
    while (!s.empty() && s.front() == '#') s.remove_prefix(1);
    if (s.size() < 6) {
        throw ValueError("not a #RRGGBB colour: " + values::repr(hx));
    }
    std::array<double, 3> out{};
    for (int i = 0; i < 3; ++i) {
        const int hi = hex_digit(s[2 * i]);
        const int lo = hex_digit(s[2 * i + 1]);
        if (hi < 0 || lo < 0) throw ValueError("not a #RRGGBB colour: " + values::repr(hx));
        out[i] = (hi * 16 + lo) / 255.0;
    }
    return out;
}

std::string format_hex(double r, double g, double b) {
    auto channel = [](double c) {
        // 0.5 gives 127.5, which rounds to the even 128 and prints as "80". The clamp comes before
        // the cast, so a slightly overshooting channel still prints as two digits.
        double v = std::nearbyint(c * 255.0);  // ties to even in the default rounding mode
        v = std::min(v, 255.0);
        v = std::max(v, 0.0);
        return static_cast<int>(v);
    };
    return fmt::format("#{:02X}{:02X}{:02X}", channel(r), channel(g), channel(b));
}

std::string punch_hex_for_nuke(std::string_view hex_color) {
    const auto [r, g, b] = parse_hex(hex_color);
    // RGB -> HSV (hexcone).
    const double maxc = std::max({r, g, b});
    const double minc = std::min({r, g, b});
    double h = 0.0, s = 0.0;
    const double v = maxc;
    // Skipped for greys and black, which avoids dividing by a zero spread or a zero maximum. Hue
    // and saturation then stay 0.
    if (maxc != minc) {
        const double c = maxc - minc;
        s = c / maxc;
        const double rc = (maxc - r) / c, gc = (maxc - g) / c, bc = (maxc - b) / c;
        // Exact comparison works because maxc is a copy of one of the channels. "#FF0080" takes
        // this branch with gc = 1 and bc about 0.498, so h is about -0.502 and wraps to about
        // 0.916, near the end of the hue circle.
        if (r == maxc) {
            h = bc - gc;
        } else if (g == maxc) {
            h = 2.0 + rc - bc;
        } else {
            h = 4.0 + gc - rc;
        }
        h = python_mod1(h / 6.0);
    }
    // The floor applies to greys too: with hue 0 they come out tinted red. The cap is applied last
    // and so wins over the gain.
    const double s2 = std::min(std::max(s * NUKE_S_GAIN, NUKE_S_FLOOR), NUKE_S_CAP);
    const double v2 = std::min(v, NUKE_V_CAP);
    // HSV -> RGB (hexcone); s2 is never 0.
    const int sector = static_cast<int>(std::floor(h * 6.0));
    const double f = h * 6.0 - sector;
    const double p = v2 * (1.0 - s2);
    const double q = v2 * (1.0 - s2 * f);
    const double t = v2 * (1.0 - s2 * (1.0 - f));
    // A hue rounded up to 1.0 gives sector 6 with f = 0; the modulo brings it back to sector 0,
    // which is the same red. The "#FF0080" hue, about 5.498 after scaling, lands in sector 5, the
    // default case.
    switch (((sector % 6) + 6) % 6) {
        case 0: return format_hex(v2, t, p);
        case 1: return format_hex(q, v2, p);
        case 2: return format_hex(p, v2, t);
        case 3: return format_hex(p, q, v2);
        case 4: return format_hex(t, p, v2);
        default: return format_hex(v2, p, q);
    }
}

// Hands out the live table for changing. engine_row() and the id lists see an edit at once, and
// containers() rebuilds when ids or folders differ, but the reverse maps keep what they held at
// their first use.
EngineRegistry& alpha_engines_for_test() { return registry(); }

}  // namespace detail

}  // namespace tsy::shotdirs
