/*
 * Converts brush strokes and carry records to and from JSON, and works on the pictures made from
 * them as OpenCV matrices. Reading JSON is lenient: a malformed mark is dropped whole, while a
 * malformed carry entry is skipped alone. Picture files go through read_grey, which turns a
 * missing or undecodable file into none; operations that combine pictures throw ValueError when
 * sizes differ. The marks map links these steps: read_marks_map loads it,
 * settle_carried_background resolves its carried pixels, and apply_marks_map and soften_seam use
 * it on the trimap and the alpha. Nothing is kept between calls, and results are new matrices.
 */
#include "backend/base/clip/frame_io.h"
#include "backend/base/mattes/trimap_marks.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/text_digest.h"
#include "backend/base/mattes/mematte_registry.h"
#include "backend/base/core/values.h"

namespace tsy::trimap_marks {

bool takes_marks(std::string_view engine) { return engine == "mematte"; }
namespace {

bool known_kind(std::string_view kind) {
    return kind == KIND_FOREGROUND || kind == KIND_BACKGROUND || kind == KIND_UNKNOWN;
}

std::optional<double> finite_number(const Json& v) {
    if (!v.is_number()) return std::nullopt;
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// Entries with a key that is no integer or a value that is no text are skipped one by one. If two
// keys parse to the same frame, the later one wins.
std::map<std::int64_t, std::string> frame_text_map(const Json& v) {
    std::map<std::int64_t, std::string> out;
    if (!v.is_object()) return out;
    for (auto it = v.begin(); it != v.end(); ++it) {
        auto frame = values::try_int_of_text(it.key());
        if (!frame || !it.value().is_string()) continue;
        out[*frame] = it.value().get<std::string>();
    }
    return out;
}

Json frame_text_json(const std::map<std::int64_t, std::string>& m) {
    Json out = Json::object();
    for (const auto& [frame, text] : m) out[std::to_string(frame)] = text;
    return out;
}

}  // namespace

Json TrimapMark::to_dict() const {
    // The kept keys go in first, so the three known fields written below win over an equally named
    // key in `extra`.
    Json out = extra.is_object() ? extra : Json::object();
    Json pts = Json::array();
    for (const auto& [x, y] : points) pts.push_back(Json::array({x, y}));
    out["kind"] = kind;
    out["points"] = std::move(pts);
    out["radius"] = radius;
    return out;
}

std::optional<TrimapMark> TrimapMark::from_dict(const Json& d) {
    if (!d.is_object()) return std::nullopt;
    auto kind = d.find("kind");
    auto pts = d.find("points");
    auto radius = d.find("radius");
    // The end check must come first: short-circuiting keeps a missing key from being dereferenced.
    if (kind == d.end() || !kind->is_string() || !known_kind(kind->get_ref<const std::string&>()))
        return std::nullopt;
    if (pts == d.end() || !pts->is_array() || pts->empty()) return std::nullopt;
    if (radius == d.end()) return std::nullopt;
    auto r = finite_number(*radius);
    if (!r || *r <= 0.0) return std::nullopt;
    TrimapMark mark;
    mark.kind = kind->get<std::string>();
    mark.radius = *r;
    for (const auto& p : *pts) {
        // One bad point refuses the whole mark rather than shortening the stroke: [[0.1, 0.2],
        // [0.3]] gives none.
        if (!p.is_array() || p.size() != 2) return std::nullopt;
        auto x = finite_number(p[0]);
        auto y = finite_number(p[1]);
        if (!x || !y) return std::nullopt;
        mark.points.emplace_back(*x, *y);
    }
    mark.extra = Json::object();
    for (auto it = d.begin(); it != d.end(); ++it) {
        if (it.key() == "kind" || it.key() == "points" || it.key() == "radius") continue;
        mark.extra[it.key()] = it.value();
    }
    return mark;
}

// Compares doubles exactly and includes the kept keys, so two strokes that paint alike but differ
// in an unknown key are unequal.
bool TrimapMark::operator==(const TrimapMark& other) const {
    return kind == other.kind && points == other.points && radius == other.radius &&
           extra == other.extra;
}

std::vector<TrimapMark> marks_from_dicts(const Json& items) {
    std::vector<TrimapMark> out;
    if (!items.is_array()) return out;
    for (const auto& item : items) {
        if (auto mark = TrimapMark::from_dict(item)) out.push_back(std::move(*mark));
    }
    return out;
}

std::string signature(const std::vector<TrimapMark>& marks, const std::optional<std::string>& carried) {
    if (marks.empty() && !carried) return "";
    Json rows = Json::array();
    for (const auto& m : marks) rows.push_back(m.to_dict());
    // The token has its own slot, null when absent, so no token and an empty token hash
    // differently. The order of the marks counts too, as the rows are hashed in sequence.
    Json canonical = Json::array({std::move(rows), carried ? Json(*carried) : Json(nullptr)});
    const std::string text = json::dumps(canonical);
    return text_digest::hex32(text);
}

std::optional<std::string> TrimapCarry::token_of(std::int64_t frame) const {
    // `dropped` outranks `pictures`: a dropped frame may still have its token stored, and it
    // counts again once the frame leaves `dropped`.
    if (std::find(dropped.begin(), dropped.end(), frame) != dropped.end()) return std::nullopt;
    auto it = pictures.find(frame);
    if (it == pictures.end()) return std::nullopt;
    return it->second;
}

// An empty token still counts as on; only its presence is tested.
bool TrimapCarry::on(std::int64_t frame) const { return token_of(frame).has_value(); }

std::vector<std::int64_t> TrimapCarry::live_frames() const {
    std::vector<std::int64_t> out;
    for (const auto& [frame, token] : pictures) {
        (void)token;
        if (std::find(dropped.begin(), dropped.end(), frame) == dropped.end()) out.push_back(frame);
    }
    return out;
}

Json TrimapCarry::to_dict() const {
    Json out = Json::object();
    out["stamps"] = frame_text_json(stamps);
    out["pictures"] = frame_text_json(pictures);
    out["dropped"] = dropped;
    return out;
}

std::optional<TrimapCarry> TrimapCarry::from_dict(const Json& d) {
    if (!d.is_object()) return std::nullopt;
    TrimapCarry carry;
    if (auto it = d.find("stamps"); it != d.end()) carry.stamps = frame_text_map(*it);
    if (auto it = d.find("pictures"); it != d.end()) carry.pictures = frame_text_map(*it);
    if (auto it = d.find("dropped"); it != d.end() && it->is_array()) {
        // The set sorts and removes duplicates, so a stored [9, 3, 9] becomes 3, 9. This keeps
        // `dropped` ascending and lets the member-wise equality ignore the stored order.
        std::set<std::int64_t> frames;
        for (const auto& f : *it) {
            if (auto frame = values::try_int(f)) frames.insert(*frame);
        }
        carry.dropped.assign(frames.begin(), frames.end());
    }
    return carry;
}

}  // namespace tsy::trimap_marks

// ---- pictures -------------------------------------------------------------------------

namespace tsy::trimap_marks {

namespace {

// `flags` alone decide channels and depth; nothing here forces a grey picture, so callers check or
// convert the result.
std::optional<cv::Mat> read_grey(const std::filesystem::path& path, int flags) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    try {
        cv::Mat m = frame_io::read_cv_image(path.string(), flags).value_or(cv::Mat());
        if (m.empty()) return std::nullopt;
        return m;
    } catch (const cv::Exception&) {
        return std::nullopt;
    }
}

void same_size(const cv::Mat& a, const cv::Mat& b, const char* what) {
    if (a.rows != b.rows || a.cols != b.cols)
        throw ValueError(std::string(what) + ": pictures of " + std::to_string(a.rows) + "x" + std::to_string(a.cols) +
                         " and " + std::to_string(b.rows) + "x" + std::to_string(b.cols) + " differ in size");
}

}  // namespace

std::optional<cv::Mat> read_kept_trimap(const std::filesystem::path& path, std::pair<int, int> shape) {
    // Read unchanged so that the checks see the file's real channels and depth; a converting read
    // would let a colour or 16-bit file pass.
    auto m = read_grey(path, cv::IMREAD_UNCHANGED);
    if (!m || m->channels() != 1 || m->depth() != CV_8U) return std::nullopt;
    if (m->rows != shape.first || m->cols != shape.second) return std::nullopt;
    return m;
}

std::optional<cv::Mat> read_marks_map(const std::filesystem::path& path) {
    auto m = read_grey(path, cv::IMREAD_UNCHANGED);
    if (!m) return std::nullopt;
    if (m->channels() != 1) return std::nullopt;
    // No scale factor: the values are class numbers, so a 16-bit 3 must stay 3.
    if (m->depth() != CV_8U) m->convertTo(*m, CV_8U);
    return m;
}

cv::Mat settle_carried_background(const cv::Mat& marks, const std::optional<cv::Mat>& /*trimap*/,
                                  const std::optional<cv::Mat>& known) {
    cv::Mat out = marks.clone();
    // Taken from the input, not from `out`, so the selection still holds after the carried pixels
    // are overwritten.
    const cv::Mat carried = marks == MARK_CARRIED_BACKGROUND;
    out.setTo(MARK_BACKGROUND, carried);
    if (known) {
        same_size(marks, *known, "settle_carried_background");
        cv::Mat claimed;
        // Only carried pixels can turn unknown: a 4 becomes 2 where `known` is nonzero and 1
        // elsewhere, while the frame's own 1 stays 1 even under `known`.
        cv::bitwise_and(carried, *known != 0, claimed);
        out.setTo(MARK_UNKNOWN, claimed);
    }
    return out;
}

cv::Mat apply_marks_map(const cv::Mat& trimap, const cv::Mat& marks) {
    same_size(trimap, marks, "apply_marks_map");
    // Pixels that are unpainted, or hold a value outside the mark classes, keep the trimap's own
    // label.
    cv::Mat out = trimap.clone();
    out.setTo(mematte_trimap::FOREGROUND, marks == MARK_FOREGROUND);
    out.setTo(mematte_trimap::BACKGROUND, (marks == MARK_BACKGROUND) | (marks == MARK_CARRIED_BACKGROUND));
    out.setTo(mematte_trimap::UNKNOWN, marks == MARK_UNKNOWN);
    return out;
}

std::vector<std::pair<std::string, std::int64_t>> painted_pixels(const cv::Mat& marks) {
    auto count = [&](const cv::Mat& sel) { return static_cast<std::int64_t>(cv::countNonZero(sel)); };
    return {{"fg", count(marks == MARK_FOREGROUND)},
            {"bg", count((marks == MARK_BACKGROUND) | (marks == MARK_CARRIED_BACKGROUND))},
            {"unknown", count(marks == MARK_UNKNOWN)}};
}

cv::Mat soften_seam(const cv::Mat& alpha, const cv::Mat& trimap, const std::optional<cv::Mat>& marks) {
    if (!marks) return alpha.clone();
    same_size(alpha, trimap, "soften_seam");
    same_size(alpha, *marks, "soften_seam");
    const cv::Mat painted = *marks != UNPAINTED;
    if (cv::countNonZero(painted) == 0) return alpha.clone();
    const cv::Mat disc = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5));
    cv::Mat grown, shrunk, seam;
    cv::dilate(painted, grown, disc);
    // Pixels beyond the frame count as painted, so an area running to the frame's edge is not
    // eroded there and gets no seam along that edge.
    cv::erode(painted, shrunk, disc, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::Scalar(255));
    // Painted columns 10 to 20 grow to 8 to 22 and shrink to 12 to 18, leaving the seam at 8 to 11
    // and 19 to 22.
    cv::bitwise_xor(grown, shrunk, seam);
    cv::Mat blurred;
    cv::GaussianBlur(alpha, blurred, cv::Size(5, 5), 0, 0, cv::BORDER_REPLICATE);
    cv::Mat out = alpha.clone();
    blurred.copyTo(out, seam);
    return out;
}

