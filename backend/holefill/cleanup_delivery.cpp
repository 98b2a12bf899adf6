/*
 * Builds the names of a removal run step by step: layer names become a token, the token becomes
 * part of a stem, and the stem plus a number becomes a frame's file name. It only composes text
 * and paths; no folder is created here.
 */
#include "backend/holefill/cleanup_delivery.h"

#include <cctype>

#include <fmt/format.h>

#include "backend/base/clip/names.h"

namespace tsy::cleanup_delivery {

namespace {

std::string clean_name(const std::string& name) {
    std::string out;
    bool gap = false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '_') {
            // A gap is written only before the next kept character and never first, so outer junk
            // vanishes: " Red car (2) " gives "Red_car_2".
            if (gap && !out.empty()) out += '_';
            out += c;
            gap = false;
        } else {
            gap = true;
        }
    }
    return out;
}

}  // namespace

std::string layer_token_for(const std::vector<std::optional<std::string>>& layer_names,
                            const std::vector<std::int64_t>& layer_ids, std::int64_t layer_id) {
    if (layer_ids.empty()) return fmt::format("layer{}", layer_id);
    std::string token;
    for (std::size_t i = 0; i < layer_ids.size(); ++i) {
        std::string piece;
        // The name list may be shorter than the ids: ids 3 and 7 with the single name "Sky" give
        // "Sky+layer7".
        if (i < layer_names.size() && layer_names[i]) piece = clean_name(*layer_names[i]);
        if (piece.empty()) piece = fmt::format("layer{}", layer_ids[i]);
        if (!token.empty()) token += '+';
        token += piece;
    }
    // Every delivered frame's name carries the token: held to a length that leaves the
    // name within the file system's limit, however long the layers' names.
    return names::fit_part(token, TOKEN_MAX_BYTES);
}

NameParts name_parts(const std::string& kind, const std::string& token, std::int64_t layer_id, std::int64_t version) {
    return NameParts{kind, token, layer_id, version};
}

std::string delivery_stem(const NameParts& parts) {
    // Three digits are a minimum width: version 7 gives v007, and 1000 gives v1000.
    return fmt::format("TSY_{}_{}_v{:03d}", parts.kind, parts.token, parts.version);
}

std::string delivered_frame_name(const std::string& stem, std::int64_t frame) {
    return fmt::format("{}_{:06d}.exr", stem, frame);
}

std::filesystem::path sequence_dir(const std::filesystem::path& run_dir) { return run_dir / SEQUENCE_DIR; }
std::filesystem::path proxy_dir(const std::filesystem::path& run_dir) { return run_dir / PROXY_DIR; }

}  // namespace tsy::cleanup_delivery
