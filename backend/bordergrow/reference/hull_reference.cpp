/*
 * Computes the hull projection in whole-array steps, one candidate combination at a time, using
 * masks where a per-point version would branch. hull_projection runs hull_inside on all points,
 * gathers those outside, passes them to hull_faces and scatters the answers back. hull_faces
 * carries a best point and distance through vertices, edges and triangles, and a step replaces
 * them only when strictly closer. The arithmetic helpers return new matrices, so a mask stays
 * valid after the values it came from are updated.
 */
#include "backend/bordergrow/reference/hull_reference.h"

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "backend/bordergrow/rebuild/colour_hull.h"
#include "backend/bordergrow/setup.h"

namespace tsy::bordergrow::reference {

namespace {

// For float, min() is the smallest positive normal value, not the most negative one; it serves as
// a floor for divisors.
constexpr float TINY = std::numeric_limits<float>::min();
constexpr float INF = std::numeric_limits<float>::infinity();
const float FLAT = static_cast<float>(detail::FLAT_SIMPLEX);

// Whole-array steps on N x 3 rows and N x 1 columns of float32.
using Mat = cv::Mat;

// Applies f element by element; a one-column b is read again for every column of a, which is how a
// weight per point scales a whole 3-vector.
Mat ew(const Mat& a, const Mat& b, const std::function<float(float, float)>& f) {
    // b either has a's shape or is one column that spans a's columns.
    Mat out(a.rows, a.cols, CV_32F);
    for (int i = 0; i < a.rows; ++i)
        for (int k = 0; k < a.cols; ++k)
            out.at<float>(i, k) = f(a.at<float>(i, k), b.cols == a.cols ? b.at<float>(i, k) : b.at<float>(i, 0));
    return out;
}
Mat sub(const Mat& a, const Mat& b) { return ew(a, b, [](float x, float y) { return x - y; }); }
Mat add(const Mat& a, const Mat& b) { return ew(a, b, [](float x, float y) { return x + y; }); }
Mat mul(const Mat& a, const Mat& b) { return ew(a, b, [](float x, float y) { return x * y; }); }
Mat div(const Mat& a, const Mat& b) { return ew(a, b, [](float x, float y) { return x / y; }); }
Mat map(const Mat& a, const std::function<float(float)>& f) {
    return ew(a, a, [&](float x, float) { return f(x); });
}
Mat scal(const Mat& a, float s) { return map(a, [s](float x) { return s * x; }); }
// The order (0 + 1) + 2 is fixed, because float addition rounds differently in another order.
Mat sum(const Mat& a) {
    Mat out(a.rows, 1, CV_32F);
    for (int i = 0; i < a.rows; ++i) out.at<float>(i) = (a.at<float>(i, 0) + a.at<float>(i, 1)) + a.at<float>(i, 2);
    return out;
}
Mat dot(const Mat& a, const Mat& b) { return sum(mul(a, b)); }
Mat norm(const Mat& a) { return map(dot(a, a), [](float x) { return std::sqrt(x); }); }
Mat absv(const Mat& a) { return map(a, [](float x) { return std::fabs(x); }); }
Mat sqrtv(const Mat& a) { return map(a, [](float x) { return std::sqrt(x); }); }
// x != x holds only for NaN, so a NaN passes through instead of turning into the floor.
Mat maxv(const Mat& a, float lo) { return map(a, [lo](float x) { return (x > lo || x != x) ? x : lo; }); }
Mat clip01(const Mat& a) { return map(a, [](float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }); }
Mat filled(int n, float v) { return Mat(n, 1, CV_32F, cv::Scalar(v)); }

// Boolean columns as N x 1 CV_8U.
using Cmp = std::function<bool(float, float)>;
// Masks hold 0 or 1 rather than OpenCV's usual 255, so lnot can flip one with 1 - a. A comparison
// with NaN gives 0.
Mat cmp(const Mat& a, const Mat& b, const Cmp& f) {
    Mat out(a.rows, 1, CV_8U);
    for (int i = 0; i < a.rows; ++i) out.at<uchar>(i) = f(a.at<float>(i), b.at<float>(i)) ? 1 : 0;
    return out;
}
Mat cmp(const Mat& a, float s, const Cmp& f) { return cmp(a, filled(a.rows, s), f); }
Mat land(const Mat& a, const Mat& b) { return a & b; }
Mat lor(const Mat& a, const Mat& b) { return a | b; }
Mat lnot(const Mat& a) { return 1 - a; }
// Per row, x where m holds, else y (rows of either width).
Mat select(const Mat& m, const Mat& x, const Mat& y) {
    // Cloning y keeps the copy below from writing into the caller's matrix, which cv::Mat headers
    // would otherwise share.
    Mat out = y.clone();
    for (int i = 0; i < m.rows; ++i)
        if (m.at<uchar>(i)) x.row(i).copyTo(out.row(i));
    return out;
}

// Candidate k of every point as N x 3.
Mat cand(const Mat& c, int k) { return c.row(k).reshape(1, c.cols).clone(); }

}  // namespace

// Tries every set of four distinct candidates and marks a point once any of them contains it.
// Fewer than four candidates cannot form a tetrahedron, so nothing is inside. The number of sets
// grows quickly: 8 candidates give 70, each with four face tests.
Mat hull_inside(const Mat& p, const Mat& c) {
    const int n = p.rows, K = c.empty() ? 0 : c.rows;
    Mat inside = Mat::zeros(n, 1, CV_8U);
    if (K < 4) return inside;
    const auto ge = [](float x, float y) { return x >= y; };
    const auto gt = [](float x, float y) { return x > y; };
    for (int i = 0; i < K; ++i)
        for (int j = i + 1; j < K; ++j)
            for (int k = j + 1; k < K; ++k)
                for (int l = k + 1; l < K; ++l) {
                    const Mat v[4] = {cand(c, i), cand(c, j), cand(c, k), cand(c, l)};
                    // Each row lists three face corners and then the opposite corner, so every
                    // corner is the opposite one exactly once.
                    const int faces[4][4] = {{0, 1, 2, 3}, {0, 1, 3, 2}, {0, 2, 3, 1}, {1, 2, 3, 0}};
                    Mat ok = Mat::ones(n, 1, CV_8U);
                    for (const auto& f : faces) {
                        const Mat &x = v[f[0]], &y = v[f[1]], &z = v[f[2]], &o = v[f[3]];
                        const Mat e1 = sub(y, x), e2 = sub(z, x), ox = sub(o, x);
                        const Mat sp = vol(e1, e2, sub(p, x));
                        const Mat so = vol(e1, e2, ox);
                        // The product of the three edge lengths makes the flatness test relative,
                        // so it does not depend on how large the colours are.
                        const Mat scale = mul(sqrtv(mul(dot(e1, e1), dot(e2, e2))), norm(ox));
                        // A product of at least zero puts p on the same side of the face as the
                        // opposite corner, or on the face itself, so boundary points count as
                        // inside.
                        ok = land(ok, cmp(mul(sp, so), 0.0f, ge));
                        // The strict comparison also rejects repeated corners, where volume and
                        // scale are both 0.
                        ok = land(ok, cmp(absv(so), scal(scale, FLAT), gt));
                    }
                    inside = lor(inside, ok);
                }
    return inside;
}

namespace {

// Finds the closest point of each triangle by region and updates best and best_d through the
// references. For a=(0,0,0), b=(1,0,0), c=(0,1,0) and p=(0.25,0.25,1), va=0.5 and vb=vc=0.25, no
// edge or corner region holds, and q becomes (0.25,0.25,0) at distance 1.
void triangles(const Mat& p, const Mat& a, const Mat& b, const Mat& c, Mat& best, Mat& best_d) {
    const int n = p.rows;
    const auto ge = [](float x, float y) { return x >= y; };
    const auto le = [](float x, float y) { return x <= y; };
    const Mat ab = sub(b, a), ac = sub(c, a), ap = sub(p, a), bp = sub(p, b), cp = sub(p, c);
    const Mat d1 = dot(ab, ap), d2 = dot(ac, ap), d3 = dot(ab, bp), d4 = dot(ac, bp), d5 = dot(ab, cp),
              d6 = dot(ac, cp);
    const Mat vc = sub(mul(d1, d4), mul(d3, d2)), vb = sub(mul(d5, d2), mul(d1, d6)),
              va = sub(mul(d3, d6), mul(d5, d4));
    // Corner a is the default; each later select overrides the earlier ones, so where regions
    // overlap the last match wins.
    Mat q = a.clone();
    const Mat r1 = land(cmp(d3, 0.0f, ge), cmp(d4, d3, le));
    q = select(r1, b, q);
    const Mat r2 = land(cmp(d6, 0.0f, ge), cmp(d5, d6, le));
    q = select(r2, c, q);
    const Mat r3 = land(land(cmp(vc, 0.0f, le), cmp(d1, 0.0f, ge)), cmp(d3, 0.0f, le));
    // d1 - d3 equals the squared length of ab. With a equal to b, the floor turns 0/0 into 0 and
    // the result stays at a.
    const Mat v = div(d1, maxv(sub(d1, d3), TINY));
    q = select(r3, add(a, mul(ab, v)), q);
    const Mat r4 = land(land(cmp(vb, 0.0f, le), cmp(d2, 0.0f, ge)), cmp(d6, 0.0f, le));
    const Mat w4 = div(d2, maxv(sub(d2, d6), TINY));
    q = select(r4, add(a, mul(ac, w4)), q);
    const Mat d43 = sub(d4, d3), d56 = sub(d5, d6);
    const Mat r5 = land(land(cmp(va, 0.0f, le), cmp(d43, 0.0f, ge)), cmp(d56, 0.0f, ge));
    // Here the divisor equals the squared length of bc, and w5 runs from b (0) to c (1).
    const Mat w5 = div(d43, maxv(add(d43, d56), TINY));
    q = select(r5, add(b, mul(sub(c, b), w5)), q);
    const Mat any = lor(lor(lor(lor(r1, r2), r3), r4), r5);
    // The corner-a region was never given a mask of its own, so it is excluded here by its
    // condition on d1 and d2.
    const Mat face = land(lnot(any), lnot(land(cmp(d1, 0.0f, le), cmp(d2, 0.0f, le))));
    const Mat denom = add(add(va, vb), vc);
    // denom is the squared length of the cross product of ab and ac, so the bound compares the
    // squared sine of their angle with FLAT.
    const Mat bound = mul(scal(dot(ab, ab), FLAT), dot(ac, ac));
    const Mat usable = land(face, cmp(absv(denom), bound, [](float x, float y) { return x > y; }));
    // Rows without a usable face divide by 1 instead of a denominator near zero; their qf is then
    // discarded.
    const Mat safe = select(usable, denom, filled(n, 1.0f));
    const Mat qf = add(add(a, mul(ab, div(vb, safe))), mul(ac, div(vc, safe)));
    q = select(usable, qf, q);
    Mat d = norm(sub(p, q));
    // A face too flat to solve gets an infinite distance and can never win, which leaves such
    // points to the vertex and edge passes.
    d = select(land(face, lnot(usable)), filled(n, INF), d);
    const Mat better = cmp(d, best_d, [](float x, float y) { return x < y; });
    best = select(better, q, best);
    best_d = select(better, d, best_d);
}

}  // namespace

Mat hull_faces(const Mat& p, const Mat& c) {
    const int n = p.rows, K = c.empty() ? 0 : c.rows;
    // Starting from p means that with no candidates, or only NaN distances, the point comes back
    // unchanged.
    Mat best = p.clone(), best_d = filled(n, INF);
    const auto lt = [](float x, float y) { return x < y; };
    std::vector<Mat> cs;
    for (int k = 0; k < K; ++k) cs.push_back(cand(c, k));
    for (int k = 0; k < K; ++k) {
        const Mat d = norm(sub(p, cs[k]));
        const Mat better = cmp(d, best_d, lt);
        // better was computed before this update, so best and best_d change on the same rows.
        best_d = select(better, d, best_d);
        best = select(better, cs[k], best);
    }
    for (int i = 0; i < K; ++i)
        for (int j = i + 1; j < K; ++j) {
            const Mat e = sub(cs[j], cs[i]);
            // Clamping keeps the point on the segment: a raw t of 2 becomes 1, the end cs[j].
            // Identical candidates give t = 0, which only repeats a vertex.
            const Mat t = clip01(div(dot(sub(p, cs[i]), e), maxv(dot(e, e), TINY)));
            const Mat q = add(cs[i], mul(e, t));
            const Mat d = norm(sub(p, q));
            const Mat better = cmp(d, best_d, lt);
            best_d = select(better, d, best_d);
            best = select(better, q, best);
        }
    for (int i = 0; i < K; ++i)
        for (int j = i + 1; j < K; ++j)
            for (int k = j + 1; k < K; ++k) triangles(p, cs[i], cs[j], cs[k], best, best_d);
    return best;
}

// Points found inside are never recomputed, so they keep the exact bits of p; only the others are
// replaced.
Mat hull_projection(const Mat& p, const Mat& c) {
    const Mat inside = hull_inside(p, c);
    Mat out = p.clone();
    std::vector<int> rows;
    for (int i = 0; i < p.rows; ++i)
        if (!inside.at<uchar>(i)) rows.push_back(i);
    if (rows.empty()) return out;
    const int m = static_cast<int>(rows.size());
    // Points and candidates are packed in the same order, so row r of po matches column r of co.
    // With rows 1 and 3 outside, r = 1 stands for row 3 in both and in the copy back.
    Mat po(m, 3, CV_32F), co(c.rows, m, CV_32FC3);
    for (int r = 0; r < m; ++r) {
        p.row(rows[r]).copyTo(po.row(r));
        for (int k = 0; k < c.rows; ++k) co.at<cv::Vec3f>(k, r) = c.at<cv::Vec3f>(k, rows[r]);
    }
    const Mat moved = hull_faces(po, co);
    for (int r = 0; r < m; ++r) moved.row(r).copyTo(out.row(rows[r]));
    return out;
}

}  // namespace tsy::bordergrow::reference
