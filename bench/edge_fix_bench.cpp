// The Edge Fix frame with its fast stages against the same frame with the straightforward
// stages (core grouping, body colour fields, colour hull projection), on procedural 1080p
// and 4K frames: a subject of several body colours with hair-like soft edges of varying
// width, a motion-blurred arm and a spill-coloured backdrop. For every scenario both
// frames must give the same palette and groups and a foreground within 1e-4; the last
// line is the ratio of the rim rebuild scenario at 4K.
//
//   bench_edge_fix [--sizes 1080,2160] [--runs N] [--scenarios abcde] [--fast-only]
// (--fast-only skips the reference frames, for profiling the fast road.)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/startup.h"
#include "backend/bordergrow/despill_cache.h"
#include "backend/bordergrow/rebuild/body_colour_projection.h"
#include "backend/bordergrow/despill/despill_protections.h"
#include "backend/bordergrow/edge_frame.h"
#include "backend/bordergrow/rebuild/group_field.h"
#include "backend/bordergrow/rebuild/hull_projection.h"
#include "backend/bordergrow/reference/hull_reference.h"
#include "backend/bordergrow/reference/reference.h"
#include "bench/bench_support.h"

namespace {

using namespace tsy;
using namespace tsy::bordergrow;

// Draws one synthetic frame per size and sends it through the edge-extend code twice for each
// scenario: once with the stages in place, and once while an object built from the reference
// stages is alive. Each pass starts from an empty cache and leaves its time, images, groups and
// profile in a result record. The main loop takes the best time of each road but compares the
// images and groups of the last turn. A single disagreement in any scenario makes the program exit
// with 1, whatever the speed.
struct Frame {
    cv::Mat plate;  // H x W x 3 float32, linear
    cv::Mat alpha;  // H x W float32
};

// Cubic ease from 0 at e0 to 1 at e1, flat outside. With e0 -2, e1 2 and x 1, t is 0.75 and the
// result 0.5625 * 1.5 = 0.84. The two ends must differ, since their difference is the divisor.
float smooth(float e0, float e1, float x) {
    const float t = std::clamp((x - e0) / (e1 - e0), 0.f, 1.f);
    return t * t * (3.f - 2.f * t);
}

// A figure of `rows` x `rows * 16 / 9`: head, torso and legs of three body colours with
// shading, an edge whose softness varies around the body from one to ten pixels, strands of
// hair over the head, an arm smeared sideways by motion, all over a green backdrop whose
// spill tints the soft edge.
Frame make_frame(int rows) {
    // The multiplication comes first, so 1080 rows give 1920 columns and 2160 give 3840.
    const int cols = rows * 16 / 9;
    // Positions and lengths below are written for 1080 rows and multiplied by s, so the 4K frame
    // (s = 2) shows the same figure at twice the size.
    const double s = rows / 1080.0;
    cv::Mat solid = cv::Mat::zeros(rows, cols, CV_8U);
    const cv::Point head(cols / 2, static_cast<int>(260 * s));
    cv::circle(solid, head, static_cast<int>(120 * s), 1, cv::FILLED);
    cv::ellipse(solid, cv::Point(cols / 2, static_cast<int>(620 * s)),
                cv::Size(static_cast<int>(230 * s), static_cast<int>(260 * s)), 0, 0, 360, 1, cv::FILLED);
    cv::rectangle(solid, cv::Rect(cols / 2 - static_cast<int>(170 * s), static_cast<int>(800 * s),
                                  static_cast<int>(340 * s), rows - static_cast<int>(800 * s)),
                  1, cv::FILLED);

    // Signed distance to the body's outline, positive inside.
    cv::Mat inside, outside;
    // distanceTransform measures from each nonzero pixel to the nearest zero one. Of the two maps
    // one is therefore zero at every pixel, and their difference carries the sign.
    cv::distanceTransform(solid, inside, cv::DIST_L2, 5);
    cv::distanceTransform(1 - solid, outside, cv::DIST_L2, 5);
    cv::Mat alpha(rows, cols, CV_32F);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const float d = inside.at<float>(y, x) - outside.at<float>(y, x);
            const double angle = std::atan2(y - rows / 2.0, x - cols / 2.0);
            // The sine makes three wide and three narrow stretches around the frame's centre. The
            // value runs from s to 10 * s and never reaches zero, which smooth needs; the ramp
            // spans it on both sides of the outline.
            const float width = static_cast<float>(s * (1.0 + 4.5 * (1.0 + std::sin(3.0 * angle))));
            alpha.at<float>(y, x) = smooth(-width, width, d);
        }

