// The closed-form solver on small synthetic composites: better than the guided filter of
// the hard mask, known pixels held, the reduced-size road, mismatched inputs, and the same
// matte whether a frame is solved alone or beside others, on one core or many.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/worker_pool.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/mattes/adaptive_trimap.h"
#include "backend/base/tests/support.h"
#include "engines/mematte/solver.h"

namespace solver_test {

namespace mm = tsy::mematte;

// A 120 x 160 frame: a disc whose edge ramps over `ramp` px, blue over a textured green.
struct Scene {
    cv::Mat alpha;
    cv::Mat image;
    cv::Mat mask;
};

Scene scene(double ramp) {
    Scene s;
    s.alpha.create(120, 160, CV_32F);
    s.image.create(120, 160, CV_8UC3);
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 160; ++x) {
            const double d = std::hypot(x - 80.0, y - 60.0);
            const float a = static_cast<float>(std::clamp((40.0 - d) / ramp + 0.5, 0.0, 1.0));
            s.alpha.at<float>(y, x) = a;
            const cv::Vec3f fg(220.0f, 90.0f + (x % 9), 30.0f), bg(40.0f + (y % 7) * 3, 180.0f, 60.0f + (x % 5));
            s.image.at<cv::Vec3b>(y, x) = cv::Vec3b(fg * a + bg * (1.0f - a));
        }
    s.mask = s.alpha > 0.5;
    return s;
}

double sad(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_L1); }

TEST(Solver, BeatsTheGuidedFilterOfTheHardMask) {
    for (double ramp : {1.0, 8.0, 14.0}) {
        SCOPED_TRACE(ramp);
        const Scene s = scene(ramp);
        const cv::Mat trimap = tsy::adaptive_trimap::fixed_trimap(s.mask, 10, 10);
        mm::SolveReport report;
        const cv::Mat alpha = mm::matte(s.image, trimap, mm::SolverSettings{}, 0, std::nullopt, &report);
        ASSERT_EQ(alpha.type(), CV_32FC1);
        EXPECT_GT(report.unknowns, 0);
        cv::Mat hard, guide, baseline;
        s.mask.convertTo(hard, CV_32F, 1.0 / 255.0);
        s.image.convertTo(guide, CV_32FC3, 1.0 / 255.0);
        cv::ximgproc::guidedFilter(guide, hard, baseline, 8, 1e-4, CV_32F);
        EXPECT_LT(sad(alpha, s.alpha), 0.75 * sad(baseline, s.alpha));
        if (ramp > 1.0) {
            EXPECT_LT(sad(alpha, s.alpha), 0.5 * sad(hard, s.alpha));
        }
        // Certain pixels keep their labels exactly.
        EXPECT_EQ(cv::countNonZero((alpha != 1.0f) & (trimap == 255)), 0);
        EXPECT_EQ(cv::countNonZero((alpha != 0.0f) & (trimap == 0)), 0);
    }
}

TEST(Solver, AStartPriorHoldsTheBandWhereItWeighs) {
    const Scene s = scene(8.0);
    const cv::Mat image = mm::frame_to_float(s.image);
    const cv::Mat trimap = tsy::adaptive_trimap::fixed_trimap(s.mask, 10, 10);
    const cv::Mat free = mm::solve_closed_form(image, trimap, mm::SolverSettings{});
    // A prior of a flat 0.5 over the left half only, with a weight far above the smoothness.
    const cv::Mat flat(trimap.size(), CV_32F, cv::Scalar(0.5));
    cv::Mat weight = cv::Mat::zeros(trimap.size(), CV_32F);
    weight.colRange(0, 80).setTo(1e4);
    const mm::StartPrior prior{flat, weight};
    const cv::Mat held = mm::solve_closed_form(image, trimap, mm::SolverSettings{}, nullptr, &prior);
    const cv::Mat band = (trimap == 128);
    cv::Mat left = cv::Mat::zeros(trimap.size(), CV_8U), right = left.clone();
    left.colRange(0, 80).setTo(255);
    right.colRange(80, 160).setTo(255);
    const cv::Mat band_left = band & left, band_right = band & right;
    double lo, hi;
    cv::minMaxLoc(held, &lo, &hi, nullptr, nullptr, band_left);
    EXPECT_NEAR(lo, 0.5, 0.02);
    EXPECT_NEAR(hi, 0.5, 0.02);
    // Where the prior has no weight the matte is the free solve's, up to the seam's reach.
    EXPECT_LT(cv::norm(held, free, cv::NORM_L1, band_right) / cv::countNonZero(band_right), 0.1);
    const mm::StartPrior wrong{cv::Mat(10, 10, CV_32F, cv::Scalar(0)), cv::Mat(10, 10, CV_32F, cv::Scalar(1))};
    EXPECT_THROW(mm::solve_closed_form(image, trimap, mm::SolverSettings{}, nullptr, &wrong), tsy::ValueError);
}

// The hard mask's hold of a band of the default width (20 px) on plates from 563 to 2160
// rows: full within the band on either side of the edge, so that what the solve is given
// to hold it holds. The reach grows with the plate (12 px at 2160 rows), and the clear
// side's ramp ran from 18 px out to 30, past the band: at 4K the solve was held nowhere
// outside the mask, and a faint matte spread over a background of the object's colours
// (MEMatte's MSE on a furry head 1.3 times its bound). On smaller plates the hold is as it
// was; on any plate it starts no nearer the edge than a tracker's error there (6 px at
// 2160 rows).
TEST(Solver, TheMasksHoldIsFullWithinTheBandOnAnyPlate) {
    constexpr double CLEAR_FROM = 1.5, BAND = 20;
    // The object: the columns left of the edge, large enough that its size does not bound
    // the reach.
    constexpr int EDGE = 400;
    cv::Mat mask = cv::Mat::zeros(400, 800, CV_8U);
    mask.colRange(0, EDGE).setTo(255);
    // Depth from the edge (half a pixel from either side's first pixels) to its column.
    const auto outside = [](int px) { return EDGE + px; };
    const auto inside = [](int px) { return EDGE - 1 - px; };
    for (const int rows : {563, 720, 1080, 2160}) {
        const mm::StartPrior held = mm::hard_mask_prior(mask, rows, 1.0, CLEAR_FROM, BAND);
        const mm::StartPrior unbounded = mm::hard_mask_prior(mask, rows, 1.0, CLEAR_FROM);
        const float* w = held.weight.ptr<float>(20);
        EXPECT_FLOAT_EQ(w[outside(int(BAND))], float(mm::CLEAR_WEIGHT)) << rows << " rows";
        EXPECT_FLOAT_EQ(w[inside(int(BAND))], float(mm::CORE_WEIGHT)) << rows << " rows";
        const int tracker_error = std::max(1, int(std::lround(2 * rows / 720.0)));
        for (int px = 0; px <= tracker_error; ++px) {
            EXPECT_EQ(w[outside(px)], 0.0f) << rows << " rows, " << px << " px out";
            EXPECT_EQ(w[inside(px)], 0.0f) << rows << " rows, " << px << " px in";
        }
        if (rows <= 1080) {
            EXPECT_EQ(cv::norm(held.weight, unbounded.weight, cv::NORM_INF), 0.0) << rows << " rows";
        }
    }
}

