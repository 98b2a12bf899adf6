/*
 * Turns an object mask into a trimap or a grey-banded seed, with the uncertain band along the edge
 * as wide as the edge is soft. The width comes from the caller's pixel counts and, where there is
 * one, from the support sidecar that SupportReader finds next to the mask. trimap_for_mask and
 * grey_band_seed_for_mask both reduce the mask with object_of and cut it with band; the first can
 * also widen the band inside a painted hint. Each returns a status text telling which path was
 * taken, including why nothing adaptive was done.
 */
#include "backend/base/clip/frame_io.h"
#include "backend/base/mattes/adaptive_trimap.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/json_state.h"
#include "backend/base/core/json.h"
#include "backend/base/core/small_file.h"
#include "backend/base/core/values.h"
#include "backend/base/mattes/mematte_registry.h"
#include "launcher/tsy_paths/tsy_paths.h"

namespace tsy::adaptive_trimap {

namespace fs = std::filesystem;

namespace {

// A truth value is refused before the conversion, so that true is not taken for a width or scale
// of 1; infinity and NaN are refused as well.
double positive(const Json& v, const char* key) {
    const std::optional<double> d = v.is_boolean() ? std::nullopt : values::try_float(v);
    if (!d || !std::isfinite(*d) || *d <= 0.0)
        throw ValueError(std::string("adaptive_trimap ") + key + " must be a positive number, not " + v.dump());
    return *d;
}

// The side is odd so that the disc has a centre pixel: radius 3 gives 7 by 7.
cv::Mat disc(int radius) {
    return cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * radius + 1, 2 * radius + 1));
}

// Gives 255 for the object and 0 elsewhere, judged by the first channel alone. Deeper masks are
// saturated to 8 bits and not scaled, so a 16-bit 300 becomes 255. The cut lies between 127 and
// 128.
cv::Mat object_of(const cv::Mat& mask) {
    cv::Mat grey = mask;
    if (mask.channels() > 1) cv::extractChannel(mask, grey, 0);
    if (grey.depth() != CV_8U) grey.convertTo(grey, CV_8U);
    return grey > 127;
}

// The definite foreground of `object` eroded by `erode_px`, where no part of the object
// loses its core: a part the erosion would swallow whole (thinner than twice the width) is
// eroded instead by half its own thickness, the largest distance from its inside to its
// edge, so a small object keeps a core in proportion to its size as a large one does.
cv::Mat sure_foreground(const cv::Mat& object, int erode_px) {
    cv::Mat fg;
    // The border value 255 treats the world outside the plate as object, so an object cut off by
    // the frame is not eroded along that side.
    cv::erode(object, fg, disc(erode_px), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::Scalar(255));
    cv::Mat labels, stats, centroids;
    const int parts = cv::connectedComponentsWithStats(object, labels, stats, centroids, 8, CV_32S);
    // Label 0 is the background and is counted too, so one part means there is no object.
    if (parts <= 1) return fg;
    // Marks the parts that still have a pixel after the erosion; only the others need a core of
    // their own.
    std::vector<char> kept(static_cast<std::size_t>(parts), 0);
    for (int y = 0; y < fg.rows; ++y) {
        const uchar* f = fg.ptr<uchar>(y);
        const int* l = labels.ptr<int>(y);
        for (int x = 0; x < fg.cols; ++x)
            if (f[x]) kept[static_cast<std::size_t>(l[x])] = 1;
    }
    cv::Mat depth;
    // The distance map covers the whole plate and is costly, so it is made once, at the first
    // swallowed part.
    bool measured = false;
    for (int part = 1; part < parts; ++part) {
        if (kept[static_cast<std::size_t>(part)]) continue;
        if (!measured) {
            // The plate's border is no edge of the object, as in the erosion above.
            cv::Mat padded;
            cv::copyMakeBorder(object, padded, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(255));
            cv::distanceTransform(padded, depth, cv::DIST_L2, cv::DIST_MASK_PRECISE);
            depth = depth(cv::Rect(1, 1, object.cols, object.rows)).clone();
            measured = true;
        }
        const cv::Rect box(stats.at<int>(part, cv::CC_STAT_LEFT), stats.at<int>(part, cv::CC_STAT_TOP),
                           stats.at<int>(part, cv::CC_STAT_WIDTH), stats.at<int>(part, cv::CC_STAT_HEIGHT));
        // Another part can reach into this bounding box, so the thickness is taken from this
        // part's own pixels.
        const cv::Mat own = labels(box) == part;
        double thickness = 0.0;
        cv::minMaxLoc(depth(box), nullptr, &thickness, nullptr, nullptr, own);
        // A strip 9 px wide has its middle 5 px from the nearest background pixel. With erode_px
        // 10 it is swallowed, so it gets 5 / 2, cut to 2, and keeps a core 5 px wide. A strip 2 px
        // wide measures 1, gets 0 and is skipped.
        const int bound = std::min(erode_px, static_cast<int>(thickness / 2.0));
        // A speck thinner than that is left to the matting, as before.
        if (bound < 1) continue;
        // Eroded alone, in its box grown by the width: inside the plate the grown box's edge
        // lies past the part, and at the plate's border the part is cut, not ended, as in
        // the erosion of the whole object.
        const cv::Rect room = cv::Rect(box.x - bound, box.y - bound, box.width + 2 * bound, box.height + 2 * bound) &
                              cv::Rect(0, 0, object.cols, object.rows);
        cv::Mat core;
        cv::erode(labels(room) == part, core, disc(bound), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::Scalar(255));
        // This is a view into `fg`, so the core is written straight into the result; the or keeps
        // the cores of other parts inside the same rectangle.
        cv::Mat target = fg(room);
        cv::bitwise_or(target, core, target);
    }
    return fg;
}

