/*
 * Picks the stills that form one plate out of a folder's names, and fits their pixels and header
 * values to the windows and scales that import and delivery work in. Names are listed, split
 * around their frame number and grouped by the text that remains; decoding is handed to
 * still_reader, and header facts come from still_header and plate_codecs. The delivery functions
 * for pixels and for header placement both start from delivery_window, so a frame and the position
 * written for it agree. Several header probes turn a failure into an empty or default answer,
 * while plate reads let theirs reach the caller. The only state kept between calls is the constant
 * extension set, so no call has to precede another.
 */
#include "backend/base/clip/plate_stills.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <climits>
#include <map>
#include <system_error>

#include "backend/base/clip/dir_scan.h"
#include "backend/base/clip/import_recipe.h"
#include "backend/base/clip/jpeg_proxy.h"
#include "backend/base/clip/plate_codecs.h"
#include "backend/base/clip/still_header.h"
#include "backend/base/clip/still_reader.h"
#include "backend/base/core/natural_sort.h"

namespace fs = std::filesystem;

namespace tsy::plate_stills {

namespace {

constexpr const char* DPX_EXT = ".dpx";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `plates` selects which side of is_plate_name is collected, so the two public listings built on
// this never share a name. Names come in the order the directory yields them; choose_sequence does
// its own sorting.
std::vector<std::string> regular_names(const fs::path& folder, bool plates) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    // The error-code forms keep a listing failure from throwing: it ends the loop, and the names
    // gathered up to then are returned.
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.starts_with(".") || is_plate_name(name) != plates) continue;
        // A separate error code, because the loop condition tests `ec`: an entry whose type cannot
        // be read, such as a dangling link, is skipped without ending the listing.
        std::error_code tec;
        if (it->is_regular_file(tec) && !tec) out.push_back(std::move(name));
    }
    return out;
}

}  // namespace

const std::set<std::string>& PLATE_EXTS() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid and callers may iterate it directly.
    static const std::set<std::string> exts = [] {
        std::set<std::string> all = dir_scan::FRAME_EXTS;
        all.insert(DPX_EXT);
        return all;
    }();
    return exts;
}

bool is_plate_name(std::string_view name) { return PLATE_EXTS().count(dir_scan::lower_extension_of(name)) > 0; }

std::string kinds_taken() {
    std::string out;
    for (const auto& ext : PLATE_EXTS()) out += (out.empty() ? "" : ", ") + ext;
    return out;
}