TEST(Solver, ATrimapWithoutBandIsItsLabels) {
    const Scene s = scene(4.0);
    mm::SolveReport report;
    const cv::Mat alpha = mm::solve_closed_form(mm::frame_to_float(s.image), s.mask, mm::SolverSettings{}, &report);
    EXPECT_EQ(report.unknowns, 0);
    EXPECT_EQ(cv::countNonZero((alpha > 0.5f) != (s.mask > 0)), 0);
}

TEST(Solver, AReducedSolveComesBackAtTheFramesSize) {
    const Scene s = scene(8.0);
    const cv::Mat trimap = tsy::adaptive_trimap::fixed_trimap(s.mask, 10, 10);
    mm::SolveReport full, reduced, plate;
    const cv::Mat whole = mm::matte(s.image, trimap, mm::SolverSettings{}, 0, std::nullopt, &full);
    const cv::Mat small = mm::matte(s.image, trimap, mm::SolverSettings{}, 80, std::nullopt, &reduced);
    ASSERT_EQ(small.size(), s.image.size());
    EXPECT_DOUBLE_EQ(reduced.scale, 0.5);
    EXPECT_LT(reduced.unknowns, full.unknowns);
    EXPECT_LT(sad(small, s.alpha), 2.0 * sad(whole, s.alpha) + 20.0);
    // A cut of a larger plate is solved at the plate's scale.
    mm::matte(s.image, trimap, mm::SolverSettings{}, 160, std::pair<int, int>(480, 640), &plate);
    EXPECT_DOUBLE_EQ(plate.scale, 0.25);
    // A frame as large as the cap is solved whole.
    mm::SolveReport capped;
    mm::matte(s.image, trimap, mm::SolverSettings{}, 160, std::nullopt, &capped);
    EXPECT_DOUBLE_EQ(capped.scale, 1.0);
}

// The mask as the matte's floor, on a 240 x 320 frame: a large disc with a small hole in
// it and a wire of 3 px beside it (which the trimap knows whole), in colours far apart or nearly alike. Thin parts and
// gaps (found from the mask alone) and a low-contrast edge keep the mask; a large part's
// edge in colours the picture tells apart is the solve's. Colours whose means differ by
// less than a texture both sides share (soil beside gravel) are not told apart; a flat
// side beside a textured one is. A mask grown by 2 px over the picture's wire and into its
// hole lays a band of background under the floor: where that band's colour is the
// background's, the floor gives it up; in alike colours the grown mask stands.
TEST(Solver, TheMaskIsTheFloorWhereThePictureGivesNoReasonToMoveIt) {
    enum class Colours { APART, ALIKE, TEXTURED_ALIKE, ONE_SIDE_TEXTURED };
    struct Case {
        const char* what;
        Colours colours;
        cv::Point at;
        bool trusted;
        // The mask grown by 2 px over the picture's object, and whether the floor holds the
        // pixel as the object (else: the mask's side of it).
        bool grown = false;
        bool held_in = false;
    };
    constexpr Colours APART = Colours::APART;
    const Case cases[] = {
        {"the band a grown mask lays over the background beside a wire", APART, {283, 120}, false, true, false},
        {"the band a grown mask lays over a hole", APART, {115, 120}, false, true, false},
        {"the band a grown mask lays beside a wire in alike colours", Colours::ALIKE, {283, 120}, false, true, true},
        {"the edge of a large part", APART, {188, 120}, true},
        {"the edge of a large part in alike colours", Colours::ALIKE, {188, 120}, false},
        {"the edge of a large part whose sides share a texture deeper than their difference", Colours::TEXTURED_ALIKE,
         {188, 120}, false},
        {"the edge of a textured part before a flat one", Colours::ONE_SIDE_TEXTURED, {188, 120}, true},
        {"beside a wire", APART, {285, 120}, false},
        {"a hole thinner than the band", APART, {110, 120}, false},
    };
    for (const Case& c : cases) {
        cv::Mat mask = cv::Mat::zeros(240, 320, CV_8U);
        cv::circle(mask, {110, 120}, 80, cv::Scalar(255), cv::FILLED);
        cv::circle(mask, {110, 120}, 6, cv::Scalar(0), cv::FILLED);
        cv::line(mask, {280, 20}, {280, 220}, cv::Scalar(255), 3);
        // The picture is drawn from the object; the floor is made from its mask.
        const cv::Mat object = mask.clone();
        if (c.grown) cv::dilate(object, mask, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5)));
        cv::Vec3b fg(200, 60, 30), bg(40, 170, 60);
        if (c.colours == Colours::ALIKE) fg = {100, 110, 95}, bg = {103, 108, 98};
        // Means 38 apart in one channel (0.15: told apart when flat); squares of 4 px
        // 45 above and below them.
        if (c.colours == Colours::TEXTURED_ALIKE || c.colours == Colours::ONE_SIDE_TEXTURED)
            fg = {120, 120, 120}, bg = {120, 158, 120};
        cv::Mat image(mask.size(), CV_8UC3);
        for (int y = 0; y < image.rows; ++y)
            for (int x = 0; x < image.cols; ++x) {
                const bool in = object.at<std::uint8_t>(y, x) > 0;
                cv::Vec3b v = in ? fg : bg;
                v[1] = cv::saturate_cast<std::uint8_t>(v[1] + (x * 7 + y * 3) % 3);
                const bool textured = c.colours == Colours::TEXTURED_ALIKE || (c.colours == Colours::ONE_SIDE_TEXTURED && in);
                if (textured) v += ((x / 4 + y / 4) % 2 ? cv::Vec3b(45, 45, 45) : cv::Vec3b(0, 0, 0));
                if (textured && (x / 4 + y / 4) % 2 == 0) v -= cv::Vec3b(45, 45, 45);
                image.at<cv::Vec3b>(y, x) = v;
            }
        const cv::Mat trimap = tsy::adaptive_trimap::fixed_trimap(mask, 20, 20);
        // A cut of a plate of 720 rows, where the band is judged as it stands.
        const mm::MaskFloor floor = mm::mask_floor(mm::frame_to_float(image), mask, trimap, 20, 720);
        const float trust = floor.trust.at<float>(c.at);
        ASSERT_EQ(trimap.at<std::uint8_t>(c.at), 128) << c.what << ": a pixel of the band";
        if (c.trusted) EXPECT_GT(trust, 0.9f) << c.what;
        else EXPECT_LT(trust, 0.1f) << c.what;
        // Taken to the floor, a part keeps the mask's side of 0.5 whatever the solve said (here:
        // 0.5 all over the band).
        const cv::Mat kept = mm::on_the_floor(mm::trimap_alpha(trimap), floor);
        if (!c.trusted) {
            const bool in = c.grown ? c.held_in : mask.at<std::uint8_t>(c.at) > 0;
            EXPECT_EQ(kept.at<float>(c.at) > 0.5f, in) << c.what;
        }
        // What the trimap knows is left as it was.
        const cv::Mat known = (trimap > 200) | (trimap < 50);
        EXPECT_EQ(cv::countNonZero(known & (floor.trust != 1.0f)), 0) << c.what;
    }
    EXPECT_THROW(mm::mask_floor(cv::Mat(10, 10, CV_32FC3), cv::Mat(12, 10, CV_8U), cv::Mat(10, 10, CV_8U), 20, 10),
                 tsy::ValueError);
}

