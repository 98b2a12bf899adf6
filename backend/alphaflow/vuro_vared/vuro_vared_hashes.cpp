/*
 * Reduces settings and mask files to small values that can be kept and compared later. Settings go
 * through one canonical text into SHA-1, so equal members give equal digests whatever their order;
 * the range-free digest filters first and then takes the same path. Files are judged by size and
 * modification time. The changed-mask comparison needs both sides in the name-to-text form that
 * the frame fingerprints produce.
 */
#include "backend/alphaflow/vuro_vared/vuro_vared_hashes.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "backend/base/clip/layer_crop.h"
#include "backend/base/core/file_identity.h"
#include "backend/base/core/values.h"

namespace tsy::alphaflow {

namespace {

std::string sha1_hex(const std::string& text) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(2 * SHA_DIGEST_LENGTH);
    // High four bits first, then the low four: byte 63 becomes "3f".
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

bool is_image_name(std::string name) {
    // The name is a copy, so the caller's stays as it was. The unsigned char matters because
    // tolower is undefined for negative values, which bytes of non-ASCII names can be.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    auto ends = [&](const char* ext) {
        const std::string e(ext);
        // The length test keeps the subtraction from wrapping around for names shorter than the
        // extension.
        return name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
    };
    return ends(".png") || ends(".jpg") || ends(".jpeg");
}

Json fingerprint(std::int64_t count, std::int64_t total, std::int64_t newest) {
    Json out = Json::object();
    out["count"] = count;
    out["total_bytes"] = total;
    out["newest_mtime_ns"] = newest;
    return out;
}

}  // namespace

std::string _vuro_vared_canonical_text(const Json& value) {
    json::DumpOptions options;
    options.ensure_ascii = true;
    options.sort_keys = true;
    return json::dumps(value, options);
}

std::string _vuro_vared_params_hash(const Json& named_values) {
    if (!named_values.is_object())
        throw TypeError("_vuro_vared_params_hash takes named values only, not " + values::repr(named_values));
    Json payload = Json::object();
    // Hashed along with the settings, so a new revision gives a new digest even when the settings
    // are unchanged.
    payload["inference_revision"] = detail::VURO_VARED_INFERENCE_REVISION;
    for (const auto& [key, value] : named_values.items()) payload[key] = value;
    return sha1_hex(_vuro_vared_canonical_text(payload));
}

std::string _vuro_vared_settings_hash(const Json& hash_params) {
    if (!hash_params.is_object())
        throw TypeError("hash parameters must be a record, not " + values::repr(hash_params));
    Json settings = Json::object();
    for (const auto& [key, value] : hash_params.items()) {
        // Range keys are dropped at the top level only; one nested inside a value stays and
        // counts.
        const bool range = std::find(detail::VURO_VARED_RANGE_HASH_KEYS.begin(),
                                     detail::VURO_VARED_RANGE_HASH_KEYS.end(),
                                     key) != detail::VURO_VARED_RANGE_HASH_KEYS.end();
        if (!range) settings[key] = value;
    }
    return _vuro_vared_params_hash(settings);
}

Json _vuro_vared_crop_hash_params() {
    Json out = Json::object();
    if (!layer_crop::enabled()) {
        out["enabled"] = false;
        return out;
    }
    out["mode"] = "planned_window_own_size";
    // At the default the number is left out, so the record does not depend on what the default is.
    if (!layer_crop::overscan_is_default()) out["overscan"] = static_cast<double>(layer_crop::overscan());
    return out;
}

Json _vuro_vared_path_fingerprint(const fs::path& path) {
    std::error_code ec;
    // The error_code form answers false for a missing path where the other would throw; the path
    // then falls through to the folder scan and its catch.
    if (fs::is_regular_file(path, ec)) {
        const file_identity::FileKey key = file_identity::file_key(path);
        return fingerprint(1, key.size, key.mtime_ns);
    }
    // Count, sum and maximum do not depend on the listing order, which is unspecified. Images of
    // 100 and 250 bytes with times 5 and 9 give 2, 350 and 9.
    std::int64_t count = 0, total = 0, newest = 0;
    try {
        for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
            if (!entry.is_regular_file() || !is_image_name(entry.path().filename().string())) continue;
            const file_identity::FileKey key = file_identity::file_key(entry.path());
            ++count;
            total += key.size;
            newest = std::max(newest, key.mtime_ns);
        }
    } catch (const fs::filesystem_error&) {
        // A folder that is missing, unreadable or changing under the scan: what was counted
        // stands, and a later scan that sees more will differ from this one.
    }
    return fingerprint(count, total, newest);
}

Json _vuro_vared_frame_fingerprints(const std::vector<std::string>& mask_paths) {
    Json out = Json::object();
    for (const std::string& text : mask_paths) {
        file_identity::FileKey key;
        try {
            key = file_identity::file_key(text);
        } catch (const fs::filesystem_error&) {
            continue;  // a missing mask simply has no entry
        }
        // A size of 2048 and a time of 17 are stored as "2048:17".
        out[fs::path(text).filename().string()] = std::to_string(key.size) + ":" + std::to_string(key.mtime_ns);
    }
    return out;
}

std::optional<std::set<std::string>> _vuro_vared_changed_mask_frames(const std::optional<Json>& marker,
                                                                     const Json& now) {
    // None means it can't be told, while an empty set means no recorded mask changed; callers must
    // keep the two apart.
    if (!marker || !marker->is_object()) return std::nullopt;
    const auto was = marker->find("mask_frames");
    if (was == marker->end() || !was->is_object() || was->empty()) return std::nullopt;
    std::set<std::string> out;
    for (const auto& [name, recorded] : was->items()) {
        // Recorded a "10:1" and b "20:2" against a "10:1", b "20:3" and c "5:4" gives only b. If
        // now is no object, every recorded name counts as changed.
        const bool same = now.is_object() && now.contains(name) && now[name] == recorded;
        if (!same) out.insert(name);
    }
    return out;
}

}  // namespace tsy::alphaflow
