/*
 * Pulls the ICC bytes out of a still's container and runs its decoded pixels through littlecms
 * into sRGB. Control comes in two steps: embedded() picks a container walker by format and yields
 * bytes, a damage text or nothing; apply() takes that result with the picture and fills an
 * Outcome. Trouble travels as text from either step, so a bad profile leaves the pixels alone
 * instead of ending the read. All littlecms objects of one apply() call hang on a context made for
 * that call, and its error text lands in a string local to the call.
 */
#include "backend/base/clip/still_profile.h"

#include <lcms2.h>
#include <zlib.h>

#include <map>
#include <memory>
#include <type_traits>
#include <vector>

#include "backend/base/clip/plate_codecs.h"

namespace tsy::still_profile {

namespace {

// A profile larger than this is no profile a facility writes; its chunk is not inflated past it.
constexpr std::size_t MOST_PROFILE_BYTES = std::size_t{16} << 20;

// Big-endian number of up to 4 bytes: 00 00 00 0d gives 13. The caller makes sure that at + bytes
// lies within b. The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended
// over the higher bits.
std::uint32_t be(const std::string& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int k = 0; k < bytes; ++k) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(k)]);
    return v;
}

// A PNG's iCCP chunk before its first image data: a name of 1 to 79 bytes, a zero, the
// compression method (0, deflate) and the deflated profile.
std::optional<Embedded> png_profile(const still_header::Still& still) {
    std::uint64_t at = 8;
    while (at + 8 <= still.size()) {
        const std::string head = still.read(at, 8);
        if (head.size() < 8) return std::nullopt;
        const std::uint32_t length = be(head, 0, 4);
        const std::string kind = head.substr(4, 4);
        if (kind == "IDAT" || kind == "IEND") return std::nullopt;
        if (kind == "iCCP") {
            // The read is capped, so a declared length above the bound yields a body shorter than
            // length and is reported as damage by the test below.
            const std::string body = still.read(at + 8, std::min<std::uint32_t>(length, MOST_PROFILE_BYTES));
            const std::size_t end = body.find('\0');
            if (body.size() < length || end == std::string::npos || end + 2 > body.size() || body[end + 1] != 0)
                return Embedded{{}, "its iCCP chunk is cut short or of an unknown compression"};
            z_stream z{};
            if (inflateInit(&z) != Z_OK) return Embedded{{}, "its iCCP chunk does not inflate"};
            std::string out;
            std::vector<char> buf(1 << 16);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data() + end + 2));
            z.avail_in = static_cast<uInt>(body.size() - end - 2);
            int r = Z_OK;
            // The size is tested between rounds of 64 KiB, so out may pass the bound by up to one
            // buffer before the loop stops; the check after inflateEnd then rejects it. That is
            // how a small chunk that inflates hugely is kept from filling memory.
            while (r == Z_OK && out.size() <= MOST_PROFILE_BYTES) {
                z.next_out = reinterpret_cast<Bytef*>(buf.data());
                z.avail_out = static_cast<uInt>(buf.size());
                r = inflate(&z, Z_NO_FLUSH);
                out.append(buf.data(), buf.size() - z.avail_out);
                if (r == Z_BUF_ERROR && z.avail_in == 0) break;
            }
            inflateEnd(&z);
            // Z_STREAM_END alone proves the whole stream was there and its checksum held; data
            // that merely ran out ends with another code.
            if (r != Z_STREAM_END || out.size() > MOST_PROFILE_BYTES)
                return Embedded{{}, "its iCCP chunk does not inflate to a whole profile"};
            return Embedded{std::move(out), {}};
        }
        // Steps over length (4), kind (4), data and CRC (4): a 13-byte IHDR at 8 puts the next
        // chunk at 33. The sum is 64-bit, so a length near 4 GiB cannot wrap it backwards.
        at += 12 + std::uint64_t{length};
    }
    return std::nullopt;
}