// Works backwards from the extension: first over what follows the number, then over the number.
// "shot_v2_0001.exr" has the stem "shot_v2_0001", with `end` at 12 and `begin` at 8, and gives
// prefix "shot_v2_", empty suffix and number 1; the 2 of "v2" stays in the prefix.
std::optional<FrameName> parse_frame_name(std::string_view name) {
    if (auto slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const std::string ext = dir_scan::lower_extension_of(name);
    // Only the length of the lower-cased extension is used here, so prefix and suffix keep the
    // case of the name and patterns that differ in case stay apart.
    const std::string_view stem = name.substr(0, name.size() - ext.size());
    std::size_t end = stem.size();
    while (end > 0 && !is_digit(stem[end - 1])) --end;
    if (end == 0) return std::nullopt;
    // `end` now stands just past the last digit; what lies between it and the stem's end becomes
    // the suffix.
    std::size_t begin = end;
    while (begin > 0 && is_digit(stem[begin - 1])) --begin;
    // Leading zeros go before the length test, so padding does not count towards the limit; the
    // last digit is kept, so "0000" reads as 0.
    std::string_view digits = stem.substr(begin, end - begin);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // Eighteen digits fit in a signed 64-bit integer, so the multiplication below cannot overflow.
    if (digits.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    // In "shot.-001" `begin` is 6, the "-" stands at 5 and the "." at 4, so the sign leaves the
    // prefix and frame -1 shares the pattern "shot." with frame 1. In "shot-001" the "-" follows a
    // letter, stays in the prefix, and the number is 1.
    if (begin > 0 && stem[begin - 1] == '-' && (begin == 1 || stem[begin - 2] == '.' || stem[begin - 2] == '_')) {
        --begin;
        value = -value;
    }
    return FrameName{std::string(stem.substr(0, begin)), std::string(stem.substr(end)), value};
}

// Grouping comes first, then sorting by number within each group. The plate is settled only when
// there is a single pattern or none; with several, `files` and `numbers` stay empty and the caller
// has `patterns` to report from.
SequenceChoice choose_sequence(const std::vector<std::string>& names) {
    SequenceChoice out;
    // Maps prefix and suffix to an index that serves both `out.patterns` and `members`; the two
    // must grow together.
    std::map<std::pair<std::string, std::string>, std::size_t> at;
    std::vector<std::vector<std::pair<std::int64_t, std::string>>> members;
    std::vector<std::string> unnumbered;
    for (const auto& name : natural_sort::natsorted(names)) {
        const auto parsed = parse_frame_name(name);
        if (!parsed) {
            unnumbered.push_back(name);
            continue;
        }
        // The index offered is the current pattern count, the slot the next lines append. For a
        // pair already known, emplace changes nothing and `it` points at its existing slot.
        auto [it, fresh] = at.emplace(std::make_pair(parsed->prefix, parsed->suffix), out.patterns.size());
        if (fresh) {
            out.patterns.push_back({});
            members.emplace_back();
        }
        members[it->second].emplace_back(parsed->number, name);
    }
    for (std::size_t i = 0; i < out.patterns.size(); ++i) {
        auto& list = members[i];
        // Natural order already places most names, but the parsed number decides, which matters
        // for negative frames. The sort is stable, so files of equal number keep their natural
        // name order.
        std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        Pattern& p = out.patterns[i];
        for (std::size_t k = 0; k < list.size(); ++k) {
            // Equal numbers are neighbours after the sort, so comparing with the previous entry
            // finds them. Only the first such pair over all patterns is recorded, and both files
            // stay in the lists: a caller must look at `same_number` before taking `numbers` as
            // distinct.
            if (k > 0 && list[k].first == list[k - 1].first && !out.same_number)
                out.same_number = std::make_pair(list[k - 1].second, list[k].second);
            p.files.push_back(list[k].second);
            p.numbers.push_back(list[k].first);
        }
        // The list has at least one entry, since a pattern is created just before its first member
        // is added.
        p.example = p.files.front();
    }
    if (out.patterns.empty()) {
        out.files = unnumbered;
        return out;
    }
    out.left_out = unnumbered;
    if (out.patterns.size() == 1) {
        out.files = out.patterns.front().files;
        out.numbers = out.patterns.front().numbers;
    }
    return out;
}

std::vector<std::string> still_names(const fs::path& folder) { return regular_names(folder, true); }

std::vector<std::string> other_names(const fs::path& folder) { return regular_names(folder, false); }

// Header failures and other formats both end as an empty result, so a caller cannot tell an
// unreadable file from one that is not OpenEXR.
std::optional<ExrWindows> exr_windows(const fs::path& path) {
    std::optional<still_header::Declared> d;
    try {
        d = still_header::measure(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!d || d->format != "OpenEXR") return std::nullopt;
    // Corners outside the range of int are pinned to its ends instead of wrapping in the cast.
    const auto corner = [](std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX)); };
    // Box corners are inclusive, hence the - 1: an origin of -10 with a width of 100 ends at 89.
    const Box data{corner(d->data_x), corner(d->data_y), corner(d->data_x + d->data_width - 1),
                   corner(d->data_y + d->data_height - 1)};
    const Box display{corner(d->display_x), corner(d->display_y), corner(d->display_x + d->width - 1),
                      corner(d->display_y + d->height - 1)};
    if (data.width() <= 0 || data.height() <= 0 || display.width() <= 0 || display.height() <= 0) return std::nullopt;
    return ExrWindows{data, display};
}

namespace {

// `data` (the pixels of the box `from`) placed in the box `into`: zero where `from` does
// not reach, what lies outside `into` cut off.
cv::Mat placed_in(const cv::Mat& data, const Box& from, const Box& into) {
    // With equal boxes the result shares its pixels with `data`; clone it before writing if the
    // source must stay unchanged.
    if (from == into) return data;
    cv::Mat out = cv::Mat::zeros(into.height(), into.width(), data.type());
    // The data's rectangle in the target's pixels, and the part both share.
    const cv::Rect placed(from.x_min - into.x_min, from.y_min - into.y_min, data.cols, data.rows);
    // For data 120 wide from x -10 and a target covering 0 to 99, `placed` starts at -10 and
    // `shared` covers 0 to 99, so the copy begins at source column 0 - (-10) = 10.
    const cv::Rect shared = placed & cv::Rect(0, 0, out.cols, out.rows);
    // Boxes that do not meet have an empty intersection, and the picture stays zero.
    if (shared.area() > 0)
        data(cv::Rect(shared.x - placed.x, shared.y - placed.y, shared.width, shared.height)).copyTo(out(shared));
    return out;
}

}  // namespace

cv::Mat in_display_window(const cv::Mat& data, const ExrWindows& w) { return placed_in(data, w.data, w.display); }

// A display of 0 to 99 with data from -10 to 89 gives -10 to 99, a width of 110. A gap between
// windows that do not touch is covered too.
Box delivery_window(const ExrWindows& w) {
    return {std::min(w.data.x_min, w.display.x_min), std::min(w.data.y_min, w.display.y_min),
            std::max(w.data.x_max, w.display.x_max), std::max(w.data.y_max, w.display.y_max)};
}

cv::Mat in_delivery_window(const cv::Mat& data, const ExrWindows& w) {
    return placed_in(data, w.data, delivery_window(w));
}

bool has_overscan(const ExrWindows& w) { return delivery_window(w) != w.display; }

// The offsets are never negative, because the delivery window contains the display window: with a
// delivery starting at -10 and a display at 0, x is 10.
cv::Rect display_in_delivery(const ExrWindows& w) {
    const Box all = delivery_window(w);
    return {w.display.x_min - all.x_min, w.display.y_min - all.y_min, w.display.width(), w.display.height()};
}

// The type and size checks matter for the final copy: copyTo reallocates its destination when
// either differs, and would then write to a temporary instead of into `out`.
cv::Mat around_display(const cv::Mat& display, const cv::Mat& around, const ExrWindows& w) {
    const Box all = delivery_window(w);
    const cv::Rect inside = display_in_delivery(w);
    CV_Assert(display.size() == inside.size());
    CV_Assert(around.empty() || (around.type() == display.type() && around.cols == all.width() &&
                                 around.rows == all.height()));
    // Cloned so that pasting the display picture leaves the caller's plate untouched.
    cv::Mat out = around.empty() ? cv::Mat::zeros(all.height(), all.width(), display.type()) : around.clone();
    display.copyTo(out(inside));
    return out;
}

cv::Mat read_plate_still(const fs::path& path) { return still_reader::read_plate(path); }

namespace {

// Only the two as-stored values switch a rule off; any other value in the recipe leaves it on.
// fields_not_taken uses the same rules, so its warnings match how the plate is read.
still_reader::PlateRules rules_of(const import_recipe::ImportRecipe& recipe) {
    return {.upright = recipe.orientation != import_recipe::ORIENTATION_AS_STORED,
            .apply_profile = recipe.icc_profile != import_recipe::PROFILE_AS_STORED};
}

}  // namespace

cv::Mat read_plate_still(const fs::path& path, const import_recipe::ImportRecipe& recipe) {
    return still_reader::read_plate(path, std::nullopt, rules_of(recipe));
}

cv::Mat read_plate_still_for_delivery(const fs::path& path, const import_recipe::ImportRecipe& recipe) {
    still_reader::PlateRules rules = rules_of(recipe);
    rules.delivery_window = true;
    return still_reader::read_plate(path, std::nullopt, rules);
}

float pixel_aspect(const fs::path& path) {
    const std::string ext = dir_scan::lower_extension_of(path.filename().string());
    std::optional<float> aspect;
    if (ext == ".exr") {
        aspect = plate_codecs::exr_pixel_aspect(path);
    } else if (ext == ".dpx") {
        try {
            const still_header::Still still(path);
            if (const std::optional<still_header::Declared> d = still_header::measure(still)) aspect = d->pixel_aspect;
        } catch (const std::exception&) {
        }
    }
    // A missing, NaN, infinite, zero or negative ratio becomes 1, so later code can multiply or
    // divide by the result.
    return aspect && std::isfinite(*aspect) && *aspect > 0 ? *aspect : 1.0f;
}

PlateHeader plate_header(const fs::path& still) {
    PlateHeader out;
    out.pixel_aspect = pixel_aspect(still);
    if (dir_scan::lower_extension_of(still.filename().string()) == ".exr") {
        out.colour = plate_codecs::exr_colour(still);
        out.windows = exr_windows(still);
    }
    return out;
}

// The placement is found by size alone, so `plate_pixels` must be false for a crop or resize: one
// that happened to match a window's size would otherwise be given that window's position.
plate_codecs::ExrHeaderFields delivery_header(const PlateHeader& header, cv::Size frame, bool plate_pixels) {
    plate_codecs::ExrHeaderFields out{.pixel_aspect = header.pixel_aspect, .colour = header.colour};
    if (!header.windows || !plate_pixels) return out;
    const Box& d = header.windows->display;
    const Box all = delivery_window(*header.windows);
    const auto at = [&d](const Box& data) {
        return plate_codecs::ExrPlacement{.data_x = data.x_min, .data_y = data.y_min, .display_x_min = d.x_min,
                                          .display_y_min = d.y_min, .display_x_max = d.x_max, .display_y_max = d.y_max};
    };
    // The delivery window contains the display window, so equal sizes mean equal boxes and the
    // order of these tests does not change the result. For a display of 100 to 199 and data of 90
    // to 199, equal in height, a frame 110 wide lies at 90 and one 100 wide at 100.
    if (frame == cv::Size(all.width(), all.height()))
        out.placement = at(all);
    else if (frame == cv::Size(d.width(), d.height()))
        out.placement = at(d);
    return out;
}

bool says_nothing(const plate_codecs::ExrHeaderFields& fields, cv::Size frame) {
    // Display corners are inclusive: a frame of 1920 by 1080 at the origin ends at 1919 and 1079.
    // A header without a placement counts as being at the origin too.
    const plate_codecs::ExrPlacement origin{.display_x_max = frame.width - 1, .display_y_max = frame.height - 1};
    return fields.pixel_aspect == 1.0f && fields.colour == plate_codecs::ExrColour{} &&
           (!fields.placement || *fields.placement == origin);
}

namespace {

// A DPX image element's descriptor in words.
std::string dpx_descriptor(int descriptor) {
    switch (descriptor) {
        case 1: return "red";
        case 2: return "green";
        case 3: return "blue";
        case 4: return "alpha";
        case 6: return "luminance";
        case 8: return "depth";
        case 50: return "RGB";
        case 51: return "RGBA";
        case 52: return "ABGR";
        // Codes 100 to 103, which is_picture accepts, have no word here and are reported by
        // number, such as "descriptor 100".
        default: return "descriptor " + std::to_string(descriptor);
    }
}

// Takes the most significant byte first in either order: the bytes 00 02 read big-endian and 02 00
// read little-endian both give 2. Nothing is bounds-checked here; the caller must ensure that `at`
// + `bytes` lies within the string.
std::uint32_t be_or_le_uint(const std::string& b, std::size_t at, int bytes, bool little) {
    std::uint32_t v = 0;
    for (int k = 0; k < bytes; ++k) {
        const auto byte = static_cast<unsigned char>(b[at + static_cast<std::size_t>(little ? bytes - 1 - k : k)]);
        v = (v << 8) | byte;
    }
    return v;
}

// A DPX image element's descriptor is its header's byte 800 + 72 k: the generic file
// header is 768 bytes, the image information's orientation and element count 4 more, its
// size 8 more, and each element begins with its sign and four reference values.
constexpr std::size_t DPX_ELEMENTS_AT = 800, DPX_ELEMENT_SIZE = 72, DPX_COUNT_AT = 770;

// Whether a DPX element of this descriptor holds a picture of its own: luminance, colour
// (RGB, RGBA, ABGR) or colour-difference video (4:2:2 to 4:4:4:4).
bool is_picture(int descriptor) {
    return descriptor == 6 || (descriptor >= 50 && descriptor <= 52) || (descriptor >= 100 && descriptor <= 103);
}

// The descriptors of the DPX's elements, as numbers.
std::vector<int> dpx_descriptors(const still_header::Still& still) {
    // Room for eight element records, 800 + 8 * 72 = 1376 bytes. A smaller file may give less, so
    // the sizes are tested below.
    const std::string head = still.read(0, DPX_ELEMENTS_AT + 8 * DPX_ELEMENT_SIZE);
    // The magic number tells the byte order: "SDPX" is big-endian, and its reversal "XPDS"
    // little-endian.
    const bool little = head.compare(0, 4, "XPDS") == 0;
    if ((!little && head.compare(0, 4, "SDPX") != 0) || head.size() < DPX_COUNT_AT + 2) return {};
    // Capped at the eight records that were read, so a header count of 65535 still gives eight
    // entries.
    const std::uint32_t count = std::min<std::uint32_t>(be_or_le_uint(head, DPX_COUNT_AT, 2, little), 8);
    std::vector<int> out;
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::size_t at = DPX_ELEMENTS_AT + DPX_ELEMENT_SIZE * k;
        // -1 marks a declared element that lies past the end of the bytes read. The cast to
        // unsigned keeps real descriptors at 0 to 255, so none can be mistaken for that mark.
        out.push_back(at < head.size() ? static_cast<unsigned char>(head[at]) : -1);
    }
    return out;
}

std::string listed_elements(const std::vector<std::string>& kinds, std::size_t from) {
    std::string out;
    for (std::size_t k = from; k < kinds.size(); ++k) out += (out.empty() ? "" : ", ") + kinds[k];
    return out;
}

}  // namespace

