#pragma once
// The track record's spelling of what the operator authored on one keyframe.
#include <cstdint>
#include <string>

#include "backend/base/core/json.h"

namespace tsy::track_record {

// The prompt signature of a keyframe on `frame_index`, from the keyframe's JSON form (its
// "prompt" object: texts, pins with their labels and levels, rectangle with its level).
// The same authored prompts on the same frame give the same text; any change of them, or
// another frame, gives another. The mask path, the mask's own stamp, the keyframe's flags
// and keys this module does not know take no part.
std::string keyframe_signature(std::int64_t frame_index, const Json& keyframe);

}  // namespace tsy::track_record