// A JPEG's APP2 "ICC_PROFILE" markers before its first scan: each holds its part's number
// (from 1) and the count of parts, then the part; the profile is the parts in order.
std::optional<Embedded> jpeg_profile(const still_header::Still& still) {
    // The explicit 12 keeps the closing zero byte, which belongs to the signature and which a
    // plain literal would drop.
    static const std::string SIGNATURE("ICC_PROFILE\0", 12);
    std::map<int, std::string> parts;
    int count = 0;
    bool found = false, odd = false;
    std::uint64_t at = 2;
    while (at + 4 <= still.size()) {
        const std::string head = still.read(at, 4);
        if (head.size() < 4 || static_cast<unsigned char>(head[0]) != 0xff) break;
        const auto marker = static_cast<unsigned char>(head[1]);
        if (marker == 0xda || marker == 0xd9) break;  // the first scan, or the end
        const std::uint32_t length = be(head, 2, 2);
        // The segment length counts its own 2 bytes, so 16 is the least that holds them, the 12 of
        // the signature, and the number and count.
        if (marker == 0xe2 && length >= 16 && still.read(at + 4, 12) == SIGNATURE) {
            found = true;
            const std::string part = still.read(at + 16, length - 2 - 12);
            if (part.size() < 2 || part.size() != length - 14) {
                odd = true;
                break;
            }
            const int number = static_cast<unsigned char>(part[0]), of = static_cast<unsigned char>(part[1]);
            // A number of 0, a count that differs from the earlier markers' or a repeated number
            // spoils the profile. The walk goes on, but the result is refused after it.
            if (number < 1 || (count && of != count) || parts.count(number)) odd = true;
            count = of;
            parts[number] = part.substr(2);
        }
        at += 2 + std::uint64_t{length};
    }
    if (!found) return std::nullopt;
    // Keys are distinct and at least 1, so size and highest key both equal to count mean exactly 1
    // to count. Parts 1 and 3 with a count of 2 pass the size test and fail on the highest key. An
    // empty map comes here only with odd set, which is tested first, so rbegin() is never read on
    // it.
    if (odd || count < 1 || static_cast<int>(parts.size()) != count || parts.rbegin()->first != count)
        return Embedded{{}, "its parts in the APP2 markers are not all there, or not numbered one by one"};
    std::string out;
    for (const auto& [n, part] : parts) out += part;
    return Embedded{std::move(out), {}};
}

// littlecms's words for what it refused, caught per context.
void keep_error(cmsContext context, cmsUInt32Number, const char* text) {
    auto* said = static_cast<std::string*>(cmsGetContextUserData(context));
    // The first message is kept and later ones in the same context do not replace it.
    if (said && said->empty() && text) *said = text;
}

struct ContextDel {
    void operator()(cmsContext c) const { cmsDeleteContext(c); }
};
struct ProfileDel {
    void operator()(void* p) const { cmsCloseProfile(static_cast<cmsHPROFILE>(p)); }
};
struct TransformDel {
    void operator()(void* t) const { cmsDeleteTransform(static_cast<cmsHTRANSFORM>(t)); }
};
using Profile = std::unique_ptr<void, ProfileDel>;

// sRGB's primaries and white, with the sRGB curve for display codes or none for linear light.
Profile srgb_target(cmsContext context, bool grey, bool linear) {
    // Parameters of littlecms's curve type 4, in the order g, a, b, c, d: (a*x + b)^g from d
    // upwards, c*x below. A code of 0.5 becomes about 0.214 of linear light.
    const cmsFloat64Number params[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    cmsToneCurve* curve = linear ? cmsBuildGamma(context, 1.0) : cmsBuildParametricToneCurve(context, 4, params);
    if (!curve) return nullptr;
    const cmsCIExyY white{0.3127, 0.3290, 1.0};
    Profile out;
    if (grey) {
        out.reset(cmsCreateGrayProfileTHR(context, &white, curve));
    } else {
        const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
        cmsToneCurve* curves[3] = {curve, curve, curve};
        out.reset(cmsCreateRGBProfileTHR(context, &white, &primaries, curves));
    }
    // The profile holds its own copy of the curve, so it is freed here once, whether or not the
    // profile was made.
    cmsFreeToneCurve(curve);
    return out;
}

std::string space_name(cmsColorSpaceSignature space) {
    switch (space) {
        case cmsSigRgbData: return "RGB";
        case cmsSigGrayData: return "grey";
        case cmsSigCmykData: return "CMYK";
        case cmsSigLabData: return "CIE L*a*b*";
        case cmsSigYCbCrData: return "YCbCr";
        default: {
            std::string s(4, ' ');
            // Unlisted spaces are shown by their four-character signature, top byte first, with
            // padding removed: 0x48535620 reads "HSV".
            for (int k = 0; k < 4; ++k) s[static_cast<std::size_t>(k)] = static_cast<char>((space >> (24 - 8 * k)) & 0xff);
            while (!s.empty() && s.back() == ' ') s.pop_back();
            return s;
        }
    }
}

}  // namespace