// Bricks 36 x 16 px in alternating courses, tones of their own, light mortar: what lies
// behind at (x, y).
cv::Vec3f brick_wall(int x, int y) {
    const int course = y / 16, shifted = x + (course % 2) * 18, brick = shifted / 36;
    const bool mortar = y % 16 < 2 || shifted % 36 < 2;
    const float tone = 0.45f + 0.1f * float((brick * 7 + course * 3) % 5) / 4.0f;
    return mortar ? cv::Vec3f(0.55f, 0.56f, 0.58f) : cv::Vec3f(0.25f, 0.3f, tone);
}

// On a cut of a 4K plate, beside bricks: a veil whose density runs slowly through the
// mask's cut shows the solve no edge to go by, and the floor stands there (the solve took
// the bricks' mortar for the veil's edge); a mask shrunk a few pixels inside a flat
// object's edge, or lying on it, keeps the solve that can move the matte onto that edge.
TEST(Solver, OnALargePlateTheSolveIsLetInOnlyWhereThePictureShowsAnEdgeNearTheMasks) {
    struct Case {
        const char* what;
        bool veil;
        int inside;  // how far the mask lies inside the object's edge, px
        bool trusted;
    };
    const Case cases[] = {
        {"a veil's density running through the mask's cut", true, 0, false},
        {"a mask shrunk inside a flat object's edge", false, 6, true},
        {"a mask on a flat object's edge", false, 0, true},
    };
    const cv::Size size(240, 200);
    // The object's edge (the veil's cut at 0.5) runs a little slanted across the courses,
    // `across` px from it at (x, y).
    const auto across = [](int x, int y) { return float(x - 120) - 0.15f * float(y - 100); };
    for (const Case& c : cases) {
        cv::Mat image(size, CV_32FC3);
        cv::Mat mask = cv::Mat::zeros(size, CV_8U);
        for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x) {
                const cv::Vec3f behind = brick_wall(x, y);
                cv::Vec3f v = behind;
                if (c.veil) {
                    const float a = 0.5f + 0.004f * across(x, y);
                    v = cv::Vec3f(0.9f, 0.92f, 0.93f) * a + behind * (1.0f - a);
                } else if (across(x, y) >= 0.0f) {
                    v = cv::Vec3f(0.8f, 0.45f, 0.3f);
                }
                image.at<cv::Vec3f>(y, x) = v;
                if (across(x, y) >= float(c.inside)) mask.at<std::uint8_t>(y, x) = 255;
            }
        const cv::Mat trimap = tsy::adaptive_trimap::fixed_trimap(mask, 20, 20);
        // A cut of a plate of 2160 rows.
        const mm::MaskFloor floor = mm::mask_floor(image, mask, trimap, 20, 2160);
        // The band's pixels within 6 px of the mask's edge, away from the cut's own edges.
        cv::Mat inside, outside;
        cv::distanceTransform(mask, inside, cv::DIST_L2, 5);
        cv::distanceTransform(~mask, outside, cv::DIST_L2, 5);
        cv::Mat near = cv::max(inside, outside) <= 6.0f;
        near.rowRange(0, 40).setTo(0);
        near.rowRange(160, size.height).setTo(0);
        double lowest = 1, highest = 0;
        cv::minMaxLoc(floor.trust, &lowest, &highest, nullptr, nullptr, near);
        if (c.trusted) EXPECT_GT(lowest, 0.9) << c.what;
        else EXPECT_LT(highest, 0.1) << c.what;
    }
}

