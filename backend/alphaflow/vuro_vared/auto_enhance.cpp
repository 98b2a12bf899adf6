#include "backend/alphaflow/vuro_vared/auto_enhance.h"

#include <exception>
#include <string>

#include "backend/base/core/json_state.h"

namespace tsy::auto_enhance {

namespace {

// Objects equal member by member, whatever order the members were written in.
bool same_members(const Json& a, const Json& b) {
    if (!a.is_object() || !b.is_object() || a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
        const auto other = b.find(key);
        if (other == b.end() || *other != value) return false;
    }
    return true;
}

}  // namespace

std::optional<Json> read_first_pass_record(const std::filesystem::path& alpha_dir) {
    try {
        return json_state::read(alpha_dir / std::string(FIRST_PASS_MARKER));
    } catch (const std::exception&) {
        // A record that cannot be read says nothing about the frames: as good as none.
        return std::nullopt;
    }
}

bool finish_first_pass_record(const std::filesystem::path& alpha_dir, const Json& mask_fingerprint) {
    const std::optional<Json> record = read_first_pass_record(alpha_dir);
    if (!record || !record->is_object()) return false;
    const auto state = record->find("state");
    if (state != record->end() && *state == Json(FIRST_PASS_IN_PROGRESS)) return false;
    const auto fingerprint = record->find("mask_fingerprint");
    return fingerprint != record->end() && same_members(*fingerprint, mask_fingerprint);
}

}  // namespace tsy::auto_enhance
