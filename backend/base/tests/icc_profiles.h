#pragma once
// ICC profiles made by littlecms for the tests, and stills that carry them as facilities
// write them: a JPEG's APP2 markers, a PNG's iCCP chunk (a TIFF takes its bytes through
// plate_write's TiffLayout).
#include <lcms2.h>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/tests/crafted_stills.h"

namespace tsy::testing::icc {

// The profile's bytes; the profile is closed.
inline std::string saved(cmsHPROFILE p) {
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(p, nullptr, &size);
    std::string bytes(size, '\0');
    cmsSaveProfileToMem(p, bytes.data(), &size);
    cmsCloseProfile(p);
    return bytes;
}

// An RGB display profile of these primaries, D65 white and the sRGB curve (`linear`: no
// curve), described as `description`, as its bytes.
inline std::string rgb_profile(const std::string& description, const cmsCIExyYTRIPLE& primaries, bool linear) {
    const cmsFloat64Number params[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    cmsToneCurve* curve = linear ? cmsBuildGamma(nullptr, 1.0) : cmsBuildParametricToneCurve(nullptr, 4, params);
    cmsToneCurve* curves[3] = {curve, curve, curve};
    const cmsCIExyY white{0.3127, 0.3290, 1.0};
    cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    cmsMLU* text = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(text, "en", "US", description.c_str());
    cmsWriteTag(p, cmsSigProfileDescriptionTag, text);
    cmsMLUfree(text);
    return saved(p);
}

inline const cmsCIExyYTRIPLE P3_PRIMARIES{{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
inline const cmsCIExyYTRIPLE SRGB_PRIMARIES{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};

inline std::string display_p3() { return rgb_profile("Display P3 (test)", P3_PRIMARIES, false); }
inline std::string linear_srgb() { return rgb_profile("Linear sRGB (test)", SRGB_PRIMARIES, true); }
inline std::string srgb() { return rgb_profile("sRGB (test)", SRGB_PRIMARIES, false); }

// A grey profile of the sRGB curve.
inline std::string grey() {
    const cmsFloat64Number params[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, params);
    const cmsCIExyY white{0.3127, 0.3290, 1.0};
    cmsHPROFILE p = cmsCreateGrayProfile(&white, curve);
    cmsFreeToneCurve(curve);
    return saved(p);
}

// A profile whose colorant tags are of no type littlecms knows: its header and table read,
// the tags it converts by do not.
inline std::string damaged() {
    std::string bytes = display_p3();
    for (std::size_t at = bytes.find("XYZ ", 128); at != std::string::npos; at = bytes.find("XYZ ", at + 4))
        bytes.replace(at, 4, "zzzz");
    return bytes;
}

// The PNG's bytes with the profile in an iCCP chunk after its header chunk.
inline std::string png_with(const std::string& png, const std::string& profile) {
    uLongf packed_size = compressBound(profile.size());
    std::string packed(packed_size, '\0');
    if (::compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(profile.data()),
                   profile.size()) != Z_OK)
        throw std::runtime_error("cannot deflate the profile");
    packed.resize(packed_size);
    // After the signature and the header chunk (8 + 25 bytes).
    return png.substr(0, 33) + crafted::png_chunk("iCCP", std::string("icc\0\0", 5) + packed) + png.substr(33);
}

// The JPEG's bytes with the profile in APP2 "ICC_PROFILE" markers right after its start,
// in parts of at most `part` bytes.
inline std::string jpeg_with(const std::string& jpeg, const std::string& profile, std::size_t part = 60000) {
    std::string markers;
    const std::size_t count = (profile.size() + part - 1) / part;
    for (std::size_t k = 0; k < count; ++k) {
        const std::string body = std::string("ICC_PROFILE\0", 12) + static_cast<char>(k + 1) + static_cast<char>(count) +
                                 profile.substr(k * part, part);
        const auto length = static_cast<std::uint16_t>(body.size() + 2);
        markers += std::string("\xff\xe2", 2) + static_cast<char>(length >> 8) + static_cast<char>(length & 0xff) + body;
    }
    return jpeg.substr(0, 2) + markers + jpeg.substr(2);
}

inline std::string encoded(const std::string& ext, const cv::Mat& picture, const std::vector<int>& params = {}) {
    std::vector<unsigned char> bytes;
    cv::imencode(ext, picture, bytes, params);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace tsy::testing::icc