// Unknown band of `object` with the given half-widths.
void band(const cv::Mat& object, int erode_px, int dilate_px, cv::Mat& sure_fg, cv::Mat& sure_bg) {
    // Pixels in neither output mask are the unknown band. With both widths 0 the two masks cover
    // the whole plate and no band is left.
    if (erode_px > 0)
        sure_fg = sure_foreground(object, erode_px);
    else
        sure_fg = object.clone();
    cv::Mat grown;
    if (dilate_px > 0)
        cv::dilate(object, grown, disc(dilate_px));
    else
        grown = object.clone();
    cv::bitwise_not(grown, sure_bg);
}

// Everything starts as unknown and the certain pixels are set over it. The order of the two is
// free, since sure foreground lies inside the object and sure background outside it.
cv::Mat trimap_of(const cv::Mat& sure_fg, const cv::Mat& sure_bg) {
    cv::Mat t(sure_fg.size(), CV_8UC1, cv::Scalar(mematte_trimap::UNKNOWN));
    t.setTo(mematte_trimap::FOREGROUND, sure_fg);
    t.setTo(mematte_trimap::BACKGROUND, sure_bg);
    return t;
}

std::string px(double v) { return fmt::format("{:g}", v); }

}  // namespace

Json Options::to_dict() const { return Json{{"on", on}, {"hint_scale", hint_scale}, {"max_px", max_px}}; }

// The engine's name plays no part in the result. No setting, or null, gives the defaults; a truth
// value or number only sets the switch and leaves the other options at their defaults.
Options options_for_engine(std::string_view, const std::optional<Json>& setting) {
    Options o;
    if (!setting || setting->is_null()) return o;
    if (setting->is_boolean() || setting->is_number()) {
        o.on = values::truthy(*setting);
        return o;
    }
    if (!setting->is_object())
        throw TypeError("adaptive_trimap must be a truth value or an object, not " + setting->dump());
    // An object that does not mention "on" counts as switched on, so {"max_px": 20} is enough to
    // ask for the adaptive band.
    o.on = setting->contains("on") ? values::truthy((*setting)["on"]) : true;
    if (setting->contains("hint_scale") && !(*setting)["hint_scale"].is_null())
        o.hint_scale = positive((*setting)["hint_scale"], "hint_scale");
    // The limit is applied before the cast, so a huge number cannot overflow the int; a fraction
    // is cut, 12.9 to 12.
    if (setting->contains("max_px") && !(*setting)["max_px"].is_null())
        o.max_px = static_cast<int>(std::min(positive((*setting)["max_px"], "max_px"), 4096.0));
    return o;
}

