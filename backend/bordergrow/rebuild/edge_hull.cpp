/*
 * Tests each colour against the hull of its own few candidates and, when it lies outside, finds
 * the nearest point of that hull. inside_one looks for a tetrahedron holding the colour; faces_one
 * searches vertices, edges and triangles, handing the last to closest_on_triangle. Callers check
 * shapes with hull_shape and convert with the two 32-bit helpers first, because the fused loops
 * read float32 rows unchecked. Those loops work on each colour independently and write only its
 * own output row, so they need no locking.
 */
#include "backend/bordergrow/rebuild/edge_hull.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "backend/base/core/errors.h"

namespace tsy::edge_extend_gpu {

namespace {

// Floor for divisors that vanish when candidates coincide.
constexpr float TINY = std::numeric_limits<float>::min();
constexpr float INF = std::numeric_limits<float>::infinity();

// The four faces of a tetrahedron (a, b, c, d) = (0, 1, 2, 3): base, second, third and
// opposite vertex.
constexpr int FACES[4][4] = {{0, 1, 2, 3}, {0, 1, 3, 2}, {0, 2, 3, 1}, {1, 2, 3, 0}};

// The brackets fix the order of the additions; regrouping them can change the last bits of the
// result.
inline float dot3(const float* u, const float* v) { return (u[0] * v[0] + u[1] * v[1]) + u[2] * v[2]; }
inline float norm3(const float* u) { return std::sqrt((u[0] * u[0] + u[1] * u[1]) + u[2] * u[2]); }
inline void sub3(const float* u, const float* v, float* o) {
    for (int k = 0; k < 3; ++k) o[k] = u[k] - v[k];
}
// Signed volume u . (v x w): its sign tells on which side of a plane a point lies, and it is 0
// when the three vectors are coplanar.
inline float vol3(const float* u, const float* v, const float* w) {
    const float cx = v[1] * w[2] - v[2] * w[1];
    const float cy = v[2] * w[0] - v[0] * w[2];
    const float cz = v[0] * w[1] - v[1] * w[0];
    return (u[0] * cx + u[1] * cy) + u[2] * cz;
}
// The larger of x and a positive floor; NaN stays NaN.
inline float floor_by(float x, float lo) { return (x > lo || x != x) ? x : lo; }
inline float clip01(float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }

// Candidate k of point n.
inline const float* cand(const cv::Mat& c, int k, int n) { return c.ptr<float>(k) + 3 * n; }

// Tries every choice of four candidates, 15 of them for K = 6, and stops at the first that holds
// p. Fewer than four candidates leave the loops empty and answer false.
bool inside_one(const float* p, const cv::Mat& c, int n, int K) {
    const float* v[4];
    for (int i = 0; i < K; ++i)
        for (int j = i + 1; j < K; ++j)
            for (int k = j + 1; k < K; ++k)
                for (int l = k + 1; l < K; ++l) {
                    v[0] = cand(c, i, n), v[1] = cand(c, j, n), v[2] = cand(c, k, n), v[3] = cand(c, l, n);
                    bool ok = true;
                    for (const auto& f : FACES) {
                        const float *x = v[f[0]], *y = v[f[1]], *z = v[f[2]], *o = v[f[3]];
                        float e1[3], e2[3], px[3], ox[3];
                        sub3(y, x, e1), sub3(z, x, e2), sub3(p, x, px), sub3(o, x, ox);
                        // Both volumes share the face's edges e1 and e2, so equal signs mean that
                        // p and the opposite vertex lie on the same side. A product of 0 counts as
                        // inside, which admits the boundary.
                        const float sp = vol3(e1, e2, px), so = vol3(e1, e2, ox);
                        // The largest size that so can have for these edge lengths, which makes
                        // the flatness test independent of how far apart the colours are.
                        const float scale = std::sqrt(dot3(e1, e1) * dot3(e2, e2)) * norm3(ox);
                        // Written as a negated test so that a NaN rejects the tetrahedron instead
                        // of accepting it.
                        if (!(sp * so >= 0.0f && std::fabs(so) > HULL_FLAT * scale)) {
                            ok = false;
                            break;
                        }
                    }
                    if (ok) return true;
                }
    return false;
}

// Starting from p itself at infinite distance makes p the answer when there are no candidates.
// Vertices, then edges, then triangles compete for one best distance, and the strict comparison
// lets the earlier find win a tie.
void faces_one(const float* p, const cv::Mat& c, int n, int K, float* best) {
    best[0] = p[0], best[1] = p[1], best[2] = p[2];
    float best_d = INF;
    for (int k = 0; k < K; ++k) {
        const float* q = cand(c, k, n);
        float d3[3];
        sub3(p, q, d3);
        const float d = norm3(d3);
        if (d < best_d) best_d = d, best[0] = q[0], best[1] = q[1], best[2] = q[2];
    }
    for (int i = 0; i < K; ++i)
        for (int j = i + 1; j < K; ++j) {
            const float *ci = cand(c, i, n), *cj = cand(c, j, n);
            float e[3], pc[3], q[3], pq[3];
            sub3(cj, ci, e), sub3(p, ci, pc);
            // Position of p's projection along the edge, held to its ends. For ci = (0, 0, 0), cj
            // = (1, 0, 0) and p = (0.25, 1, 0), t is 0.25. Two equal candidates give 0 / TINY = 0,
            // hence ci.
            const float t = clip01(dot3(pc, e) / floor_by(dot3(e, e), TINY));
            for (int k = 0; k < 3; ++k) q[k] = ci[k] + t * e[k];
            sub3(p, q, pq);
            const float d = norm3(pq);
            if (d < best_d) best_d = d, best[0] = q[0], best[1] = q[1], best[2] = q[2];
        }
    for (int i = 0; i < K; ++i)
        for (int j = i + 1; j < K; ++j)
            for (int k = j + 1; k < K; ++k)
                closest_on_triangle(p, cand(c, i, n), cand(c, j, n), cand(c, k, n), best, best_d);
}

}  // namespace

void closest_on_triangle(const float* p, const float* a, const float* b, const float* c, float* best,
                         float& best_d) {
    float ab[3], ac[3], ap[3], bp[3], cp[3];
    sub3(b, a, ab), sub3(c, a, ac), sub3(p, a, ap), sub3(p, b, bp), sub3(p, c, cp);
    const float d1 = dot3(ab, ap), d2 = dot3(ac, ap), d3 = dot3(ab, bp), d4 = dot3(ac, bp), d5 = dot3(ab, cp),
                d6 = dot3(ac, cp);
    // Unnormalised barycentric weights of c, b and a for p's projection onto the triangle's plane;
    // a weight at or below 0 puts the projection on or beyond the opposite edge.
    const float vc = d1 * d4 - d3 * d2, vb = d5 * d2 - d1 * d6, va = d3 * d6 - d5 * d4;
    // r1 and r2 claim the vertices b and c; r3, r4 and r5 claim the edges ab, ac and bc.
    const bool r1 = d3 >= 0.0f && d4 <= d3;
    const bool r2 = d6 >= 0.0f && d5 <= d6;
    const bool r3 = vc <= 0.0f && d1 >= 0.0f && d3 <= 0.0f;
    const bool r4 = vb <= 0.0f && d2 >= 0.0f && d6 <= 0.0f;
    const bool r5 = va <= 0.0f && d4 - d3 >= 0.0f && d5 - d6 >= 0.0f;
    // Vertex a is the starting answer and stands when no rule holds and both d1 and d2 are at most
    // 0.
    float q[3] = {a[0], a[1], a[2]};
    // The last rule that holds stands; only its point is computed.
    if (r5) {
        const float w = (d4 - d3) / floor_by((d4 - d3) + (d5 - d6), TINY);
        for (int k = 0; k < 3; ++k) q[k] = b[k] + w * (c[k] - b[k]);
    } else if (r4) {
        const float w = d2 / floor_by(d2 - d6, TINY);
        for (int k = 0; k < 3; ++k) q[k] = a[k] + w * ac[k];
    } else if (r3) {
        const float v = d1 / floor_by(d1 - d3, TINY);
        for (int k = 0; k < 3; ++k) q[k] = a[k] + v * ab[k];
    } else if (r2) {
        q[0] = c[0], q[1] = c[1], q[2] = c[2];
    } else if (r1) {
        q[0] = b[0], q[1] = b[1], q[2] = b[2];
    }
    const bool face = !(r1 || r2 || r3 || r4 || r5) && !(d1 <= 0.0f && d2 <= 0.0f);
    const float denom = (va + vb) + vc;
    // denom equals the squared length of ab x ac, so relative to the squared edge lengths it is
    // the squared sine of the angle at a. A sliver below the bound would give unreliable weights.
    const bool usable = face && std::fabs(denom) > (HULL_FLAT * dot3(ab, ab)) * dot3(ac, ac);
    if (usable) {
        const float fb = vb / denom, fc = vc / denom;
        // For a = (0, 0, 0), b = (1, 0, 0), c = (0, 1, 0) and p = (0.25, 0.25, 1), va = 0.5, vb =
        // vc = 0.25 and denom = 1, so q = (0.25, 0.25, 0).
        for (int k = 0; k < 3; ++k) q[k] = (a[k] + ab[k] * fb) + ac[k] * fc;
    }
    float pq[3];
    sub3(p, q, pq);
    // A face too flat to solve gets infinite distance and cannot win; faces_one has already tried
    // its edges and vertices.
    const float d = (face && !usable) ? INF : norm3(pq);
    if (d < best_d) best_d = d, best[0] = q[0], best[1] = q[1], best[2] = q[2];
}

int hull_shape(const cv::Mat& points, const cv::Mat& candidates, const char* who) {
    const std::string name(who);
    if (points.dims != 2 || points.channels() != 1 || (points.cols != 3 && !points.empty()) ||
        (points.depth() != CV_32F && points.depth() != CV_64F))
        throw ValueError(name + ": points must be N x 3 float rows");
    const int n = points.empty() ? 0 : points.rows;
    if (candidates.empty()) {
        if (candidates.rows > 0 && n > 0) throw ValueError(name + ": candidates must be K x N of 3 channels");
        // A K x 0 array for zero points still reports its K; an array without rows reports 0.
        return candidates.rows > 0 && candidates.cols == n ? candidates.rows : 0;
    }
    if (candidates.dims != 2 || candidates.channels() != 3 || candidates.cols != n ||
        (candidates.depth() != CV_32F && candidates.depth() != CV_64F))
        throw ValueError(name + ": candidates must be K x " + std::to_string(n) + " of 3 channels, not " +
                         std::to_string(candidates.rows) + " x " + std::to_string(candidates.cols) + " of " +
                         std::to_string(candidates.channels()));
    return candidates.rows;
}

cv::Mat hull_points32(const cv::Mat& points) {
    cv::Mat p;
    if (points.empty()) return cv::Mat(0, 3, CV_32F);
    points.convertTo(p, CV_32F);
    // A single unbroken block is promised to the callers, so a result with row gaps is cloned.
    return p.isContinuous() ? p : p.clone();
}

cv::Mat hull_candidates32(const cv::Mat& candidates) {
    // Keeps the row and column counts, which a default empty matrix would lose.
    if (candidates.empty()) return cv::Mat(candidates.rows, candidates.cols, CV_32FC3);
    cv::Mat c;
    candidates.convertTo(c, CV_32F);
    return c;
}

cv::Mat hull_inside_fused(const cv::Mat& p, const cv::Mat& c) {
    const int n = p.rows, K = c.empty() ? 0 : c.rows;
    cv::Mat inside = cv::Mat::zeros(n, 1, CV_8U);
    if (K < 4 || n == 0) return inside;
    // The last argument suggests the number of pieces, about one per 4096 colours and at least
    // one.
    cv::parallel_for_(cv::Range(0, n), [&](const cv::Range& r) {
        for (int i = r.start; i < r.end; ++i) inside.at<uchar>(i) = inside_one(p.ptr<float>(i), c, i, K) ? 1 : 0;
    }, std::max(1.0, n / 4096.0));
    return inside;
}

// Skips the inside test, so a colour within the hull is also moved to the nearest face, edge or
// vertex.
cv::Mat hull_faces_fused(const cv::Mat& p, const cv::Mat& c) {
    const int n = p.rows, K = c.empty() ? 0 : c.rows;
    cv::Mat out(n, 3, CV_32F);
    cv::parallel_for_(cv::Range(0, n), [&](const cv::Range& r) {
        for (int i = r.start; i < r.end; ++i) faces_one(p.ptr<float>(i), c, i, K, out.ptr<float>(i));
    }, std::max(1.0, n / 2048.0));
    return out;
}

cv::Mat hull_project_fused(const cv::Mat& p, const cv::Mat& c) {
    const int n = p.rows, K = c.empty() ? 0 : c.rows;
    cv::Mat out(n, 3, CV_32F);
    cv::parallel_for_(cv::Range(0, n), [&](const cv::Range& r) {
        for (int i = r.start; i < r.end; ++i) {
            const float* pi = p.ptr<float>(i);
            float* o = out.ptr<float>(i);
            // An inside colour is copied rather than rebuilt from weights, which would bring in
            // rounding.
            if (K >= 4 && inside_one(pi, c, i, K))
                o[0] = pi[0], o[1] = pi[1], o[2] = pi[2];
            else
                faces_one(pi, c, i, K, o);
        }
    }, std::max(1.0, n / 2048.0));
    return out;
}

}  // namespace tsy::edge_extend_gpu