std::vector<std::string> dpx_elements(const still_header::Still& still) {
    std::vector<std::string> out;
    for (int d : dpx_descriptors(still)) out.push_back(d < 0 ? "unreadable" : dpx_descriptor(d));
    return out;
}

void refuse_other_pictures(const still_header::Still& still) {
    const std::vector<int> descriptors = dpx_descriptors(still);
    bool other = false;
    // Starts at 1 because the first element is the one imported. Descriptors 50 and 4 (RGB and
    // alpha) pass; 50 and 50 are refused. An unreadable element, -1, is no picture and does not
    // cause a refusal.
    for (std::size_t k = 1; k < descriptors.size(); ++k) other = other || is_picture(descriptors[k]);
    if (!other) return;
    const std::vector<std::string> kinds = dpx_elements(still);
    throw jpeg_proxy::FrameReadError("cannot decode frame " + still.path().string() + ": it holds " +
                                     std::to_string(kinds.size()) + " image elements (" + listed_elements(kinds, 0) +
                                     "), more than one of them a picture (another eye, or a second view), and a clip "
                                     "is one picture; write the element to import as a file of its own");
}

std::vector<std::string> fields_not_taken(const fs::path& path, const import_recipe::ImportRecipe& recipe) {
    std::vector<std::string> out;
    try {
        const still_header::Still still(path);
        const std::optional<still_header::Declared> d = still_header::measure(still);
        if (!d) return out;
        if (d->format == "PNG" || d->format == "JPEG" || d->format == "TIFF") {
            // Filled in by the same reader and rules as the import, so the warning tells what
            // actually became of the profile; the picture itself is discarded.
            still_reader::ProfileRead profile;
            (void)still_reader::read_plate(path, std::nullopt, rules_of(recipe), &profile);
            const std::string named = profile.description.empty() ? std::string()
                                                                   : " (\"" + profile.description + "\")";
            // `applied` is tested before `carried`, so a converted profile is not also reported as
            // ignored. A still without a profile adds nothing.
            if (profile.applied)
                out.push_back(path.string() + " carries the ICC profile" + named +
                              ", which is applied: the plate's values come in converted to sRGB");
            else if (profile.carried)
                out.push_back(path.string() + " carries an ICC profile" + named + ", which is not applied (" +
                              (profile.why_not.empty() ? std::string("the master was made with its values as stored")
                                                       : profile.why_not) +
                              "): the plate's values come in as stored, not converted to sRGB");
        }
        // Three elements, RGB, alpha and depth, give "only the first (RGB) is imported, the others
        // (alpha, depth) left out".
        if (d->format == "DPX") {
            const std::vector<std::string> kinds = dpx_elements(still);
            if (kinds.size() > 1)
                out.push_back(path.string() + " holds " + std::to_string(kinds.size()) +
                              " image elements; only the first (" + kinds.front() + ") is imported, the " +
                              (kinds.size() > 2 ? "others (" : "other (") + listed_elements(kinds, 1) + ") left out");
        }
    } catch (const std::exception&) {
        // A still that cannot be read yields no warnings here; an error in it shows when the plate
        // itself is read.
        return {};
    }
    return out;
}