// On a cut of a 4K plate, where the picture shows no edge along the mask's: a veil whose
// density runs slowly through the cut shows the same bricks either side, and its floor is
// no steeper across the cut than a blur of the mask over the reach (the guided filter's
// edge followed the bricks, sharper than the blur where the truth is all but flat); a lump
// of smooth soil over sharp gravel of its tones keeps the edge the guided filter gives,
// nearer its true soft edge than the blur. So does a lump of finer soil over coarser
// gravel, whose fine texture comes near the gravel's in energy (it took the blur), and a
// mask shrunk inside a lump, with soil on both sides of its cut.
TEST(Solver, OnALargePlateAMaskCutThroughAVeilIsSoftenedAsABlurWouldWhereALumpKeepsItsEdge) {
    const cv::Size size(240, 200);
    constexpr int ROWS = 2160;
    constexpr double REACH = ROWS / 180.0;
    const auto across = [](int x, int y) { return float(x - 120) - 0.15f * float(y - 100); };
    // Pebbles of the soil's tones, sharp, `from`-`to` px in radius, packed over a base.
    const auto pebbles = [&](int seed, int count, int from, int to, double low = 0.25, double high = 0.6) {
        cv::Mat out(size, CV_32FC3, cv::Scalar(0.42, 0.4, 0.38));
        cv::RNG rng(seed);
        for (int i = 0; i < count; ++i) {
            const float t = static_cast<float>(rng.uniform(low, high));
            cv::circle(out, {rng.uniform(0, size.width), rng.uniform(0, size.height)}, rng.uniform(from, to),
                       cv::Scalar(t, t * 0.95, t * 0.9), cv::FILLED);
        }
        return out;
    };
    // Pebbles 4-9 px across; the soil the same, smooth. Coarser pebbles over their flat
    // faces show as little fine texture as finer soil that is less smoothed, but sharper.
    const cv::Mat gravel = pebbles(7, 900, 2, 5), coarse_gravel = pebbles(9, 200, 10, 20);
    cv::Mat soil, fine_soil;
    cv::GaussianBlur(gravel, soil, cv::Size(), 6.0);
    cv::GaussianBlur(pebbles(8, 1500, 2, 4, 0.1, 0.75), fine_soil, cv::Size(), 2.5);
    struct Case {
        const char* what;
        bool veil;
        int inside = 0;  // how far the mask lies inside the object's edge, px
        bool coarse = false;
    };
    for (const Case c : {Case{"a veil's density running through the mask's cut over bricks", true},
                         Case{"a lump of smooth soil over sharp gravel of its tones", false},
                         Case{"a mask shrunk half the reach inside a lump of soil over gravel", false, 6},
                         Case{"a lump of fine soil over coarse gravel", false, 0, true},
                         Case{"a mask shrunk half the reach inside a lump of fine soil over coarse gravel", false, 6, true}}) {
        cv::Mat image(size, CV_32FC3), truth(size, CV_32F);
        cv::Mat mask = cv::Mat::zeros(size, CV_8U);
        for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x) {
                const float d = across(x, y);
                // The veil's density 0.5 at the cut, 0.54 and 0.46 a band either side; the
                // lump's edge out of focus over half the reach.
                const float a = c.veil ? 0.5f + 0.002f * d
                                       : static_cast<float>(0.5 * std::erfc(-d / (REACH / 2.0 * std::sqrt(2.0))));
                const cv::Vec3f front = c.veil ? cv::Vec3f(0.9f, 0.92f, 0.93f)
                                               : (c.coarse ? fine_soil : soil).at<cv::Vec3f>(y, x);
                const cv::Vec3f behind = c.veil ? brick_wall(x, y) : (c.coarse ? coarse_gravel : gravel).at<cv::Vec3f>(y, x);
                image.at<cv::Vec3f>(y, x) = front * a + behind * (1.0f - a);
                truth.at<float>(y, x) = a;
                if (d >= float(c.inside)) mask.at<std::uint8_t>(y, x) = 255;
            }
        const cv::Mat trimap = tsy::adaptive_trimap::fixed_trimap(mask, 20, 20);
        const mm::MaskFloor floor = mm::mask_floor(image, mask, trimap, 20, ROWS);
        cv::Mat hard, blurred;
        mask.convertTo(hard, CV_32F, 1.0 / 255.0);
        cv::GaussianBlur(hard, blurred, cv::Size(), REACH, REACH, cv::BORDER_REPLICATE);
        // Judged on the band's rows away from the cut's own ends.
        const cv::Rect judged(0, 40, size.width, 120);
        if (c.veil) {
            const auto steepness = [&](const cv::Mat& a) {
                cv::Mat gx, gy;
                cv::Sobel(a, gx, CV_32F, 1, 0, 3);
                cv::Sobel(a, gy, CV_32F, 0, 1, 3);
                const cv::Mat g2 = gx.mul(gx) + gy.mul(gy);
                return cv::sum(g2(judged))[0];
            };
            EXPECT_LT(steepness(floor.alpha), 1.1 * steepness(blurred)) << c.what;
        } else {
            const double floor_error = cv::norm(floor.alpha(judged), truth(judged), cv::NORM_L1);
            const double blur_error = cv::norm(blurred(judged), truth(judged), cv::NORM_L1);
            const cv::Mat guided = mm::guided_filter(image, hard, int(REACH), 1e-3);
            const double guided_error = cv::norm(guided(judged), truth(judged), cv::NORM_L1);
            EXPECT_LE(floor_error, 1.05 * guided_error) << c.what;
            if (c.inside == 0) {
                EXPECT_LT(floor_error, 0.8 * blur_error) << c.what;
            }
        }
    }
}

// Strands a pixel or so wide, drawn four times larger and brought down, cut by their mask
// at half coverage: along one stretch the mask draws a strand two pixels wide, along the
// next not at all. Where the picture's colours explain the mask (flat colours either side)
// the floor is the coverage those colours show, well under the mask's error; where the
// background is busy at the strands' own scale it keeps the mask's strands and never does
// worse than the mask. A mask grown by 2 px over them lays a band of background either
// side, which the floor gives up where its colour is the background's; the strands' own
// edge pixels just inside that band, partly covered, are their colours' coverage too, not
// the grown mask's full hold (held at full, a plant's stems were drawn a pixel too wide
// each side, differently as they swayed over a street: MESSDdt 1.16 times its bound).
TEST(Solver, AStrandAPixelWideIsSoftenedAsItsColoursShowWhereTheyExplainTheMask) {
    struct Case {
        const char* what;
        bool busy;
        double of_the_mask;  // the floor's error near the strands at most this share of the mask's
        bool grown = false;
    };
    const Case cases[] = {
        {"strands before a flat background", false, 0.5},
        {"strands before a background busy at their scale", true, 1.0},
        {"strands under a mask grown over a flat background", false, 0.16, true},
    };
    constexpr int K = 4;
    const cv::Size size(240, 160), big(size.width * K, size.height * K);
    cv::Mat drawn = cv::Mat::zeros(big, CV_8U);
    for (int i = 0; i < 9; ++i) {
        const cv::Point from(K * (20 + 24 * i), K * 20), to(K * (10 + 24 * i + 3 * i), K * 140);
        cv::line(drawn, from, to, cv::Scalar(255), 5 + i % 3 * 2, cv::LINE_AA);
    }
    cv::Mat truth;
    drawn.convertTo(truth, CV_32F, 1.0 / 255.0);
    cv::resize(truth, truth, size, 0, 0, cv::INTER_AREA);
    const cv::Mat right = truth > 0.5f;
    cv::Mat near;
    cv::dilate(truth > 0.02f, near, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(7, 7)));
    for (const Case& c : cases) {
        cv::Mat mask = right;
        if (c.grown) cv::dilate(right, mask, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5)));
        cv::Mat image(size, CV_32FC3);
        for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x) {
                const float a = truth.at<float>(y, x);
                const bool dark = c.busy && (x / 2 + y / 2) % 2 == 0;
                const cv::Vec3f fg(0.85f, 0.55f, 0.25f), bg = dark ? cv::Vec3f(0.1f, 0.35f, 0.2f) : cv::Vec3f(0.3f, 0.6f, 0.75f);
                image.at<cv::Vec3f>(y, x) = fg * a + bg * (1.0f - a);
            }
        const cv::Mat trimap = tsy::adaptive_trimap::fixed_trimap(mask, 20, 20);
        const mm::MaskFloor floor = mm::mask_floor(image, mask, trimap, 20, 720);
        cv::Mat hard;
        mask.convertTo(hard, CV_32F, 1.0 / 255.0);
        const double floor_error = cv::norm(floor.alpha, truth, cv::NORM_L1, near);
        const double mask_error = cv::norm(hard, truth, cv::NORM_L1, near);
        EXPECT_LE(floor_error, c.of_the_mask * mask_error) << c.what << ": the floor " << floor_error << ", the mask " << mask_error;
        // What the strands cover well is kept.
        EXPECT_EQ(cv::countNonZero((truth > 0.6f) & (floor.alpha < 0.5f)), 0) << c.what;
    }
}

