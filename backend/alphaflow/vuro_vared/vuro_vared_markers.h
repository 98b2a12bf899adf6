#pragma once
// The Vuro Vared marker: one small JSON file in each layer's Vuro Vared alpha folder that
// says under which settings and from which masks the alpha frames beside it were made.
// A run reads it to skip an up-to-date layer, continue a half-done one and keep the
// frames whose masks did not change; it writes the in-progress form while it works (the
// frames done so far) and the completion form once the layer's coverage is whole.
//
// In-progress form: state, params_hash, settings_hash, window_policy, mask_frames, done
// and, only when lowered, the lower-to-fit key (true). Completion form (no state): scope,
// layer_uid, model_artifact_uid, coverage, params_hash, settings_hash, window_policy,
// mask_fingerprint, mask_frames, frames_written, completed_at and, only when lowered, the
// lower-to-fit key.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/alphaflow/alphaflow.h"
#include "backend/alphaflow/vuro_vared/vuro_vared_run.h"
#include "backend/base/core/json.h"
#include "backend/alphaflow/vuro_vared/auto_enhance.h"

namespace tsy::alphaflow {

namespace detail {
// The marker's file name inside a layer's alpha folder, for both forms.
inline constexpr std::string_view VURO_VARED_COMPLETE_MARKER = auto_enhance::FIRST_PASS_MARKER;
// The "state" of the in-progress form.
inline constexpr std::string_view VURO_VARED_IN_PROGRESS = auto_enhance::FIRST_PASS_IN_PROGRESS;
}  // namespace detail

// The marker of `alpha_dir`; none when there is none or it cannot be read.
std::optional<Json> _vuro_vared_read_marker(const fs::path& alpha_dir);
// Replaces the marker of `alpha_dir` whole (json_state::write). Failures reach the caller.
void _vuro_vared_write_marker(const fs::path& alpha_dir, const Json& payload);
// Removes the marker; a missing file or a refusal is ignored.
void _vuro_vared_clear_marker(const fs::path& alpha_dir);

// The candidate's in-progress form. `done` holds numbers (or texts of digits); they are
// written as integers in ascending order, repeats kept. A collection of another kind is a
// TypeError, an element that is no whole number the conversion's error.
Json _vuro_vared_progress_marker(const VuroVaredCandidate& cand, const Json& done);
Json _vuro_vared_progress_marker(const VuroVaredCandidate& cand, const std::set<DiskNumber>& done);

// What a completion form records beyond the candidate.
struct CompletionFacts {
    // The layer's mask coverage: first and last input position with foreground.
    Position first = 0;
    Position last = 0;
    std::int64_t frames_written = 0;
};
// The candidate's completion form, stamped with the current time. The candidate must carry
// its layer (its artifact uid names the result).
Json _vuro_vared_complete_marker(const VuroVaredCandidate& cand, const CompletionFacts& facts);

// The candidate's kept frame fingerprints updated with today's.
Json _vuro_vared_mask_frames(const VuroVaredCandidate& cand);

// The marker's window policy is today's, and its params hash equals `params_hash` or,
// when a settings hash is given, its settings hash equals that one (another In-Out range
// under the same settings). No for anything that is not a record.
bool _vuro_vared_marker_params_current(const std::optional<Json>& marker, const std::string& params_hash,
                                       const std::optional<std::string>& settings_hash = std::nullopt);
// The layer is up to date as a whole: current for this very range, complete, and made
// from masks whose folder fingerprint equals `mask_fp` member by member.
bool _vuro_vared_marker_matches(const std::optional<Json>& marker, const std::string& params_hash,
                                const Json& mask_fp);
// The frames of the run's names (`input_names`, by position) that the completion marker's
// "coverage" spans and that have no alpha frame in `alpha_dir`, as disk numbers in order
// (a listing, nothing decoded; hidden and staging names do not count). None when the
// marker names no coverage that lies within the names: nothing then says which frames
// the layer should hold.
std::optional<std::vector<DiskNumber>> _vuro_vared_missing_frames(const std::optional<Json>& marker,
                                                                 const fs::path& alpha_dir,
                                                                 const std::vector<std::string>& input_names);
// A layer made lowered to fit the card is made lowered again: its marker carries the
// lower-to-fit key, frames were made at that size (an in-progress marker lists some done,
// a completion marker does not say none was written), the marker is current for
// `hash_params` with that key set, and none of its recorded masks was edited or removed
// (added ones are fine). `hash_params` is not changed.
bool _vuro_vared_stays_lowered(const std::optional<Json>& marker, const Json& hash_params, const Json& frame_fps);

// The clip's mask manifest; an empty record when there is none or it cannot be read.
Json _read_vuro_vared_manifest(const std::string& root_path);

}  // namespace tsy::alphaflow