bool log_encoded(const fs::path& path) {
    // The generic file header is 768 bytes, the image information's orientation, element
    // count and size 12 more; the first element's transfer byte follows its sign, its four
    // reference values and its descriptor.
    constexpr off_t TRANSFER_AT = 801;
    constexpr unsigned char PRINTING_DENSITY = 1, LOGARITHMIC = 3;
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe; the
    // S_ISREG test then turns such a file away before anything is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    unsigned char magic[4] = {}, transfer = 0;
    // The tests stop at the first failure, and the descriptor is closed on either outcome. A file
    // shorter than 802 bytes fails the last read. The transfer is a single byte, so the file's
    // byte order does not matter.
    const bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::pread(fd, magic, 4, 0) == 4 &&
                      ::pread(fd, &transfer, 1, TRANSFER_AT) == 1;
    ::close(fd);
    if (!read) return false;
    const bool dpx = std::equal(magic, magic + 4, "SDPX") || std::equal(magic, magic + 4, "XPDS");
    return dpx && (transfer == PRINTING_DENSITY || transfer == LOGARITHMIC);
}

// Any depth other than these two unsigned integer ones is left unscaled.
double unit_scale(int depth) {
    switch (depth) {
        case CV_8U: return 1.0 / 255.0;
        case CV_16U: return 1.0 / 65535.0;
        default: return 1.0;
    }
}