// A tracker's mask a couple of pixels off a fence's wires: where the solve shows the wires
// where they are, the mask's wires are moved back onto them, and its thick part (a post,
// whose edge the solve judges itself) stays where it lies; a mask that lies right stays,
// whatever grain the solve shows, and so does a mask whose solve wandered off a thick part
// alone.
TEST(Solver, AMaskSlidOffItsWiresIsMovedBackOntoThemWhereTheSolveShowsThem) {
    const cv::Size size(320, 240);
    cv::Mat wires = cv::Mat::zeros(size, CV_8U), post = cv::Mat::zeros(size, CV_8U), post_off = post.clone();
    for (int o = -240; o < 320 + 240; o += 30) {
        cv::line(wires, {o, 0}, {o + 240, 240}, cv::Scalar(255), 2);
        cv::line(wires, {o, 240}, {o + 240, 0}, cv::Scalar(255), 2);
    }
    cv::rectangle(post, {140, 0}, {180, 240}, cv::Scalar(255), cv::FILLED);
    cv::rectangle(post_off, {143, 0}, {183, 240}, cv::Scalar(255), cv::FILLED);
    const cv::Mat drawn = wires | post;
    cv::Mat grain(size, CV_32F);
    cv::randn(grain, 0.0, 0.02);
    const auto moved = [](const cv::Mat& m, int dx, int dy) {
        const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
        cv::Mat out;
        cv::warpAffine(m, out, shift, m.size(), cv::INTER_NEAREST, cv::BORDER_REPLICATE);
        return out;
    };
    struct Case {
        const char* what;
        cv::Point mask_off;  // the mask's shift off the picture's object
        bool post_off;       // the solve's edge of the post 3 px off it
        bool wires_back;     // else: the mask as it was given
    };
    const Case cases[] = {
        {"a mask slid 2 px right and 1 px up", {2, -1}, false, true},
        {"a mask slid 1 px left and 2 px down", {-1, 2}, false, true},
        {"a mask that lies right, the solve with its grain", {0, 0}, false, false},
        {"a mask that lies right, the solve off the post alone", {0, 0}, true, false},
    };
    for (const Case& c : cases) {
        const cv::Mat mask = moved(drawn, c.mask_off.x, c.mask_off.y);
        cv::Mat alpha;
        cv::Mat(wires | (c.post_off ? post_off : post)).convertTo(alpha, CV_32F, 1.0 / 255.0);
        alpha += grain;
        const cv::Mat back = mm::slid_back(mask, alpha, 20, 720);
        ASSERT_EQ(back.size(), size) << c.what;
        cv::Mat away;
        cv::dilate(post, away, cv::Mat::ones(1, 21, CV_8U));
        away = ~away;
        const double off_before = cv::countNonZero((mask ^ drawn) & away);
        const double off_after = cv::countNonZero((back ^ drawn) & away);
        if (c.wires_back)
            EXPECT_LT(off_after, 0.1 * off_before) << c.what << ": " << off_after << " of " << off_before << " pixels off";
        else
            EXPECT_EQ(cv::countNonZero(back ^ mask), 0) << c.what;
        // The post's middle, far from any wire, is where the mask has it.
        const cv::Rect middle(150, 20, 20, 200);
        EXPECT_EQ(cv::countNonZero((back ^ mask)(middle)), 0) << c.what;
    }
    // A solve of another size leaves the mask as it is.
    const cv::Mat other = mm::slid_back(drawn, cv::Mat::zeros(10, 10, CV_32F), 20, 720);
    EXPECT_EQ(cv::countNonZero(other ^ drawn), 0);
}