    // Hair: thin strands out of the head, soft and translucent.
    cv::Mat strands = cv::Mat::zeros(rows, cols, CV_32F);
    // The fixed seed draws the same strands on every run, so figures from separate runs describe
    // the same picture.
    cv::RNG rng(12345);
    for (int i = 0; i < 900; ++i) {
        // Angles run from 1.05 to 1.95 pi. Image rows grow downward, so the negative sine there
        // points the strands up from the head.
        const double a = CV_PI * (1.05 + 0.9 * rng.uniform(0.0, 1.0));
        // The roots start at 100 * s, inside the head's radius of 120 * s, so no gap shows between
        // hair and head; the tips end 150 to 220 * s out.
        const double r0 = 100 * s, r1 = (150 + 70 * rng.uniform(0.0, 1.0)) * s;
        const cv::Point p0(head.x + static_cast<int>(r0 * std::cos(a)), head.y + static_cast<int>(r0 * std::sin(a)));
        const cv::Point p1(head.x + static_cast<int>(r1 * std::cos(a + 0.2 * rng.uniform(-1.0, 1.0))),
                           head.y + static_cast<int>(r1 * std::sin(a + 0.2 * rng.uniform(-1.0, 1.0))));
        cv::line(strands, p0, p1, rng.uniform(0.35, 0.9), 1, cv::LINE_AA);
    }
    cv::GaussianBlur(strands, strands, cv::Size(0, 0), 0.7 * s + 0.3);
    // Taking the maximum, not the sum, leaves the opaque body at 1 where strands or the arm cross
    // it.
    alpha = cv::max(alpha, strands);

    // An arm in motion: a solid bar smeared sideways.
    cv::Mat arm = cv::Mat::zeros(rows, cols, CV_32F);
    cv::rectangle(arm, cv::Rect(cols / 2 + static_cast<int>(200 * s), static_cast<int>(520 * s),
                                static_cast<int>(360 * s), static_cast<int>(70 * s)),
                  1.0, cv::FILLED);
    // Setting the lowest bit keeps the kernel width odd and so centred: 61 at 1080 rows, 122 made
    // 123 at 2160. The height of 1 smears along the row only, leaving the arm's top and bottom
    // hard.
    cv::blur(arm, arm, cv::Size(std::max(3, static_cast<int>(61 * s)) | 1, 1));
    alpha = cv::max(alpha, arm);
    cv::min(cv::max(alpha, 0.0), 1.0, alpha);

    // Body colours: skin on the head, a red shirt, blue jeans, a grey sleeve, shaded.
    Frame f;
    f.alpha = alpha;
    f.plate = cv::Mat(rows, cols, CV_32FC3);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            cv::Vec3f body;
            if (y < 390 * s) body = {0.62f, 0.42f, 0.32f};
            else if (y < 820 * s) body = x > cols / 2 + 200 * s ? cv::Vec3f(0.45f, 0.45f, 0.48f) : cv::Vec3f(0.55f, 0.08f, 0.07f);
            else body = {0.08f, 0.12f, 0.35f};
            // Shading stays between 0.6 and 1.0, so each body colour is a spread of values rather
            // than one flat colour for the grouping to find.
            const float shade = 0.8f + 0.2f * static_cast<float>(std::sin(x * 0.01 / s) * std::cos(y * 0.013 / s));
            body *= shade;
            const cv::Vec3f screen(0.08f, 0.55f + 0.1f * static_cast<float>(y) / rows, 0.12f);
            const float a = alpha.at<float>(y, x);
            cv::Vec3f fg = body;
            // The added green peaks at 0.15 where alpha is 0.5 and vanishes at 0 and 1; at alpha
            // 0.25 it is 0.11. Opaque body pixels thus keep their pure colour.
            fg[1] += 0.15f * (1.f - a) * a * 4.f;  // spill on the soft edge
            f.plate.at<cv::Vec3f>(y, x) = a * fg + (1.f - a) * screen;
        }
    return f;
}

// The lambdas give the reference functions the signatures that the stage hooks expect; they add no
// work of their own, so the timing compares the stages themselves.
detail::RimStages reference_stages() {
    return detail::RimStages{
        .core_groups = [](const cv::Mat& p, const cv::Mat& a,
                          const CoreGroupsOptions& o) { return reference::core_groups(p, a, o); },
        .fields = [](const cv::Mat& fg_lin, const std::vector<cv::Mat>& masks, double sigma, const cv::Mat& band,
                     const std::function<void()>& cancel) {
            return reference::body_colour_fields(fg_lin, masks, sigma, band, cancel);
        },
        .hull = [](const cv::Mat& p, const cv::Mat& c) { return reference::hull_projection(p, c); },
    };
}

