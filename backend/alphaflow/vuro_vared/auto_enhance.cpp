/*
 * Reads the marker in a layer's alpha folder and decides whether it vouches for finished alpha.
 * The check goes through the reader, so a missing or broken marker ends as a plain false.
 */
#include "backend/alphaflow/vuro_vared/auto_enhance.h"

#include <exception>
#include <string>

#include "backend/base/core/json_fields.h"
#include "backend/base/core/json_state.h"

namespace tsy::auto_enhance {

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
    // An in-progress record is refused even if its fingerprint matches; a record with no state
    // goes on to the comparison.
    if (state != record->end() && *state == Json(FIRST_PASS_IN_PROGRESS)) return false;
    const auto fingerprint = record->find("mask_fingerprint");
    return fingerprint != record->end() && json_fields::same_members(*fingerprint, mask_fingerprint);
}

}  // namespace tsy::auto_enhance
