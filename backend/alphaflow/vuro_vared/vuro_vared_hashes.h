#pragma once
// What a layer's Vuro Vared alpha depends on, reduced to values that are cheap to compare:
// two digests of the settings (with and without the run's In-Out range), the crop settings
// that go into them, fingerprints of mask files and folders made from sizes and times
// only, and which recorded masks were edited since (as opposed to added).
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/alphaflow/alphaflow.h"
#include "backend/base/core/json.h"

namespace tsy::alphaflow {

// The canonical text a digest is taken over: keys sorted at every depth, ", " and ": ",
// ASCII only (lowercase \u escapes, surrogate pairs above U+FFFF), floats in their
// shortest round-trip form ("1.0", "1e-05", "1e+16"), NaN and the infinities as tokens.
std::string _vuro_vared_canonical_text(const Json& value);

// SHA-1, as 40 lowercase hex digits, of the canonical text of `named_values` after
// "inference_revision" (VURO_VARED_INFERENCE_REVISION) is put first; a member of that name
// in `named_values` replaces it. The order the members were built in does not matter.
// TypeError for a value that is no record.
std::string _vuro_vared_params_hash(const Json& named_values);

// The params hash of `hash_params` without the range keys (num_frames, first_input,
// last_input): one value for every In-Out range under the same settings.
std::string _vuro_vared_settings_hash(const Json& hash_params);

// The layer-crop settings an alpha depends on: {"enabled": false} with the crop off, else
// {"mode": "planned_window_own_size"} plus "overscan" as a float when it is not at its
// default.
Json _vuro_vared_crop_hash_params();

// {"count", "total_bytes", "newest_mtime_ns"} of a regular file (count 1; a failing query
// raises), else of the .png/.jpg/.jpeg regular files (any case, links followed) directly
// inside the folder. A folder that cannot be listed, or an entry that vanishes, ends the
// listing quietly with what was counted; a missing path gives three zeros.
Json _vuro_vared_path_fingerprint(const fs::path& path);

// File name -> "size:mtime_ns" of every path whose metadata can be read, in path order;
// a later path with the same name replaces the value, not the place.
Json _vuro_vared_frame_fingerprints(const std::vector<std::string>& mask_paths);

// The names recorded in the marker's "mask_frames" whose fingerprint in `now` is missing
// or differs: edited or deleted masks (masks only in `now` were added and do not count).
// None when it cannot be told: no marker, not a record, no or empty "mask_frames".
std::optional<std::set<std::string>> _vuro_vared_changed_mask_frames(const std::optional<Json>& marker,
                                                                     const Json& now);

}  // namespace tsy::alphaflow