struct Scenario {
    const char* name;
    EdgeExtendOptions options;
};

std::vector<Scenario> scenarios() {
    // The two picks are the shirt and skin colours that make_frame paints, before shading, so they
    // match real areas of the frame. Change them together.
    Json picks = Json{{"enabled", true},
                      {"mix", 1.0},
                      {"picked_colours", true},
                      {"picks", Json::array({Json{{"rgb", {0.55, 0.08, 0.07}}, {"spread", 0.08}},
                                             Json{{"rgb", {0.62, 0.42, 0.32}}, {"spread", 0.08}}})},
                      {"edge_strength", 0.8}};
    // The second character of each name is its letter: main matches it against --scenarios and
    // looks for 'b' to find the goal ratio. A new entry needs the same "(x)" form and a letter of
    // its own, also added to main's default list.
    return {
        {"(a) defaults, extend_px 8", {.extend_px = 8}},
        {"(b) rebuild_edge 1.0, crossfade", {.rebuild_edge = 1.0, .rim_join = "crossfade"}},
        {"(c) colour squeeze -0.5 / -0.3", {.edge_shift = -0.5, .soft_shift = -0.3}},
        {"(d) density -0.5, lift_thin", {.edge_shift = -0.5, .edge_slice = "density", .lift_thin = true}},
        {"(e) live despill, picked colours", {.extend_px = 4, .despill = picks}},
    };
}

struct Run {
    double seconds = 0;
    cv::Mat fg, alpha;
    std::optional<GroupsEntry> groups, protect_groups;
    Json profile;
};

// The cache is new on each call, so no run profits from an earlier one. Its address goes into a
// local copy of the options, which keeps the shared scenario from pointing at a cache that has
// gone.
Run run_frame(const Frame& f, const EdgeExtendOptions& options) {
    despill_cache::EdgeExtendWorkCache cache;
    cache.extra.set("want_input", false);
    EdgeExtendOptions o = options;
    o.cache = &cache;
    Run r;
    // Only the frame itself is timed; copying results out of the cache happens after the clock
    // stops.
    r.seconds = bench::timed([&] {
        auto [fg, a] = process_edge_extend_frame(f.plate, f.alpha, o);
        r.fg = fg;
        r.alpha = a;
    });
    r.profile = cache.extra.at<Json>("profile");
    // An entry may be absent, and the field then stays empty; same_groups treats that as a result
    // to compare.
    if (const auto* g = cache.extra.find<GroupsEntry>("groups")) r.groups = *g;
    if (const auto* g = cache.extra.find<GroupsEntry>("protect_groups")) r.protect_groups = *g;
    return r;
}

// The fast stages of one frame timed one by one, for profiling (--fast-only).
void print_stage_times(const Frame& f, const EdgeExtendOptions& options) {
    // Runs one more frame with each stage wrapped in a timer. The sums add up over repeated calls
    // of a stage, and come from a different run than the "fast ms" figure.
    double groups = 0, fields = 0, hull = 0;
    {
        detail::ScopedRimStages scope(detail::RimStages{
            .core_groups = [&](const cv::Mat& p, const cv::Mat& a, const CoreGroupsOptions& o) {
                std::optional<CoreGroups> r;
                groups += bench::timed([&] { r = core_groups(p, a, o); });
                return r;
            },
            .fields = [&](const cv::Mat& fg_lin, const std::vector<cv::Mat>& masks, double sigma, const cv::Mat& band,
                          const std::function<void()>& cancel) {
                cv::Mat r;
                fields += bench::timed(
                    [&] { r = body_colour_fields(fg_lin, masks, sigma, band, {.check_cancel = cancel}).host; });
                return r;
            },
            .hull = [&](const cv::Mat& p, const cv::Mat& c) {
                cv::Mat r;
                hull += bench::timed([&] { r = hull_projection(p, c); });
                return r;
            },
        });
        run_frame(f, options);
    }
    std::printf("    stages (ms): groups %.0f fields %.0f hull %.0f\n", groups * 1e3, fields * 1e3, hull * 1e3);
}