bool takes_hint(std::string_view engine) { return engine == "mematte"; }

Json normalize_options(const std::optional<Json>& setting) {
    const Options o = options_for_engine({}, setting);
    // The hint follows the main switch and can only be turned off separately: {"on": false,
    // "hint": true} still gives a false "hint".
    bool hint = o.on;
    if (hint && setting && setting->is_object() && setting->contains("hint"))
        hint = values::truthy((*setting)["hint"]);
    return Json{{"on", o.on}, {"hint", hint}, {"hint_scale", o.hint_scale}, {"max_px", o.max_px}};
}

// For "mattes/0001.png" this is "mattes/.support/0001.json".
fs::path SupportReader::sidecar_path(const fs::path& mask_path) {
    return mask_path.parent_path() / ".support" / (mask_path.stem().string() + ".json");
}

// Answers the edge width recorded for a mask, or none when the sidecar is absent, unreadable or
// holds no positive finite number. The answer is remembered, none included, so a mask asked for
// again costs no file access.
std::optional<double> SupportReader::edge_px(const fs::path& mask_path) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = seen_.find(mask_path);
        if (it != seen_.end()) return it->second;
    }
    std::optional<double> found;
    try {
        // Opened without blocking and never through a link: a FIFO or a device at the
        // sidecar's name is refused at once, as a sidecar that cannot be read.
        const fs::path sidecar = sidecar_path(mask_path);
        std::error_code missing;
        if (fs::symlink_status(sidecar, missing).type() != fs::file_type::not_found) {
            const Json doc = json::loads(
                small_file::read_small_file(sidecar, small_file::RECORD_MAX_BYTES, false, "matte support sidecar"));
            if (doc.is_object() && doc.contains("edge_px") && doc["edge_px"].is_number()) {
                const double v = doc["edge_px"].get<double>();
                if (std::isfinite(v) && v > 0.0) found = v;
            }
        }
    } catch (const std::exception&) {
        found.reset();  // an unreadable sidecar is no sidecar
    }
    // The lock is not held while the file is read, so two threads may read the same sidecar at
    // once; emplace then keeps the first answer stored.
    std::lock_guard<std::mutex> hold(lock_);
    seen_.emplace(mask_path, found);
    return found;
}

// Negative widths count as 0, which leaves that side of the edge without a band.
cv::Mat fixed_trimap(const cv::Mat& mask, int erode_px, int dilate_px) {
    cv::Mat fg, bg;
    band(object_of(mask), std::max(erode_px, 0), std::max(dilate_px, 0), fg, bg);
    return trimap_of(fg, bg);
}

