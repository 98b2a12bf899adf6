/*
 * Measures how near each colour lies to the picked ones and turns that into a weight between the
 * despilled and the original colour. picked_colours_share does the costly work and leaves the
 * strength out, so one share can serve apply_edge_strength again at another strength. read_picks
 * is the single reader of the JSON picks; the key and the fingerprint go through it, so a
 * malformed pick raises the same error there.
 */
#include "backend/bordergrow/despill/despill_protect_picks.h"

#include <algorithm>
#include <cmath>

#include "backend/base/core/errors.h"
#include "backend/base/core/text_digest.h"

namespace tsy::despill_protect_picks {

namespace {

const double QUANTUM = std::sqrt(3.0) / 255.0;

double smoothstep(double e0, double e1, double x) {
    const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

bool is_number(const Json& v) { return v.is_number() && !v.is_boolean(); }

}  // namespace

std::vector<Pick> read_picks(const Json& picks) {
    std::vector<Pick> out;
    if (picks.is_null()) return out;
    if (!picks.is_array()) throw ValueError("despill picks must be a list");
    for (std::size_t i = 0; i < picks.size(); ++i) {
        const Json& p = picks[i];
        const std::string where = "despill pick " + std::to_string(i);
        if (!p.is_object() || !p.contains("rgb") || !p["rgb"].is_array() || p["rgb"].size() != 3)
            throw ValueError(where + " needs an 'rgb' of three numbers");
        Pick pick;
        for (int k = 0; k < 3; ++k) {
            if (!is_number(p["rgb"][k])) throw ValueError(where + " needs an 'rgb' of three numbers");
            pick.rgb[k] = p["rgb"][k].get<float>();
        }
        // A pick without a spread counts as spread 0, which pick_radii later raises to the
        // smallest radius.
        const Json spread = p.value("spread", Json(0.0));
        if (!is_number(spread)) throw ValueError(where + " has a 'spread' that is not a number");
        pick.spread = spread.get<double>();
        out.push_back(pick);
    }
    return out;
}

// Built from the parsed picks rather than the raw JSON, so a pick with no spread and one with
// spread 0 get the same key, and extra keys in a pick do not change it.
Json picks_key(const Json& picks) {
    Json key = Json::array();
    for (const Pick& p : read_picks(picks))
        key.push_back(Json::array({Json::array({double(p.rgb[0]), double(p.rgb[1]), double(p.rgb[2])}), p.spread}));
    return key;
}

std::vector<double> pick_radii(const std::vector<cv::Vec3f>& rgbs, const std::vector<double>& spreads) {
    if (rgbs.size() != spreads.size()) throw ValueError("pick_radii: one spread per picked colour");
    std::vector<double> out;
    // The floor also keeps every radius above zero. The easing runs from the radius to twice the
    // radius, and a zero radius would make that a division by zero.
    for (double s : spreads) out.push_back(std::max(s, QUANTUM));
    return out;
}

std::string picks_fingerprint(const Json& picks) { return text_digest::hex32(json::dumps(picks_key(picks))); }

PickShare picked_colours_share(const cv::Mat& fg, const cv::Mat& alpha, const DespillFunction& despill,
                               const std::vector<cv::Vec3f>& rgbs, const std::vector<double>& spreads,
                               const std::optional<std::vector<cv::Mat>>& groups, const ShareOptions& options) {
    if (fg.dims != 2 || fg.channels() != 3) throw ValueError("picked_colours_share: colours must be H x W x 3");
    if (alpha.rows != fg.rows || alpha.cols != fg.cols)
        throw ValueError("picked_colours_share: the alpha does not match the colours");
    cv::Mat colour;
    fg.convertTo(colour, CV_32FC3);
    const std::vector<double> radii = pick_radii(rgbs, spreads);
    PickShare share;
    share.despilled = despill(colour);
    share.keep = cv::Mat::zeros(fg.rows, fg.cols, CV_32F);
    // With no picks keep stays 0 everywhere, so apply_edge_strength gives back the plain despill.
    if (rgbs.empty()) return share;
    for (int y = 0; y < colour.rows; ++y) {
        const cv::Vec3f* c = colour.ptr<cv::Vec3f>(y);
        float* k = share.keep.ptr<float>(y);
        for (int x = 0; x < colour.cols; ++x) {
            double best = 0.0;
            // Stops at the first pick that keeps the pixel in full, as no later pick can raise the
            // share.
            for (std::size_t i = 0; i < rgbs.size() && best < 1.0; ++i) {
                const double d = cv::norm(c[x] - rgbs[i]);
                // With radius 0.1, a distance of 0.1 or less gives 1, 0.15 gives 0.5, and 0.2 or
                // more gives 0.
                best = std::max(best, 1.0 - smoothstep(radii[i], 2.0 * radii[i], d));
            }
            k[x] = static_cast<float>(best);
        }
    }
    if (groups) {
        cv::Mat a;
        alpha.convertTo(a, CV_32F);
        cv::Mat solid;
        cv::compare(a, options.solid, solid, cv::CMP_GE);
        for (const cv::Mat& g : *groups) {
            cv::Mat m;
            cv::compare(g, 0, m, cv::CMP_NE);
            // Limits the group to solid pixels, so soft edge pixels neither shift its mean nor get
            // the full share below.
            m &= solid;
            if (cv::countNonZero(m) == 0) continue;
            const cv::Scalar mean = cv::mean(colour, m);
            const cv::Vec3f mc{static_cast<float>(mean[0]), static_cast<float>(mean[1]), static_cast<float>(mean[2])};
            bool picked = false;
            for (std::size_t i = 0; i < rgbs.size() && !picked; ++i) picked = cv::norm(mc - rgbs[i]) <= radii[i];
            // Overwrites the per-pixel shares of the whole group, so this has to run after the
            // loop above.
            if (picked) share.keep.setTo(1.0f, m);
        }
    }
    return share;
}

cv::Mat apply_edge_strength(const cv::Mat& fg, const PickShare& share, double strength) {
    cv::Mat colour;
    fg.convertTo(colour, CV_32FC3);
    if (colour.size() != share.despilled.size() || colour.size() != share.keep.size())
        throw ValueError("apply_edge_strength: the share does not match the colours");
    cv::Mat w = share.keep * strength;
    // Clipped after scaling: keep 0.5 at strength 1.5 weighs 0.75, while at strength 3 it would be
    // 1.5 and becomes 1. Without the limit the blend would overshoot the original colour.
    cv::min(cv::max(w, 0.0), 1.0, w);
    cv::Mat w3;
    cv::merge(std::vector<cv::Mat>{w, w, w}, w3);
    cv::Mat out = share.despilled + w3.mul(colour - share.despilled);
    return out;
}

}  // namespace tsy::despill_protect_picks