// Absence counts as a result at both levels: two missing entries, or two entries without a
// grouping, are equal, while one of each is a difference. Masks are compared by position, so the
// same groups in another order differ.
bool same_groups(const std::optional<GroupsEntry>& a, const std::optional<GroupsEntry>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->grouping.has_value() != b->grouping.has_value()) return false;
    if (!a->grouping) return true;
    const CoreGroups &x = *a->grouping, &y = *b->grouping;
    // The size test must come first because cv::norm needs inputs of equal size. The palette has
    // no tolerance: any difference at all fails.
    if (x.palette.size() != y.palette.size() || cv::norm(x.palette, y.palette, cv::NORM_INF) != 0.0) return false;
    if (x.masks.size() != y.masks.size()) return false;
    for (std::size_t i = 0; i < x.masks.size(); ++i)
        if (!same_mask(x.masks[i], y.masks[i])) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    tsy::startup::init_process();
    std::vector<int> sizes = {1080, 2160};
    int runs = 1;
    std::string wanted = "abcde";
    bool fast_only = false;
    // This flag takes no value and may stand last, so it has its own loop over every argument. The
    // next loop stops one short because its options read the argument after them.
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--fast-only")) fast_only = true;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--scenarios")) wanted = argv[i + 1];
        else if (!std::strcmp(argv[i], "--sizes")) {
            sizes.clear();
            for (const char* p = argv[i + 1]; *p;) {
                // atoi stops at the comma and the pointer then steps past it: "1080,2160" gives
                // two sizes, and a trailing comma adds none.
                sizes.push_back(std::atoi(p));
                while (*p && *p != ',') ++p;
                if (*p) ++p;
            }
        } else if (!std::strcmp(argv[i], "--runs")) {
            // At least one run is forced, as the comparison below needs a filled result from both
            // roads.
            runs = std::max(1, std::atoi(argv[i + 1]));
        }
    }

    bool agree = true;
    // Stays 0 unless scenario b runs at 2160 rows, so a narrower selection prints a final ratio of
    // 0.00.
    double goal_ratio = 0.0;
    std::printf("%-34s %6s %12s %12s %7s %10s %s\n", "scenario", "size", "fast ms", "reference ms", "ratio",
                "max |dfg|", "groups");
    for (int rows : sizes) {
        const Frame f = make_frame(rows);
        for (const Scenario& sc : scenarios()) {
            if (wanted.find(sc.name[1]) == std::string::npos) continue;
            Run fast, ref;
            double fast_best = 1e300, ref_best = 1e300;
            // The roads take turns so that a change in machine load touches both. Times are the
            // best of all turns, but the images, groups and laps kept are those of the last.
            for (int k = 0; k < runs; ++k) {
                fast = run_frame(f, sc.options);
                fast_best = std::min(fast_best, fast.seconds);
                if (fast_only) {
                    print_stage_times(f, sc.options);
                    // Comparing the run with itself makes the row read ratio 1.00, no difference
                    // and "identical", which says nothing about the reference.
                    ref = fast;
                } else {
                    // The block ends the override before the next turn, whose fast run must not
                    // meet the reference stages.
                    detail::ScopedRimStages scope(reference_stages());
                    ref = run_frame(f, sc.options);
                }
                ref_best = std::min(ref_best, ref.seconds);
            }
            const double diff = cv::norm(fast.fg, ref.fg, cv::NORM_INF);
            const bool groups_ok = same_groups(fast.groups, ref.groups) &&
                                   same_groups(fast.protect_groups, ref.protect_groups) &&
                                   cv::norm(fast.alpha, ref.alpha, cv::NORM_INF) == 0.0;
            // Above 1 the fast road wins: 500 ms against 100 ms gives 5.
            const double ratio = ref_best / fast_best;
            std::printf("%-34s %6d %12.1f %12.1f %7.2f %10.2e %s\n", sc.name, rows, fast_best * 1e3, ref_best * 1e3,
                        ratio, diff, groups_ok ? "identical" : "DIFFER");
            std::string laps;
            // Laps under one millisecond are left out and the rest cut to whole ones, so 12.9
            // prints as 12. The key test comes first, so the value under "built" is never read as
            // a number.
            for (auto it = fast.profile.begin(); it != fast.profile.end(); ++it)
                if (it.key() != "built" && it.value().get<double>() >= 1.0)
                    laps += " " + it.key() + " " + std::to_string(static_cast<int>(it.value().get<double>()));
            std::printf("    fast laps (ms):%s\n", laps.c_str());
            std::fflush(stdout);
            if (diff > 1e-4 || !groups_ok) agree = false;
            if (rows == 2160 && sc.name[1] == 'b') goal_ratio = ratio;
        }
    }
    if (!agree) std::printf("the fast and the reference stages disagree\n");
    std::printf("ratio %.2f (target 5)\n", goal_ratio);
    return agree ? 0 : 1;
}
