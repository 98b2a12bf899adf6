/*
 * Reads hex colour texts into 0 to 255 channels or HSV, writes HSV back as hex, and picks new
 * layer colours. Both readers go through channel255, whose ValueError allocate_layer_color catches
 * entry by entry, so a bad text does not stop a pick. A pick draws hues until one is clear of
 * those in use, then a saturation and a value, and ends in hsv_to_hex. Keep that order of draws: a
 * seeded generator gives other colours if it changes.
 */
#include "backend/promptbench/colors.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"

namespace tsy::promptbench {
namespace detail {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One channel pair: one or two hex digits (a five-digit colour reads its last as one).
int channel255(std::string_view text, std::size_t at, std::string_view whole) {
    // substr throws std::out_of_range for a start past the end, so the bounds are tested first and
    // a short text ends in the ValueError below.
    std::string_view pair = at < text.size() ? text.substr(at, 2) : std::string_view{};
    if (pair.empty()) {
        throw ValueError(fmt::format("invalid colour {}: too short", values::repr(std::string(whole))));
    }
    int value = 0;
    for (char c : pair) {
        int d = hex_digit(c);
        if (d < 0) throw ValueError(fmt::format("invalid colour {}", values::repr(std::string(whole))));
        value = value * 16 + d;
    }
    return value;
}

double channel(std::string_view text, std::size_t at, std::string_view whole) {
    return channel255(text, at, whole) / 255.0;
}

double py_mod1(double x) {
    // x % 1.0 with the sign of the divisor, as the hue wraps.
    double r = std::fmod(x, 1.0);
    if (r < 0) r += 1.0;
    // Adding 1.0 to a tiny negative such as -1e-20 rounds to exactly 1.0, which lies outside [0,
    // 1).
    if (r >= 1.0) r -= 1.0;
    return r;
}

}  // namespace

std::array<int, 3> hex_to_rgb(std::string_view value) {
    std::string_view text = value;
    while (!text.empty() && text.front() == '#') text.remove_prefix(1);
    return {channel255(text, 0, value), channel255(text, 2, value), channel255(text, 4, value)};
}

Hsv hex_to_hsv(std::string_view value) {
    std::string_view text = value;
    while (!text.empty() && text.front() == '#') text.remove_prefix(1);
    const double r = channel(text, 0, value);
    const double g = channel(text, 2, value);
    const double b = channel(text, 4, value);
    const double maxc = std::max({r, g, b});
    const double minc = std::min({r, g, b});
    Hsv out;
    out.v = maxc;
    // A grey keeps hue and saturation 0. Leaving here also keeps span, and maxc for black, from
    // being a zero divisor.
    if (minc == maxc) return out;
    const double span = maxc - minc;
    out.s = span / maxc;
    const double rc = (maxc - r) / span;
    const double gc = (maxc - g) / span;
    const double bc = (maxc - b) / span;
    double h;
    if (r == maxc) h = bc - gc;
    else if (g == maxc) h = 2.0 + rc - bc;
    else h = 4.0 + gc - rc;
    // "#FF6BC1" has gc 1 and bc 62/148, so h is about -0.581; a sixth of it, -0.097, wraps to
    // 0.903.
    out.h = py_mod1(h / 6.0);
    return out;
}

std::string hsv_to_hex(double h, double s, double v) {
    // NaN or infinity has no defined conversion to int, which the sector and the bytes below need.
    if (!std::isfinite(h) || !std::isfinite(s) || !std::isfinite(v)) {
        throw ValueError(fmt::format("cannot write the colour of hue {}, saturation {}, value {}", h, s, v));
    }
    h = py_mod1(h);
    double r, g, b;
    if (s == 0.0) {
        r = g = b = v;
    } else {
        const double scaled = h * 6.0;
        // i is the sixth of the wheel, f the way into it. Hue 0.25, saturation 0.5, value 1 give i
        // 1, f 0.5, p 0.5 and q 0.75, so red 0.75, green 1, blue 0.5: "#BFFF80".
        int i = static_cast<int>(scaled);
        const double f = scaled - i;
        const double p = v * (1.0 - s);
        const double q = v * (1.0 - s * f);
        const double t = v * (1.0 - s * (1.0 - f));
        switch (i % 6) {
            case 0: r = v, g = t, b = p; break;
            case 1: r = q, g = v, b = p; break;
            case 2: r = p, g = v, b = t; break;
            case 3: r = p, g = q, b = v; break;
            case 4: r = t, g = p, b = v; break;
            default: r = v, g = p, b = q; break;
        }
    }
    auto byte = [](double c) { return static_cast<int>(values::round_half_even(c * 255.0)); };
    return fmt::format("#{:02X}{:02X}{:02X}", byte(r), byte(g), byte(b));
}

double hue_distance(double a, double b) {
    const double d = py_mod1(std::fabs(a - b));
    return std::min(d, 1.0 - d);
}

const std::vector<Hsv>& palette_hsv() {
    static const std::vector<Hsv> palette = [] {
        std::vector<Hsv> out;
        for (auto c : LAYER_COLORS) out.push_back(hex_to_hsv(c));
        return out;
    }();
    return palette;
}

std::array<double, 2> sat_range() {
    const auto& p = palette_hsv();
    auto [lo, hi] = std::minmax_element(p.begin(), p.end(), [](const Hsv& a, const Hsv& b) { return a.s < b.s; });
    return {lo->s, hi->s};
}

std::array<double, 2> val_range() {
    const auto& p = palette_hsv();
    auto [lo, hi] = std::minmax_element(p.begin(), p.end(), [](const Hsv& a, const Hsv& b) { return a.v < b.v; });
    return {lo->v, hi->v};
}

}  // namespace detail

std::string allocate_layer_color(const std::vector<std::optional<std::string>>& used_colors, random::Source* rng) {
    random::Source& source = rng ? *rng : random::shared();
    std::vector<double> used_hues;
    for (const auto& c : used_colors) {
        if (!c) continue;
        try {
            // A grey text reads as hue 0, so it holds new colours away from red.
            used_hues.push_back(detail::hex_to_hsv(*c).h);
        } catch (const ValueError&) {
            // An unreadable colour claims no hue.
        }
    }

    std::optional<double> best_hue;
    // Below any real gap, so the first measured try is kept even when its gap is 0.
    double best_gap = -1.0;
    // The bound is needed: eleven evenly spaced hues leave at most 1/22 of clearance, less than
    // the 0.05 sought, and no draw could pass.
    for (int attempt = 0; attempt < 64; ++attempt) {
        const double hue = source.random();
        double gap = 1.0;
        if (!used_hues.empty()) {
            // The first distance stays unless a later one is smaller, so a not-a-number
            // draw keeps a not-a-number gap and is never taken.
            gap = detail::hue_distance(hue, used_hues.front());
            for (std::size_t i = 1; i < used_hues.size(); ++i) {
                const double d = detail::hue_distance(hue, used_hues[i]);
                if (d < gap) gap = d;
            }
        }
        if (gap >= detail::MIN_HUE_GAP) {
            best_hue = hue;
            break;
        }
        if (gap > best_gap) {
            best_hue = hue;
            best_gap = gap;
        }
    }
    // best_hue is empty only when no gap compared as a number; one more hue is then drawn.
    const double hue = best_hue ? *best_hue : source.random();
    const auto sat = detail::sat_range();
    const auto val = detail::val_range();
    const double s = source.uniform(sat[0], sat[1]);
    const double v = source.uniform(val[0], val[1]);
    return detail::hsv_to_hex(hue, s, v);
}

}  // namespace tsy::promptbench