// A still object's matte is kept from the frame before by what its mask, its own pixels
// and the picture say: the background moving behind its edge keeps the hold, and so does
// a mask that changes where the picture holds still; the object growing where its mask
// does, or its own pixels moving, let it go; and so does the object moving with its mask,
// even beside it where the background holds still (held there, a moving veil's pixels that
// happen to match the frame before patched its matte).
TEST(Solver, AStillObjectIsHeldByItsMaskAndItsOwnPixelsNotByWhatMovesBehindIt) {
    const cv::Size size(160, 120);
    cv::Mat mask = cv::Mat::zeros(size, CV_8U);
    cv::circle(mask, {80, 60}, 30, cv::Scalar(255), cv::FILLED);
    auto picture = [&](double bg_shift, double fg_shift, const cv::Mat& drawn, double fg_texture = 0.3) {
        cv::Mat out(size, CV_32FC3);
        for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x) {
                const bool object = drawn.at<std::uint8_t>(y, x) > 0;
                const double t = object ? 0.5 + fg_texture * std::sin((x + fg_shift) / 3.0)
                                        : 0.5 + 0.4 * std::sin((x + bg_shift) / 2.0);
                out.at<cv::Vec3f>(y, x) = cv::Vec3f(float(t), float(object ? 0.2 : t), float(1 - t));
            }
        return out;
    };
    cv::Mat grown = mask.clone(), gone_left = cv::Mat::zeros(size, CV_8U), jittered = cv::Mat::zeros(size, CV_8U);
    cv::circle(grown, {116, 60}, 8, cv::Scalar(255), cv::FILLED);
    cv::circle(gone_left, {74, 60}, 30, cv::Scalar(255), cv::FILLED);
    cv::circle(jittered, {78, 61}, 30, cv::Scalar(255), cv::FILLED);
    const cv::Mat before = picture(0, 0, mask);
    // A faintly textured head with strands a pixel wide all round it, its mask grown over
    // them: the strands' gaps close into a rim 8 px deep, most of the band, through which
    // busy trees move.
    cv::Mat furry = mask.clone(), over_the_strands = cv::Mat::zeros(size, CV_8U);
    for (int a = 0; a < 360; a += 12)
        cv::line(furry, cv::Point(80 + int(29 * std::cos(a * CV_PI / 180)), 60 + int(29 * std::sin(a * CV_PI / 180))),
                 cv::Point(80 + int(37 * std::cos(a * CV_PI / 180)), 60 + int(37 * std::sin(a * CV_PI / 180))),
                 cv::Scalar(255), 1);
    cv::circle(over_the_strands, {80, 60}, 38, cv::Scalar(255), cv::FILLED);
    struct Case {
        const char* what;
        cv::Mat image, mask;
        float at_the_edge, far_from_the_change;
        int edge_column = 111;  // where "by the change" is looked at, on row 60
        cv::Mat image_before = {}, mask_before = {};  // none: `before` and `mask`
        int far_column = 49;
    };
    const Case cases[] = {
        {"the background moves behind a still object", picture(5, 0, mask), mask, 0.95f, 0.95f},
        {"the mask changes where the picture does not", before, grown, 0.95f, 0.95f},
        {"the object grows where its mask does", picture(0, 0, grown), grown, 0.0f, 0.95f},
        {"the object's own pixels move", picture(0, 4, mask), mask, 0.05f, 0.05f},
        // Six pixels left: the background it left is looked at beside its right edge.
        {"the object moves with its mask", picture(0, 6, gone_left), gone_left, 0.05f, 0.05f, 116},
        // The tracker's mask moved whole by a couple of pixels, the object did not, and the
        // trees move behind it: the mask changed all along its edge, and the picture there.
        {"the mask jitters whole over a still object", picture(5, 0, mask), jittered, 0.95f, 0.95f},
        // The same with an object too flat to tell whether it moved with its mask.
        {"the mask jitters whole over a flat object", picture(5, 0, mask, 0.0), jittered, 0.05f, 0.05f, 111,
         picture(0, 0, mask, 0.0)},
        // Looked at a pixel inside the grown mask's edge, between two strands.
        {"the trees move through the strands of a grown mask", picture(5, 0, furry, 0.02), over_the_strands, 0.95f,
         0.95f, 117, picture(0, 0, furry, 0.02), over_the_strands, 43},
    };
    for (const Case& c : cases) {
        const cv::Mat kept = mm::still_object(c.image, c.mask, c.image_before.empty() ? before : c.image_before,
                                              c.mask_before.empty() ? mask : c.mask_before, 10);
        ASSERT_EQ(kept.size(), size) << c.what;
        // Just outside the object's right edge, by the change; and at its left edge.
        // A hold expected is at least its figure; a hold let go at most a little above it.
        const auto expect = [&](float got, float want, const char* where) {
            if (want > 0.5f) {
                EXPECT_GE(got, want) << c.what << " " << where;
            } else {
                EXPECT_LE(got, want + 0.05f) << c.what << " " << where;
            }
        };
        expect(kept.at<float>(60, c.edge_column), c.at_the_edge, "by the change");
        expect(kept.at<float>(60, c.far_column), c.far_from_the_change, "far from it");
    }
    EXPECT_EQ(cv::countNonZero(mm::still_object(before, mask, before(cv::Rect(0, 0, 80, 60)), mask, 10)), 0);
}

// A matte held from the frame before: where the mask is as it was, the one before stands;
// where it wandered, the mean of the frames it was held over; and never below the core the
// mask holds now where the one before did not, nor below this frame's own solve there.
TEST(Solver, AMatteHeldFromTheFrameBeforeKeepsTheCoreOfTheMaskNow) {
    const cv::Size size(80, 60);
    cv::Mat mask = cv::Mat::zeros(size, CV_8U), before_mask = cv::Mat::zeros(size, CV_8U);
    cv::rectangle(mask, cv::Rect(20, 10, 40, 40), cv::Scalar(255), cv::FILLED);
    cv::rectangle(before_mask, cv::Rect(30, 10, 30, 40), cv::Scalar(255), cv::FILLED);
    cv::Mat alpha, alpha_before;
    mask.convertTo(alpha, CV_32F, 1.0 / 255.0);
    before_mask.convertTo(alpha_before, CV_32F, 1.0 / 255.0);
    const cv::Mat kept(size, CV_32F, cv::Scalar(1.0f));
    cv::Mat frames;
    const cv::Mat held = mm::held_from_before(alpha, alpha_before, kept, mask, before_mask, 20, frames);
    EXPECT_FLOAT_EQ(held.at<float>(30, 27), 1.0f) << "core of the mask now, outside the one before";
    EXPECT_FLOAT_EQ(held.at<float>(30, 21), 0.5f) << "by the mask's wander: the two frames' mean";
    EXPECT_FLOAT_EQ(frames.at<float>(30, 21), 2.0f);
    // Held again over the same mask: what was held stands, and counts a frame more.
    const cv::Mat again = mm::held_from_before(alpha, held, kept, mask, mask, 20, frames);
    EXPECT_FLOAT_EQ(again.at<float>(30, 21), 0.5f);
    EXPECT_FLOAT_EQ(frames.at<float>(30, 21), 3.0f);
    // Let go half: half the way to the frame's own matte, and the count with it.
    const cv::Mat half(size, CV_32F, cv::Scalar(0.5f));
    cv::Mat fresh;
    EXPECT_NEAR(mm::held_from_before(half, alpha_before, kept * 0.5, mask, mask, 20, fresh).at<float>(5, 5), 0.25f, 1e-6);
    EXPECT_FLOAT_EQ(fresh.at<float>(5, 5), 1.5f);
    // Pulled toward a frame before whose mask lay off the object, nothing held still: the
    // core the mask holds now keeps this frame's own solve, its edge and the background
    // what they were pulled to.
    const cv::Mat pulled(size, CV_32F, cv::Scalar(0.6f)), nothing_still = cv::Mat::zeros(size, CV_32F);
    cv::Mat counted;
    const cv::Mat opened = mm::held_from_before(pulled, alpha_before, nothing_still, mask, before_mask, 20, counted, alpha);
    EXPECT_FLOAT_EQ(opened.at<float>(30, 27), 1.0f) << "core of the mask now";
    EXPECT_FLOAT_EQ(opened.at<float>(30, 21), 0.6f) << "the mask's edge";
    EXPECT_FLOAT_EQ(opened.at<float>(5, 5), 0.6f) << "outside";
    EXPECT_EQ(mm::held_from_before(alpha, alpha_before(cv::Rect(0, 0, 40, 30)), kept, mask, before_mask, 20, frames).data,
              alpha.data);
    EXPECT_TRUE(frames.empty());
}