float decode_master_value(float code, const std::string& float_transfer) {
    if (float_transfer != "srgb") return code;
    const double v = code;
    // Written as a negated comparison so that NaN, for which every ordering test is false, gives 0
    // along with zero and negative codes.
    if (!(v > 0.0)) return 0.0f;
    // The curve is linear up to 0.04045 and a power above it: 0.04 gives about 0.0031 and 0.5
    // about 0.214. Codes above 1 are not limited here; in_plate_values clamps before calling.
    return static_cast<float>(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
}

// Only 32-bit float plates are examined; every other depth reports 0.
std::int64_t non_finite_pixels(const cv::Mat& plate) {
    std::int64_t count = 0;
    if (plate.depth() != CV_32F) return count;
    const int n = plate.channels();
    for (int y = 0; y < plate.rows; ++y) {
        // The pointer is fetched anew for each row, since a Mat's rows need not be adjacent in
        // memory.
        const float* p = plate.ptr<float>(y);
        for (int x = 0; x < plate.cols; ++x, p += n) {
            bool finite = true;
            for (int c = 0; c < n; ++c) finite = finite && std::isfinite(p[c]);
            // A pixel counts once, however many of its channels are not finite.
            count += finite ? 0 : 1;
        }
    }
    return count;
}

// Decides pixel by pixel between the plate's value and the engine's. The plate's value is
// preferred where nothing changed, because the trip through the master's 0..1 codes loses
// highlights and, with 8 bits, fine steps.
cv::Mat in_plate_values(const cv::Mat& made, const cv::Mat& master, const cv::Mat& plate, const cv::Mat& may_keep,
                        const std::string& float_transfer) {
    CV_Assert(made.type() == CV_32FC3 && (master.type() == CV_8UC3 || master.type() == CV_32FC3) &&
              plate.type() == CV_32FC3);
    CV_Assert(master.size() == made.size() && plate.size() == made.size());
    CV_Assert(may_keep.empty() || (may_keep.type() == CV_8UC1 && may_keep.size() == made.size()));
    cv::Mat codes;
    // Both kinds of master are brought to a 0..255 scale, so one comparison below serves them: an
    // 8-bit code of 128 stays 128, and a float code of 0.5 becomes 127.5.
    if (master.type() == CV_8UC3) {
        master.convertTo(codes, CV_32F);
    } else {
        master.convertTo(codes, CV_32F, 255.0);
    }
    cv::Mat out(made.size(), CV_32FC3);
    for (int y = 0; y < made.rows; ++y) {
        const auto* d = made.ptr<cv::Vec3f>(y);
        const auto* m = codes.ptr<cv::Vec3f>(y);
        const auto* p = plate.ptr<cv::Vec3f>(y);
        const std::uint8_t* k = may_keep.empty() ? nullptr : may_keep.ptr<std::uint8_t>(y);
        auto* o = out.ptr<cv::Vec3f>(y);
        for (int x = 0; x < made.cols; ++x) {
            // Left by the engine: its value is the master's code value exactly.
            bool kept = k == nullptr || k[x] != 0;
            // Unchanged means within half an 8-bit code in all three channels; one differing
            // channel replaces the whole pixel. Against a master code of 128, 0.503 (128.27) is
            // kept and 0.505 (128.78) is not. A NaN fails the comparison and so counts as changed.
            for (int c = 0; c < 3 && kept; ++c) kept = std::abs(d[x][c] * 255.0f - m[x][c]) < 0.5f;
            // Kept pixels are copied as they are, including values above 1. For the others NaN is
            // replaced before the clamp, which would let it through, and the clamp holds the
            // engine's value to the 0..1 range of the master's codes.
            for (int c = 0; c < 3; ++c)
                o[x][c] = kept ? p[x][c]
                               : decode_master_value(std::isnan(d[x][c]) ? 0.0f : std::clamp(d[x][c], 0.0f, 1.0f),
                                                     float_transfer);
        }
    }
    return out;
}

}  // namespace tsy::plate_stills
