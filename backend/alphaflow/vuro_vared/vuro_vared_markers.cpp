/*
 * Builds the two forms of a layer's marker and answers what an existing one still proves. Both
 * forms go to the same path, so writing one replaces the other, and readers tell them apart by the
 * "state" entry. The tests build on each other: the settings check comes first, the whole-layer
 * match adds state and mask fingerprint, and the lowered test reruns the settings check with
 * hashes of its own. A missing or malformed entry generally leads to a refusal, which makes the
 * caller compute rather than skip.
 */
#include "backend/alphaflow/vuro_vared/vuro_vared_markers.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "backend/alphaflow/vuro_vared/vuro_vared_hashes.h"
#include "backend/base/core/json_fields.h"
#include "backend/base/jobs/continue_plan.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/json_state.h"
#include "backend/base/core/values.h"
#include "backend/shotmemo/masks.h"

namespace tsy::alphaflow {

namespace {

fs::path marker_path(const fs::path& alpha_dir) {
    return fs::path(alpha_dir.string()) / std::string(detail::VURO_VARED_COMPLETE_MARKER);
}


// The key is written only when true, so its absence reads as a layer made at full size.
void add_lowered(Json& record, const VuroVaredCandidate& cand) {
    if (cand.lowered) record[std::string(detail::VURO_VARED_LOWER_TO_FIT)] = true;
}

double seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count();
}

}  // namespace

std::optional<Json> _vuro_vared_read_marker(const fs::path& alpha_dir) {
    return auto_enhance::read_first_pass_record(alpha_dir);
}

void _vuro_vared_write_marker(const fs::path& alpha_dir, const Json& payload) {
    json_state::write(marker_path(alpha_dir), payload);
}

void _vuro_vared_clear_marker(const fs::path& alpha_dir) {
    (void)held_folder::remove_file_at(marker_path(alpha_dir));
}

// Today's value wins on a shared name: kept {a:1, b:2} with today's {b:3, c:4} gives {a:1, b:3,
// c:4}. Anything that is not an object counts as empty. Carrying the kept entries over lets a
// later run on other frames still see whether their masks changed.
Json _vuro_vared_mask_frames(const VuroVaredCandidate& cand) {
    Json out = cand.kept_frame_fps.is_object() ? cand.kept_frame_fps : Json::object();
    if (cand.frame_fps.is_object())
        for (const auto& [name, value] : cand.frame_fps.items()) out[name] = value;
    return out;
}

// Null means no frame is done yet and gives an empty list. For example, [7, 3, 7] is stored as [3,
// 7, 7].
Json _vuro_vared_progress_marker(const VuroVaredCandidate& cand, const Json& done) {
    if (!done.is_array() && !done.is_null())
        throw TypeError("the frames done must be a collection of numbers, not " + values::repr(done));
    std::vector<std::int64_t> numbers;
    if (done.is_array())
        for (const Json& v : done) numbers.push_back(values::to_int(v));
    std::sort(numbers.begin(), numbers.end());
    Json out = Json::object();
    out["state"] = detail::VURO_VARED_IN_PROGRESS;
    // The two hashes serve different questions: the first ties the marker to this very frame
    // range, the second lets a run on another range accept the same settings.
    out["params_hash"] = cand.params_hash;
    out["settings_hash"] = cand.settings_hash;
    out["window_policy"] = detail::VURO_VARED_WINDOW_POLICY;
    out["mask_frames"] = _vuro_vared_mask_frames(cand);
    out["done"] = numbers;
    add_lowered(out, cand);
    return out;
}

Json _vuro_vared_progress_marker(const VuroVaredCandidate& cand, const std::set<DiskNumber>& done) {
    return _vuro_vared_progress_marker(cand, Json(std::vector<DiskNumber>(done.begin(), done.end())));
}

// No "state" is written, and that absence is what marks the layer as finished to the readers
// below.
Json _vuro_vared_complete_marker(const VuroVaredCandidate& cand, const CompletionFacts& facts) {
    if (!cand.layer) throw ValueError("a completion marker needs the candidate's layer");
    const std::string& uid = cand.layer->artifact_uid;
    Json out = Json::object();
    out["scope"] = "layer";
    out["layer_uid"] = uid;
    out["model_artifact_uid"] = layer_artifacts::model_artifact_uid(uid, el_names::ENGINE);
    // These are input positions, not disk numbers, and both ends are included;
    // _vuro_vared_missing_frames turns them back into names.
    out["coverage"] = Json::array({facts.first, facts.last});
    out["params_hash"] = cand.params_hash;
    out["settings_hash"] = cand.settings_hash;
    out["window_policy"] = detail::VURO_VARED_WINDOW_POLICY;
    out["mask_fingerprint"] = cand.mask_fp;
    out["mask_frames"] = _vuro_vared_mask_frames(cand);
    out["frames_written"] = facts.frames_written;
    out["completed_at"] = seconds_now();
    add_lowered(out, cand);
    return out;
}