// On a large plate the still object is judged over a band wider than the solve's: between
// the solve's core and the still object's, the matte held from frames whose masks lay
// elsewhere is lifted toward this frame's own solve as far as the floor trusted that solve,
// and not at all when no trust is told; nearer the mask's edge the held mean stands.
TEST(Solver, AMatteHeldOverAWanderingMaskIsLiftedTowardTheFramesOwnSolveAsFarAsItWasTrusted) {
    const cv::Size size(200, 100);
    cv::Mat mask = cv::Mat::zeros(size, CV_8U), before_mask = cv::Mat::zeros(size, CV_8U);
    cv::rectangle(mask, cv::Rect(40, 10, 120, 80), cv::Scalar(255), cv::FILLED);
    cv::rectangle(before_mask, cv::Rect(43, 10, 120, 80), cv::Scalar(255), cv::FILLED);
    cv::Mat solved;
    mask.convertTo(solved, CV_32F, 1.0 / 255.0);
    // The frame before's matte, its mask's softened edge reaching 20 px in.
    cv::Mat before = solved.clone();
    before(cv::Rect(40, 10, 20, 80)).setTo(0.5f);
    const cv::Mat kept(size, CV_32F, cv::Scalar(1.0f));
    const double band = 60, trusted_from = 5;
    struct Case {
        const char* what;
        float trust;  // negative: none told
        int column;
        float want;
    };
    const Case cases[] = {
        {"no trust told", -1.0f, 48, 0.75f},
        {"trusted", 1.0f, 48, 1.0f},
        {"half trusted", 0.5f, 48, 0.875f},
        {"not trusted", 0.0f, 48, 0.75f},
        {"nearer the edge than the solve's core", 1.0f, 42, 0.75f},
        {"in the still object's core", -1.0f, 58, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const cv::Mat trust = c.trust < 0 ? cv::Mat() : cv::Mat(size, CV_32F, cv::Scalar(c.trust));
        cv::Mat frames;
        const cv::Mat held =
            mm::held_from_before(solved, before, kept, mask, before_mask, band, frames, solved, trust, trusted_from);
        EXPECT_NEAR(held.at<float>(50, c.column), c.want, 1e-6);
    }
    // Where the mask did not change, the matte before stands however the solve was trusted:
    // lifted there, a still object's edge would take each frame's own solve anew.
    cv::Mat frames;
    const cv::Mat trusted(size, CV_32F, cv::Scalar(1.0f));
    const cv::Mat same = mm::held_from_before(solved, before, kept, mask, mask, band, frames, solved, trusted, trusted_from);
    EXPECT_FLOAT_EQ(same.at<float>(50, 48), 0.5f);
}

// A ball moving across a still background: where it moved whole (its mask's shape kept, its
// own texture carried along), its soft edge's matte is mixed with the frame before's,
// carried along with it, so what the background speckles in one frame's solve alone does
// not follow (a ball thrown over foliage: MESSDdt 1.6 times its bound). Not where its mask
// moved over a picture that held still (the tracker's, not the object's), nor where its
// shape changed, nor when it is too flat to tell where its pixels went, nor when it did not
// move; never in its core or its clear background.
TEST(Solver, AMovingObjectsSoftEdgeFollowsItWhereItMovedWhole) {
    struct Case {
        const char* what;
        int move;                  // pixels to the right
        bool picture_moves = true;  // else the picture holds still while the mask moves
        bool reshaped = false;      // wider by 6 px after the move
        bool flat = false;          // of one colour
        bool followed = true;
        int plate_rows = 0;         // the cut's plate (0: the cut itself)
        bool coarse = false;        // its texture smooth over a dozen pixels, the plate grained
    };
    const Case cases[] = {
        {"a textured ball moved whole", 8},
        {"its mask moved over a picture that held still", 8, false, false, false, false},
        {"a ball whose shape changed as it moved", 8, true, true, false, false},
        {"a ball too flat to tell where its pixels went", 8, true, false, true, false},
        {"a ball that did not move", 0, true, false, false, false},
        // A 4K plate's ball drawn three times larger than an HD one's: its texture barely
        // changes a pixel off, but clearly does as many pixels off as the plate is larger.
        // The same picture as a plate of its own is too flat to tell.
        {"a coarsely textured ball moved whole on a 4K plate", 8, true, false, false, true, 2160, true},
        {"the same ball on a plate of its own", 8, true, false, false, false, 0, true},
    };
    const cv::Size size(200, 120);
    constexpr double RADIUS = 30, RAMP = 4;
    // The ball's coverage centred at `cx` (as wide as `rx` across), its picture's texture
    // moving with it over a background's that does not.
    const auto coverage = [&](double cx, double rx, double r) {
        cv::Mat a(size, CV_32F);
        for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x) {
                const double d = std::hypot((x - cx) * r / rx, y - 60.0);
                a.at<float>(y, x) = static_cast<float>(std::clamp((r - d) / RAMP + 0.5, 0.0, 1.0));
            }
        return a;
    };
    const auto picture = [&](const cv::Mat& a, double cx, bool flat, bool coarse, int grain_seed) {
        cv::Mat image(size, CV_32FC3);
        for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x) {
                const int u = x - static_cast<int>(cx);
                const float t = flat     ? 0.0f
                                : coarse ? 0.03f * static_cast<float>(std::sin(u / 6.0) + std::sin(y / 5.0))
                                         : 0.25f * static_cast<float>(((u / 3 + y / 3) % 2) ^ ((u * 7 + y * 5) / 11 % 2));
                const cv::Vec3f fg(0.7f - t, 0.5f + t, 0.2f), bg(0.1f + 0.05f * ((x * 13 + y * 7) % 5), 0.4f, 0.3f);
                const float alpha = a.at<float>(y, x);
                image.at<cv::Vec3f>(y, x) = fg * alpha + bg * (1.0f - alpha);
            }
        if (coarse) {
            cv::Mat grain(size, CV_32FC3);
            cv::RNG(grain_seed).fill(grain, cv::RNG::UNIFORM, cv::Scalar::all(-0.02), cv::Scalar::all(0.02));
            image += grain;
        }
        return image;
    };
    const double band = 20;
    for (const Case& c : cases) {
        const double then_x = 80, now_x = then_x + c.move;
        const double now_rx = c.reshaped ? RADIUS + 6 : RADIUS;
        const cv::Mat truth_before = coverage(then_x, RADIUS, RADIUS), truth = coverage(now_x, now_rx, RADIUS);
        const cv::Mat image_before = picture(truth_before, then_x, c.flat, c.coarse, 1);
        const cv::Mat image = c.picture_moves ? picture(truth, now_x, c.flat, c.coarse, 2) : image_before;
        const cv::Mat mask_before = truth_before > 0.5f, mask = truth > 0.5f;
        // This frame's solve draws the edge a pixel out: the background behind it speckled.
        const cv::Mat solve = coverage(now_x, now_rx + 1, RADIUS + 1);
        const cv::Mat out = mm::followed_from_before(solve, truth_before, image, image_before, mask, mask_before, band,
                                                     mm::FOLLOWED_SHARE, c.plate_rows);
        ASSERT_EQ(out.size(), size) << c.what;
        // On the edge (half covered): the mix, or this frame's solve as it was.
        const cv::Point edge(static_cast<int>(now_x + now_rx), 60);
        const float own = solve.at<float>(edge);
        const float want = c.followed ? static_cast<float>(own + mm::FOLLOWED_SHARE * (0.5 - own)) : own;
        EXPECT_NEAR(out.at<float>(edge), want, 0.03) << c.what;
        EXPECT_FLOAT_EQ(out.at<float>(60, static_cast<int>(now_x)), solve.at<float>(60, static_cast<int>(now_x)))
            << c.what << ": the core";
        EXPECT_EQ(cv::countNonZero(out.colRange(0, 20) != solve.colRange(0, 20)), 0) << c.what << ": the background";
    }
    const cv::Mat a(size, CV_32F, cv::Scalar(0.5f)), image(size, CV_32FC3, cv::Scalar::all(0.5));
    const cv::Mat mask = cv::Mat::zeros(size, CV_8U);
    EXPECT_EQ(mm::followed_from_before(a, a(cv::Rect(0, 0, 40, 30)), image, image, mask, mask, band, 0.5, 0).data, a.data);
}

