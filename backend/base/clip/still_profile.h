#pragma once
// The ICC profile a still carries (a JPEG's APP2 "ICC_PROFILE" markers, a PNG's iCCP chunk,
// a TIFF's tag 34675), and its picture brought from what the profile says its values mean
// to sRGB by littlecms, so that a master and a delivery hold the colours the facility saw.
//
// Integer samples come out as sRGB display codes of the same depth; float samples (linear
// light by this program's rule) as linear light of the sRGB primaries and white. A
// profile that cannot be read, or does not describe the picture as decoded (a CMYK
// profile over a JPEG the decoder gave as RGB, a grey profile over colour), leaves the
// picture as stored, and the outcome says why.
#include <optional>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

#include "backend/base/clip/still_header.h"

namespace tsy::still_profile {

// The profile's bytes as the still carries them; `damage` says why they could not be
// gathered whole (a JPEG's parts missing, a PNG chunk that does not inflate), the bytes
// then empty.
struct Embedded {
    std::string bytes;
    std::string damage;
};

// The still's profile, by its format ("JPEG", "PNG", "TIFF" as still_header measures
// them); none when it carries none, or is of another format. Never throws.
std::optional<Embedded> embedded(const still_header::Still& still, std::string_view format);

// What became of a still's profile.
struct Outcome {
    bool applied = false;
    std::string description;  // the profile's own name for itself; empty when it has none
    std::string why_not;      // of a profile not applied
};

// `picture` (8- or 16-bit or 32-bit float; grey, grey and alpha, blue-green-red, or that
// and alpha, as the still's decoder gives it) converted from what `profile` means to sRGB.
// Alpha is carried over as it is. Not applied (the picture untouched, `why_not` said) for a
// profile that cannot be read or does not describe a picture of these channels.
Outcome apply(const Embedded& profile, cv::Mat& picture);

// A profile in the words of a warning: its description in quotes, or "with no description".
std::string named(const Outcome& outcome);

}  // namespace tsy::still_profile