std::optional<cv::Mat> read_alpha_frame(const std::filesystem::path& path) {
    auto m = read_grey(path, cv::IMREAD_UNCHANGED);
    if (!m) return std::nullopt;
    cv::Mat grey = *m;
    if (grey.channels() == 3) cv::cvtColor(grey, grey, cv::COLOR_BGR2GRAY);
    else if (grey.channels() == 4) cv::cvtColor(grey, grey, cv::COLOR_BGRA2GRAY);
    cv::Mat out;
    // Depths other than 8 and 16 bits, such as float, pass unscaled.
    const double scale = grey.depth() == CV_16U ? 1.0 / 65535.0 : grey.depth() == CV_8U ? 1.0 / 255.0 : 1.0;
    grey.convertTo(out, CV_32F, scale);
    return out;
}

int local_margin_pixels(const std::optional<double>& local_margin, std::pair<int, int> plate) {
    // An infinite margin gives 0, not the plate's long side.
    if (!local_margin || !std::isfinite(*local_margin) || *local_margin <= 0.0) return 0;
    const double limit = std::max(plate.first, plate.second);
    // Capped before the cast, so a huge margin cannot overflow the int. On a 1080x1920 plate 12.5
    // gives 12, 13.5 gives 14 and 5000 gives 1920.
    return static_cast<int>(values::round_half_even(std::min(*local_margin, limit)));
}

cv::Mat paste_where_changed(const cv::Mat& new_alpha, const cv::Mat& old_alpha, const cv::Mat& trimap,
                            const cv::Mat& under_trimap, int margin) {
    same_size(new_alpha, old_alpha, "paste_where_changed");
    same_size(new_alpha, trimap, "paste_where_changed");
    same_size(trimap, under_trimap, "paste_where_changed");
    cv::Mat changed;
    cv::compare(trimap, under_trimap, changed, cv::CMP_NE);
    if (margin > 0 && cv::countNonZero(changed) > 0) {
        // The odd side centres the disc on its pixel: a margin of 3 gives a 7x7 kernel reaching 3
        // pixels each way.
        const cv::Mat disc = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * margin + 1, 2 * margin + 1));
        cv::dilate(changed, changed, disc);
    }
    cv::Mat out, fresh;
    // Neither conversion scales, so both alphas must already share one value range, such as the
    // 0..1 of read_alpha_frame.
    old_alpha.convertTo(out, CV_32F);
    new_alpha.convertTo(fresh, CV_32F);
    fresh.copyTo(out, changed);
    return out;
}

}  // namespace tsy::trimap_marks