// The matte carried from the frame before: halfway to it where the picture is unchanged,
// a third of the way at a change of the plate's grain, not at all where the picture changed.
TEST(Solver, AMatteIsCarriedFromTheFrameBeforeWhereThePictureHeldStill) {
    const cv::Size size(60, 40);
    const cv::Mat alpha = cv::Mat::zeros(size, CV_32F), before(size, CV_32F, cv::Scalar(1.0f));
    const cv::Mat image_before(size, CV_32FC3, cv::Scalar::all(0.5));
    cv::Mat image = image_before.clone();
    image.colRange(20, 40).setTo(cv::Scalar(0.5, 0.51, 0.5));
    image.colRange(40, 60).setTo(cv::Scalar(0.5, 0.5, 0.7));
    const cv::Mat out = mm::pulled_toward_before(alpha, before, image, image_before, 1.0, 0.01);
    ASSERT_EQ(out.size(), size);
    EXPECT_NEAR(out.at<float>(20, 10), 0.5f, 1e-5) << "unchanged";
    EXPECT_NEAR(out.at<float>(20, 30), std::exp(-1.0) / (1.0 + std::exp(-1.0)), 1e-3) << "changed by the grain";
    EXPECT_NEAR(out.at<float>(20, 50), 0.0f, 1e-5) << "changed";
    // Frames of other sizes: the frame's own matte.
    EXPECT_EQ(mm::pulled_toward_before(alpha, before(cv::Rect(0, 0, 30, 20)), image, image_before, 1.0, 0.01).data,
              alpha.data);
}

TEST(Solver, RefusesPicturesOfDifferentSizes) {
    const Scene s = scene(4.0);
    EXPECT_THROW(mm::matte(s.image, cv::Mat(10, 10, CV_8UC1, cv::Scalar(128)), mm::SolverSettings{}, 0, std::nullopt),
                 tsy::ValueError);
}

// A band wide enough that its system passes a million non-zeros (solved on several
// threads when alone), a thin one, and a frame of another size, on noisy frames. A worker
// of the solver pool keeps what it built a band's system in for its next frame: one
// worker solving them all in turn, larger after smaller and back, gives the same bytes.
TEST(Solver, AFrameSolvesToTheSameBytesAloneOrBesideOthersOnAnyNumberOfCores) {
    namespace cb = tsy::cpu_budget;
    struct Frame {
        cv::Mat image, trimap;
    };
    std::vector<Frame> frames;
    for (auto [rows, cols, band] : std::vector<std::array<int, 3>>{{320, 320, 110}, {320, 320, 6}, {200, 260, 20}}) {
        cv::Mat image(rows, cols, CV_8UC3);
        cv::randu(image, 0, 255);
        cv::GaussianBlur(image, image, cv::Size(5, 5), 1.5);
        cv::Mat mask = cv::Mat::zeros(image.size(), CV_8U);
        cv::circle(mask, {cols / 2, rows / 2}, std::min(rows, cols) * 3 / 8, cv::Scalar(255), cv::FILLED);
        frames.push_back({image, tsy::adaptive_trimap::fixed_trimap(mask, band, band)});
    }
    auto solve = [](const Frame& f, mm::SolveReport* report = nullptr) {
        return mm::matte(f.image, f.trimap, mm::SolverSettings{}, 0, std::nullopt, report);
    };
    std::vector<cv::Mat> alone;
    mm::SolveReport wide;
    {
        tsy::testing::ScopedEnv one(cb::CPU_THREADS_SETTING_ENV, "1");
        for (const Frame& f : frames) alone.push_back(solve(f, alone.empty() ? &wide : nullptr));
    }
    // Each row of the band's inside holds 25 non-zeros.
    ASSERT_GT(wide.unknowns * 25, 2'000'000) << "the wide band's system is too small to be split";
    auto same = [](const cv::Mat& a, const cv::Mat& b) {
        return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
    };
    for (const char* cores : {"2", "8"}) {
        SCOPED_TRACE(std::string(cores) + " cores");
        tsy::testing::ScopedEnv budget(cb::CPU_THREADS_SETTING_ENV, cores);
        for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(same(solve(frames[i]), alone[i])) << "alone " << i;
        // Side by side, twice over, on the pool the matting host solves frames on; and
        // all on one worker, one after another.
        for (std::size_t width : {3u, 1u}) {
            tsy::worker_pool::WorkerPool pool(width, "solve-test", cb::pool_initializer(cb::Kind::MEMATTE_SOLVE));
            std::vector<tsy::worker_pool::Future<cv::Mat>> solving;
            for (int round = 0; round < 2; ++round)
                for (const Frame& f : frames) solving.push_back(pool.submit([&f, &solve] { return solve(f); }));
            for (std::size_t k = 0; k < solving.size(); ++k)
                EXPECT_TRUE(same(solving[k].wait(), alone[k % frames.size()]))
                    << "on a pool of " << width << ", frame " << k;
        }
    }
}

}  // namespace solver_test