std::optional<Embedded> embedded(const still_header::Still& still, std::string_view format) {
    try {
        if (format == "PNG") return png_profile(still);
        if (format == "JPEG") return jpeg_profile(still);
        if (format == "TIFF") {
            if (auto bytes = plate_codecs::tiff_icc_profile(still)) return Embedded{std::move(*bytes), {}};
        }
    } catch (const std::exception& e) {
        // A read that throws counts as a profile carried but damaged, not as no profile, so the
        // caller can still tell of it.
        return Embedded{{}, e.what()};
    }
    return std::nullopt;
}

Outcome apply(const Embedded& profile, cv::Mat& picture) {
    Outcome out;
    if (!profile.damage.empty()) {
        out.why_not = profile.damage;
        return out;
    }
    // Declared before the context, which holds its address, and so destroyed after it. The
    // profiles and the transform come later still and are released before their context.
    std::string said;
    const std::unique_ptr<std::remove_pointer_t<cmsContext>, ContextDel> context(cmsCreateContext(nullptr, &said));
    if (!context) {
        out.why_not = "littlecms could not start";
        return out;
    }
    cmsSetLogErrorHandlerTHR(context.get(), keep_error);
    const Profile source(
        cmsOpenProfileFromMemTHR(context.get(), profile.bytes.data(), static_cast<cmsUInt32Number>(profile.bytes.size())));
    if (!source) {
        out.why_not = "it cannot be read" + (said.empty() ? std::string() : " (" + said + ")");
        return out;
    }
    char text[256] = {};
    // Read before the checks below, so a profile refused for its colour space or sample kind can
    // still be named.
    if (cmsGetProfileInfoASCII(source.get(), cmsInfoDescription, "en", "US", text, sizeof text) > 0)
        out.description = text;
    const int channels = picture.channels(), depth = picture.depth();
    // 1 channel is grey, 2 grey with alpha, 3 colour, 4 colour with alpha.
    const bool grey = channels <= 2, alpha = channels == 2 || channels == 4;
    const cmsColorSpaceSignature space = cmsGetColorSpace(source.get());
    if (space != (grey ? cmsSigGrayData : cmsSigRgbData)) {
        out.why_not = "it describes " + space_name(space) + " values, and the picture is decoded as " +
                      (grey ? "grey" : "RGB");
        return out;
    }
    // The picture's layout in littlecms's words: blue first, alpha last, as decoded.
    cmsUInt32Number fmt = 0;
    if (depth == CV_8U) fmt = grey ? (alpha ? TYPE_GRAYA_8 : TYPE_GRAY_8) : (alpha ? TYPE_BGRA_8 : TYPE_BGR_8);
    if (depth == CV_16U) fmt = grey ? (alpha ? TYPE_GRAYA_16 : TYPE_GRAY_16) : (alpha ? TYPE_BGRA_16 : TYPE_BGR_16);
    if (depth == CV_32F) fmt = grey ? (alpha ? TYPE_GRAYA_FLT : TYPE_GRAY_FLT) : (alpha ? TYPE_BGRA_FLT : TYPE_BGR_FLT);
    if (fmt == 0) {
        out.why_not = "the picture's samples are of a kind littlecms does not convert";
        return out;
    }
    const Profile target = srgb_target(context.get(), grey, depth == CV_32F);
    if (!target) {
        out.why_not = "littlecms could not make the sRGB profile";
        return out;
    }
    // Relative colorimetric maps the profile's white to the target's white. The same fmt on both
    // sides keeps channels and depth. Without the alpha flag littlecms would leave the alpha
    // samples of the fresh, unfilled output unwritten.
    const std::unique_ptr<void, TransformDel> transform(
        cmsCreateTransformTHR(context.get(), source.get(), fmt, target.get(), fmt, INTENT_RELATIVE_COLORIMETRIC,
                              cmsFLAGS_COPY_ALPHA | cmsFLAGS_HIGHRESPRECALC));
    if (!transform) {
        out.why_not = "littlecms cannot convert by it" + (said.empty() ? std::string() : " (" + said + ")");
        return out;
    }
    // Converting into a new buffer leaves other cv::Mat headers that share the old pixels
    // unchanged.
    cv::Mat converted(picture.size(), picture.type());
    const cv::Mat in = picture.isContinuous() ? picture : picture.clone();
    for (int y = 0; y < in.rows; ++y)
        cmsDoTransform(transform.get(), in.ptr(y), converted.ptr(y), static_cast<cmsUInt32Number>(in.cols));
    picture = converted;
    out.applied = true;
    return out;
}

// A damaged or unreadable profile also comes out as "with no description", since apply() returns
// before it reads one.
std::string named(const Outcome& outcome) {
    return outcome.description.empty() ? std::string("with no description") : "\"" + outcome.description + "\"";
}

}  // namespace tsy::still_profile
