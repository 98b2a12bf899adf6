/*
 * Holds the clip's state machine and the scan helpers that choose an alpha asset. There are two
 * ways to set the state: _resolve_state derives it from the assets and writes it directly, while
 * transition_to and set_error accept only moves listed in the transition table. The helpers at the
 * end look through an engine folder for the first layer that holds frames, in numeric layer order.
 */
#include "backend/shotmemo/clip_entry.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/base/clip/names.h"

namespace fs = std::filesystem;

namespace tsy::shotmemo {
namespace {

logging::Logger& log() {
    static logging::Logger logger = logging::get_logger("backend.shotmemo");
    return logger;
}

}  // namespace

std::string_view value(Shotmemo state) {
    switch (state) {
        case Shotmemo::EXTRACTING: return "EXTRACTING";
        case Shotmemo::RAW: return "RAW";
        case Shotmemo::MASKED: return "MASKED";
        case Shotmemo::READY: return "READY";
        case Shotmemo::COMPLETE: return "COMPLETE";
        case Shotmemo::ERROR: return "ERROR";
    }
    // Reached only by a number that is no member of the enum. The switch has no default, so
    // compilers can warn when a new state lacks its case.
    return "RAW";
}

// Written by hand, and shotmemo_from searches only this list: a state missing here could not be
// read back from its text.
const std::vector<Shotmemo>& all_states() {
    static const std::vector<Shotmemo> states = {Shotmemo::EXTRACTING, Shotmemo::RAW,      Shotmemo::MASKED,
                                                 Shotmemo::READY,      Shotmemo::COMPLETE, Shotmemo::ERROR};
    return states;
}

std::optional<Shotmemo> shotmemo_from(std::string_view text) {
    for (Shotmemo s : all_states()) {
        if (value(s) == text) return s;
    }
    return std::nullopt;
}

namespace detail {

// COMPLETE leads only back to READY, so set_error raises on a completed clip. ERROR leads to every
// other state except COMPLETE.
const std::map<Shotmemo, std::set<Shotmemo>>& TRANSITIONS() {
    using S = Shotmemo;
    static const std::map<Shotmemo, std::set<Shotmemo>> table = {
        {S::EXTRACTING, {S::RAW, S::ERROR}},
        {S::RAW, {S::MASKED, S::READY, S::ERROR}},
        {S::MASKED, {S::READY, S::ERROR}},
        {S::READY, {S::COMPLETE, S::ERROR}},
        {S::COMPLETE, {S::READY}},
        {S::ERROR, {S::RAW, S::MASKED, S::READY, S::EXTRACTING}},
    };
    return table;
}

}  // namespace detail

const std::set<std::string>& TRACKED_MASK_MANIFEST_SOURCES() {
    static const std::set<std::string> sources = {"sam3_interactive", "imported"};
    return sources;
}

void ClipEntry::transition_to(Shotmemo new_state) {
    // Also covers ERROR to ERROR, which the table does not list; this lets set_error replace the
    // message of a clip that has already failed.
    if (new_state == state) return;
    const auto& table = detail::TRANSITIONS();
    auto row = table.find(state);
    // Checked before any field is written, so a refused move leaves the record as it was.
    if (row == table.end() || !row->second.count(new_state)) {
        throw InvalidStateTransitionError(name, std::string(value(state)), std::string(value(new_state)));
    }
    const Shotmemo old = state;
    state = new_state;
    // An old message must not outlast the error. On a move into ERROR the text is left alone, and
    // set_error writes it after the move has succeeded.
    if (new_state != Shotmemo::ERROR) error_message.reset();
    log().debug("%s", fmt::format("Clip '{}': {} -> {}", name, value(old), value(new_state)));
}

void ClipEntry::set_error(const std::string& message) {
    transition_to(Shotmemo::ERROR);
    error_message = message;
}

// The pointer refers to a member of this record, so it must not be used after that asset is reset
// or the record is gone.
const ClipAsset* ClipEntry::alpha_asset() const {
    if (vuro_vared_asset) return &*vuro_vared_asset;
    if (mematte_asset) return &*mematte_asset;
    if (legacy_alpha_asset) return &*legacy_alpha_asset;
    return nullptr;
}

std::string ClipEntry::folder_name() const {
    // Without a separator the whole path is the name; "/a/b" gives "b".
    const auto cut = root_path.find_last_of(fs::path::preferred_separator);
    return cut == std::string::npos ? root_path : root_path.substr(cut + 1);
}

// Never yields COMPLETE or ERROR and does not touch error_message. The order is the priority:
// sufficient alpha, then mask, then a movie input, then RAW.
void ClipEntry::_resolve_state() {
    if (const ClipAsset* alpha = alpha_asset()) {
        // With no input there is no length to compare against, so any alpha asset counts as
        // enough.
        if (!input_asset) {
            state = Shotmemo::READY;
            return;
        }
        // The in/out range replaces the full length: 20 alpha frames satisfy a 20-frame range of a
        // 100-frame input, but without the range they are partial (20/100) and the checks below
        // decide.
        const std::int64_t required = in_out_range ? in_out_range->frame_count() : input_asset->frame_count;
        if (alpha->frame_count >= required) {
            state = Shotmemo::READY;
            return;
        }
        log().info("%s", fmt::format("Clip '{}': partial alpha ({}/{}{}), staying at lower state", name,
                                     alpha->frame_count, required, in_out_range ? " in/out range" : " total"));
    }
    if (mask_asset) {
        state = Shotmemo::MASKED;
        return;
    }
    if (input_asset && input_asset->asset_type == ASSET_VIDEO) {
        state = Shotmemo::EXTRACTING;
        return;
    }
    state = Shotmemo::RAW;
}

// Sorting by the parsed number puts layer_2 before layer_10, which sorting by name would not. A
// missing or unreadable parent gives an empty list, not an exception.
std::vector<std::string> _sorted_layer_dirs(const std::string& parent) {
    std::vector<std::pair<std::int64_t, std::string>> found;
    std::error_code ec;
    fs::directory_iterator it(parent, ec);
    if (ec) return {};
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return {};
        std::string entry_name = it->path().filename().string();
        auto number = names::parse_tag(entry_name, "layer");
        if (!number) continue;
        // A separate error code, so that one entry that cannot be examined is skipped and does not
        // end the scan.
        std::error_code dir_ec;
        if (!fs::is_directory(fs::path(parent) / entry_name, dir_ec)) continue;
        found.emplace_back(*number, std::move(entry_name));
    }
    // A failed increment can leave the iterator at the end, which stops the loop before the check
    // inside it runs. Without this test a partial list would look complete.
    if (ec) return {};
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    out.reserve(found.size());
    for (auto& [number, entry_name] : found) out.push_back(std::move(entry_name));
    return out;
}

std::optional<ClipAsset> _first_sequence_asset(const std::string& engine_dir) {
    std::error_code ec;
    if (!fs::is_directory(engine_dir, ec)) return std::nullopt;
    for (const auto& layer : _sorted_layer_dirs(engine_dir)) {
        ClipAsset asset((fs::path(engine_dir) / layer).string(), ASSET_SEQUENCE);
        // Constructing the asset has already counted its frames, so empty layers are passed over
        // here. An error while listing a layer folder is thrown by that constructor and is not
        // caught here.
        if (asset.frame_count > 0) return asset;
    }
    ClipAsset flat(engine_dir, ASSET_SEQUENCE);
    if (flat.frame_count > 0) return flat;
    return std::nullopt;
}

}  // namespace tsy::shotmemo