bool _vuro_vared_marker_params_current(const std::optional<Json>& marker, const std::string& params_hash,
                                       const std::optional<std::string>& settings_hash) {
    if (!marker || !marker->is_object()) return false;
    // The window policy is tested before either hash, so equal hashes cannot carry a marker over
    // from another policy.
    const Json* policy = json_fields::find(*marker, "window_policy");
    if (!policy || *policy != Json(detail::VURO_VARED_WINDOW_POLICY)) return false;
    const Json* params = json_fields::find(*marker, "params_hash");
    if (params && *params == Json(params_hash)) return true;
    if (!settings_hash || settings_hash->empty()) return false;
    const Json* settings = json_fields::find(*marker, "settings_hash");
    return settings && *settings == Json(*settings_hash);
}

bool _vuro_vared_marker_matches(const std::optional<Json>& marker, const std::string& params_hash,
                                const Json& mask_fp) {
    // No settings hash is passed, so only the exact range can match. The call also rules out an
    // empty marker, which the dereferences below depend on.
    if (!_vuro_vared_marker_params_current(marker, params_hash)) return false;
    const Json* state = json_fields::find(*marker, "state");
    if (state && *state == Json(detail::VURO_VARED_IN_PROGRESS)) return false;
    const Json* fingerprint = json_fields::find(*marker, "mask_fingerprint");
    return fingerprint && json_fields::same_members(*fingerprint, mask_fp);
}

std::optional<std::vector<DiskNumber>> _vuro_vared_missing_frames(const std::optional<Json>& marker,
                                                                 const fs::path& alpha_dir,
                                                                 const std::vector<std::string>& input_names) {
    if (!marker || !marker->is_object()) return std::nullopt;
    const Json* coverage = json_fields::find(*marker, "coverage");
    if (!coverage || !coverage->is_array() || coverage->size() != 2) return std::nullopt;
    const auto first = values::try_int((*coverage)[0]);
    const auto last = values::try_int((*coverage)[1]);
    // Keeps every index of the loop below within the names: coverage [2, 5] passes with six names
    // and is refused with five.
    if (!first || !last || *first < 0 || *last < *first || *last >= static_cast<std::int64_t>(input_names.size()))
        return std::nullopt;
    // The folder is listed once over the full number range, and each frame is then a lookup in the
    // set.
    const std::set<DiskNumber> have =
        continue_plan::alpha_coverage(alpha_dir, {.start_frame = 0, .lo = 0, .hi = detail::MAX_DISK_NUMBER});
    std::vector<DiskNumber> missing;
    for (std::int64_t i = *first; i <= *last; ++i) {
        const auto disk = parse_disk_number(input_names[static_cast<std::size_t>(i)]);
        // A name without a number cannot be checked against the folder, so the answer is unknown
        // rather than "nothing missing"; test_layer skips a layer only on an empty list.
        if (!disk) return std::nullopt;
        if (!have.count(*disk)) missing.push_back(*disk);
    }
    return missing;
}

bool _vuro_vared_stays_lowered(const std::optional<Json>& marker, const Json& hash_params, const Json& frame_fps) {
    if (!marker || !values::truthy(*marker) || !marker->is_object()) return false;
    const Json* flag = json_fields::find(*marker, std::string(detail::VURO_VARED_LOWER_TO_FIT).c_str());
    if (!flag || !values::truthy(*flag)) return false;
    // Only a layer of which frames were made lowered is one: a run that failed or was cut
    // short before its first frame made nothing at that size.
    const Json* state = json_fields::find(*marker, "state");
    if (state && *state == Json(detail::VURO_VARED_IN_PROGRESS)) {
        const Json* done = json_fields::find(*marker, "done");
        if (!done || !done->is_array() || done->empty()) return false;
    } else if (const Json* written = json_fields::find(*marker, "frames_written")) {
        // Only a readable count of zero or less refuses. A completion marker without the entry, or
        // with one that is no number, goes on to the hash test.
        const std::optional<std::int64_t> count = values::try_int(*written);
        if (count && *count <= 0) return false;
    }
    // The caller's parameters do not carry the key yet, while the marker's hashes were made with
    // it. Setting it on a copy makes them comparable and leaves the caller free to decide.
    Json lowered = hash_params;
    lowered[std::string(detail::VURO_VARED_LOWER_TO_FIT)] = true;
    if (!_vuro_vared_marker_params_current(marker, _vuro_vared_params_hash(lowered),
                                           _vuro_vared_settings_hash(lowered)))
        return false;
    const auto edited = _vuro_vared_changed_mask_frames(marker, frame_fps);
    // No result means the masks could not be compared and counts as a no; only an empty set of
    // changes lets the layer stay lowered.
    return edited && edited->empty();
}

Json _read_vuro_vared_manifest(const std::string& root_path) { return shotmemo::read_mask_manifest(root_path); }

}  // namespace tsy::alphaflow