std::pair<std::optional<cv::Mat>, std::string> trimap_for_mask(const cv::Mat& mask, const TrimapRequest& r) {
    // The fixed trimap is built only when the request asks for it; otherwise the caller gets no
    // trimap, just the reason.
    auto fallback = [&](const std::string& why) -> std::pair<std::optional<cv::Mat>, std::string> {
        std::optional<cv::Mat> t;
        if (r.build_fallback) t = fixed_trimap(mask, r.erode_px, r.dilate_px);
        return {t, "Fixed fallback: " + why};
    };
    if (!r.options.on) return fallback("adaptive trimap off");
    const cv::Mat object = object_of(mask);
    if (cv::countNonZero(object) == 0) return fallback("the mask holds no object");

    int erode = std::max(r.erode_px, 0), dilate = std::max(r.dilate_px, 0);
    std::string status = "band " + std::to_string(erode) + "/" + std::to_string(dilate) + " px";
    if (r.reader && r.mask_path) {
        if (const auto edge = r.reader->edge_px(*r.mask_path)) {
            // The support edge can widen the band but not narrow it: an edge of 7.2 px gives 8,
            // which turns 5/10 into 8/10. The max_px limit binds only this measured width, so a
            // caller's larger width stands.
            const int w = static_cast<int>(std::min(std::ceil(*edge), static_cast<double>(r.options.max_px)));
            erode = std::max(erode, w);
            dilate = std::max(dilate, w);
            status = "band " + std::to_string(erode) + "/" + std::to_string(dilate) + " px (support edge " +
                     px(*edge) + " px)";
        }
    }
    cv::Mat fg, bg;
    band(object, erode, dilate, fg, bg);
    if (r.hint_path) {
        std::error_code ec;
        cv::Mat hint;
        if (fs::is_regular_file(*r.hint_path, ec)) hint = frame_io::read_cv_image(r.hint_path->string(), cv::IMREAD_GRAYSCALE).value_or(cv::Mat());
        // A hint that is missing, unreadable, empty or of another size is passed over, and the
        // band above stays as it is.
        if (!hint.empty() && hint.size() == object.size() && cv::countNonZero(hint) > 0) {
            // With hint_scale 2 and max_px 15, a band of 8/10 would become 16/20 and is held to
            // 15/15.
            const int wide_e = std::min(static_cast<int>(std::lround(erode * r.options.hint_scale)), r.options.max_px);
            const int wide_d = std::min(static_cast<int>(std::lround(dilate * r.options.hint_scale)), r.options.max_px);
            cv::Mat wfg, wbg;
            // Taking the larger width keeps a scale below 1, or a max_px below the present band,
            // from narrowing it.
            band(object, std::max(wide_e, erode), std::max(wide_d, dilate), wfg, wbg);
            const cv::Mat inside = hint > 0;
            // Inside the hint the wider band wins: fewer certain pixels on either side.
            cv::Mat keep_fg, keep_bg;
            // The wide cut alone is not enough: a strip 17 px wide keeps 1 px when eroded by 8,
            // but at 15 it is swallowed and gets the substitute core of 9 px. The and stops such a
            // core from making unknown pixels certain.
            cv::bitwise_and(fg, wfg, keep_fg);
            cv::bitwise_and(bg, wbg, keep_bg);
            keep_fg.copyTo(fg, inside);
            keep_bg.copyTo(bg, inside);
            status += ", widened to " + std::to_string(std::max(wide_e, erode)) + "/" +
                      std::to_string(std::max(wide_d, dilate)) + " px in the hint";
        }
    }
    return {trimap_of(fg, bg), "Adaptive: " + status};
}

// Where there is nothing to seed, the given mask comes back as it is, sharing its pixels with the
// caller's. Otherwise the result is a new single-channel image with 0, 128 and 255.
std::pair<cv::Mat, std::string> grey_band_seed_for_mask(const cv::Mat& mask,
                                                        const std::optional<fs::path>& mask_path,
                                                        const Options& options, SupportReader* reader) {
    if (!options.on) return {mask, "Unseeded: adaptive seed off"};
    const cv::Mat object = object_of(mask);
    if (cv::countNonZero(object) == 0) return {mask, "Unseeded: the mask holds no object"};
    int width = std::min(SEED_BAND_PX, options.max_px);
    std::string status;
    if (reader && mask_path) {
        if (const auto edge = reader->edge_px(*mask_path)) {
            // Unlike in trimap_for_mask, the measured edge replaces the default width, so the band
            // can also get narrower than SEED_BAND_PX.
            width = static_cast<int>(std::min(std::ceil(*edge), static_cast<double>(options.max_px)));
            status = " (support edge " + px(*edge) + " px)";
        }
    }
    // A max_px of 0.5 is cut to 0 by options_for_engine; the lower limit of 1 still leaves a grey
    // band.
    width = std::max(width, 1);
    cv::Mat fg, bg;
    band(object, width, width, fg, bg);
    cv::Mat seeded(object.size(), CV_8UC1, cv::Scalar(128));
    seeded.setTo(255, fg);
    seeded.setTo(0, bg);
    return {seeded, "Seeded: grey band " + std::to_string(width) + " px" + status};
}

std::filesystem::path hint_scale_file(const std::filesystem::path& alpha_dir) {
    return std::filesystem::path(tsy_paths::service_dir(alpha_dir, /*create=*/false)) / "hint_scale.json";
}

void record_hint_scale(const std::filesystem::path& alpha_dir, double scale) {
    // hint_scale_file asks for the service folder without creating it, so the folder has to be
    // made before the write.
    tsy_paths::service_dir(alpha_dir, /*create=*/true);
    json_state::write(hint_scale_file(alpha_dir), Json{{"scale", scale}});
}

}  // namespace tsy::adaptive_trimap
