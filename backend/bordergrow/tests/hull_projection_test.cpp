// The colour hull projection: the face search, the containment test, the whole projection
// on the host and the test device, and the fused form against the whole-array reference.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/edge_extend_gpu.h"
#include "backend/bordergrow/tests/fake_device.h"
#include "backend/bordergrow/rebuild/hull_projection.h"
#include "backend/bordergrow/reference/hull_reference.h"

namespace tsy::bordergrow {
namespace hull_projection_test {

using V = cv::Vec3f;
// As a best distance this stands for nothing found yet, since any finite distance is closer.
constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Builds the layout the projection takes for points: one row per point and three one-channel float
// columns.
cv::Mat rows(const std::vector<V>& v) {
    cv::Mat m(static_cast<int>(v.size()), 3, CV_32F);
    for (size_t i = 0; i < v.size(); ++i)
        for (int k = 0; k < 3; ++k) m.at<float>(static_cast<int>(i), k) = v[i][k];
    return m;
}

// The same K candidates for each of n points.
cv::Mat shared(const std::vector<V>& cands, int n) {
    // Candidates are stored the other way round from points: a row is a candidate number, a column
    // is a point, and each cell holds a three-channel colour.
    cv::Mat c(static_cast<int>(cands.size()), n, CV_32FC3);
    for (int k = 0; k < c.rows; ++k)
        for (int i = 0; i < n; ++i) c.at<V>(k, i) = cands[k];
    return c;
}

V row(const cv::Mat& m, int i) { return {m.at<float>(i, 0), m.at<float>(i, 1), m.at<float>(i, 2)}; }

// Comparing bytes is stricter than comparing floats in one way and looser in another: 0 and -0
// differ, while identical not-a-number values match. Both matrices must be continuous because
// memcmp reads them as one block.
bool same_bits(const cv::Mat& a, const cv::Mat& b) {
    return a.size == b.size && a.type() == b.type() && a.isContinuous() && b.isContinuous() &&
           std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

// --- Face search ---

TEST(HullFaces, NoCandidatesCopyThePoints) {
    // The not-a-number row is there to show that the values are carried over bit for bit.
    const cv::Mat p = rows({{0.1f, 0.2f, 0.3f}, {NaN, 1.0f, 2.0f}});
    const cv::Mat out = detail::hull_faces_xp(p, cv::Mat(0, 2, CV_32FC3));
    EXPECT_TRUE(same_bits(out, p));
    // The copy must be a separate buffer, so later writes to the result cannot reach the points.
    EXPECT_NE(out.data, p.data);
}

// Each case lands on a different feature: a vertex, the middle or a clamped end of a segment, or a
// face. Equal and collinear candidates give segments of no length and triangles of no area, which
// must not turn the answer into not-a-number.
TEST(HullFaces, SmallCandidateSets) {
    struct Case {
        const char* name;
        std::vector<V> cands;
        V point, expected;
    };
    const std::vector<Case> cases = {
        {"one candidate", {{0.2f, 0.4f, 0.6f}}, {1.0f, 1.0f, 1.0f}, {0.2f, 0.4f, 0.6f}},
        {"segment middle", {{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}}, {0.25f, 1.0f, 0.0f}, {0.25f, 0.0f, 0.0f}},
        {"beyond the first end", {{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}}, {-2.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
        {"beyond the second end", {{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}}, {3.0f, 0.5f, 0.0f}, {1.0f, 0.0f, 0.0f}},
        {"two equal candidates", {{0.3f, 0.3f, 0.3f}, {0.3f, 0.3f, 0.3f}}, {0.0f, 1.0f, 0.0f}, {0.3f, 0.3f, 0.3f}},
        {"three collinear", {{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {2.0f, 0.0f, 0.0f}}, {1.5f, 0.0f, 2.0f},
         {1.5f, 0.0f, 0.0f}},
        {"on a candidate", {{0.1f, 0.7f, 0.3f}, {0.9f, 0.2f, 0.4f}, {0.5f, 0.5f, 0.9f}}, {0.9f, 0.2f, 0.4f},
         {0.9f, 0.2f, 0.4f}},
        {"facet interior", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {-1.0f, 0.25f, 0.25f},
         {0.0f, 0.25f, 0.25f}},
    };
    for (const Case& c : cases) {
        // For the facet case, (-1, 0.25, 0.25) drops straight onto the plane x = 0 and gives (0,
        // 0.25, 0.25).
        const V out = row(detail::hull_faces_xp(rows({c.point}), shared(c.cands, 1)), 0);
        for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(out[k], c.expected[k]) << c.name << " channel " << k;
    }
}

// Stricter than the table above, which allows a few units of rounding: a point equal to a
// candidate must return with the same bits.
TEST(HullFaces, OnACandidateIsExact) {
    const std::vector<V> cands = {{0.13f, 0.71f, 0.33f}, {0.91f, 0.27f, 0.41f}, {0.57f, 0.53f, 0.97f},
                                  {0.2f, 0.2f, 0.2f}};
    const cv::Mat out = detail::hull_faces_xp(rows({cands[2]}), shared(cands, 1));
    EXPECT_TRUE(same_bits(out, rows({cands[2]})));
}

TEST(ClosestOnTriangles, KeepsTheBestWhereNotStrictlyCloser) {
    // Vertex region of b: the triangle offers b at distance 1, equal to the given best.
    const cv::Mat p = rows({{2.0f, 0.0f, 0.0f}, {0.25f, 0.25f, 1.0f}});
    const cv::Mat a = rows({{0, 0, 0}, {0, 0, 0}}), b = rows({{1, 0, 0}, {1, 0, 0}}), c = rows({{0, 1, 0}, {0, 1, 0}});
    // The given best points are values no triangle here could yield, so the result shows at once
    // whether they were kept or replaced.
    const cv::Mat best = rows({{9, 9, 9}, {8, 8, 8}});
    const cv::Mat best_d = (cv::Mat_<float>(2, 1) << 1.0f, INF);
    const auto [q, d] = detail::closest_on_triangles(p, a, b, c, best, best_d);
    // Row 0: vertex b is at distance 1 from (2, 0, 0), and 1 is not less than 1, so the earlier
    // best stays. Ties therefore go to whichever face was tried first.
    EXPECT_EQ(row(q, 0), V(9, 9, 9));
    EXPECT_EQ(d.at<float>(0), 1.0f);
    // Row 1: the point stands one unit above the inside of the triangle. Its best distance is
    // infinite, so the foot (0.25, 0.25, 0) takes over.
    EXPECT_EQ(row(q, 1), V(0.25f, 0.25f, 0.0f));
    EXPECT_FLOAT_EQ(d.at<float>(1), 1.0f);
    EXPECT_EQ(row(best, 0), V(9, 9, 9));  // inputs untouched
}

// The face rule's flat bound. In the triangle (0, (1,0,0), (X,Y,0)) seen from P, found by a
// search, |denom| equals 1e-6 (ab.ab)(ac.ac) exactly as the rule rounds both.
TEST(ClosestOnTriangles, FlatBoundIsExclusive) {
    // Hexadecimal literals fix the exact bits. A value one rounding step away could move the
    // triangle off the bound and the test would no longer check the equal case.
    const float x = 0x1.76fff4p-2f, y = 0x1.7c9348p-12f;
    const V p(0x1.af4fe8p-3f, 0x1.c8b0bep-14f, 1.0f);
    const auto run = [&](float yy) {
        return detail::closest_on_triangles(rows({p}), rows({{0, 0, 0}}), rows({{1, 0, 0}}), rows({{x, yy, 0}}),
                                            rows({{5, 5, 5}}), cv::Mat(1, 1, CV_32F, cv::Scalar(INF)));
    };
    const auto at = run(y);
    // The point projects inside the triangle, so no vertex or edge applies. With the face refused,
    // the given best comes back unchanged.
    EXPECT_EQ(row(at.first, 0), V(5, 5, 5)) << "a face exactly at the bound is flat";
    EXPECT_EQ(at.second.at<float>(0), INF);
    // Four times the height makes the squared area about sixteen times larger, while ac.ac hardly
    // moves because x, near 0.37, dominates it. The triangle is then well above the bound.
    const auto over = run(4.0f * y);
    EXPECT_NEAR(over.first.at<float>(0, 0), p[0], 1e-3f) << "above the bound the face answers";
    EXPECT_NEAR(over.first.at<float>(0, 1), p[1], 5e-6f);  // the face formula cancels on so thin a triangle
    EXPECT_NEAR(over.first.at<float>(0, 2), 0.0f, 1e-6f);
    EXPECT_NEAR(over.second.at<float>(0), 1.0f, 1e-5f);
}

// --- Containment and projection ---

const std::vector<V> TETRA = {{0.1f, 0.1f, 0.1f}, {0.9f, 0.15f, 0.2f}, {0.2f, 0.85f, 0.1f}, {0.3f, 0.3f, 0.9f}};

// The empty answer keeps its three columns, so callers can treat it like any other result.
TEST(HullProjection, NoPoints) {
    const cv::Mat out = hull_projection(cv::Mat(0, 3, CV_32F), shared(TETRA, 0));
    EXPECT_EQ(out.rows, 0);
    EXPECT_EQ(out.cols, 3);
}

// A tetrahedron needs four corners, so smaller sets contain nothing, and the projection must equal
// the face search bit for bit.
TEST(HullProjection, FewerThanFourCandidatesUseTheFaceSearch) {
    for (int k = 1; k < 4; ++k) {
        const std::vector<V> cands(TETRA.begin(), TETRA.begin() + k);
        const cv::Mat p = rows({{0.3f, 0.3f, 0.3f}, {0.5f, 0.2f, 0.15f}});
        const cv::Mat c = shared(cands, 2);
        EXPECT_EQ(cv::countNonZero(detail::hull_inside_xp(p, c)), 0) << k;
        EXPECT_TRUE(same_bits(hull_projection(p, c), detail::hull_faces_xp(p, c))) << k;
    }
}

TEST(HullProjection, InsidePointsComeBackBitForBit) {
    const V centroid = (TETRA[0] + TETRA[1] + TETRA[2] + TETRA[3]) * 0.25f;
    // This point may round to either side of the face, so no containment or bit check is made on
    // its row.
    const V on_face = (TETRA[0] + TETRA[1] + TETRA[2]) * (1.0f / 3.0f);
    const cv::Mat p = rows({TETRA[1], centroid, on_face, {0.9f, 0.9f, 0.9f}});
    const cv::Mat c = shared(TETRA, 4);
    const cv::Mat inside = detail::hull_inside_xp(p, c);
    // A corner of the tetrahedron counts as inside.
    EXPECT_EQ(inside.at<uchar>(0), 1);
    EXPECT_EQ(inside.at<uchar>(1), 1);
    EXPECT_EQ(inside.at<uchar>(3), 0);
    const cv::Mat out = hull_projection(p, c);
    // Inside points must skip the face search, whose arithmetic could change their last bits.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(same_bits(out.row(i).clone(), p.row(i).clone())) << i;
    EXPECT_NE(row(out, 3), row(p, 3));
}

// Sets with no volume, or almost none, are refused even when the point lies on them or equals a
// candidate. Such points are left to the face search.
TEST(HullProjection, FlatSetsContainNothing) {
    struct Case {
        const char* name;
        std::vector<V> cands;
        V point;
    };
    const std::vector<Case> cases = {
        {"coplanar", {{0, 0, 0.5f}, {1, 0, 0.5f}, {0, 1, 0.5f}, {1, 1, 0.5f}}, {0.5f, 0.5f, 0.5f}},
        {"coincident", {{0.4f, 0.4f, 0.4f}, {0.4f, 0.4f, 0.4f}, {0.4f, 0.4f, 0.4f}, {0.4f, 0.4f, 0.4f}},
         {0.4f, 0.4f, 0.4f}},
        {"two equal", {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0.2f, 0.2f, 0.0f}},
        {"below the bound", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.25f, 0.25f, 5e-7f}}, {0.25f, 0.25f, 2.5e-7f}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detail::hull_inside_xp(rows({c.point}), shared(c.cands, 1)).at<uchar>(0), 0) << c.name;
    // With these corners the determinant equals the height of the fourth one. A height of 5e-7 is
    // refused above and 2e-6 is accepted here, which brackets the bound.
    const std::vector<V> thin = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.25f, 0.25f, 2e-6f}};
    EXPECT_EQ(detail::hull_inside_xp(rows({{0.25f, 0.25f, 1e-6f}}), shared(thin, 1)).at<uchar>(0), 1)
        << "just above the bound";
}

TEST(HullProjection, InsideOnlyTheFifteenthSet) {
    // Candidates 0 and 1 are not numbers: every set holding one of them fails, and only
    // the last set (2, 3, 4, 5) can hold the point.
    std::vector<V> cands = {{NaN, 0, 0}, {0, NaN, 0}};
    // The four good corners become candidates 2 to 5. Six candidates taken four at a time give 15
    // sets, so stopping the loop one set early would fail here.
    cands.insert(cands.end(), TETRA.begin(), TETRA.end());
    const V centroid = (TETRA[0] + TETRA[1] + TETRA[2] + TETRA[3]) * 0.25f;
    const cv::Mat p = rows({centroid});
    EXPECT_EQ(detail::hull_inside_xp(p, shared(cands, 1)).at<uchar>(0), 1);
    EXPECT_TRUE(same_bits(hull_projection(p, shared(cands, 1)), p));
}

TEST(HullProjection, ShapesAreChecked) {
    // Each case breaks one rule: one candidate column per point, three values per point, three
    // channels per candidate, floating point data.
    const cv::Mat p = rows({{0, 0, 0}, {1, 1, 1}});
    struct Case {
        const char* name;
        cv::Mat points, cands;
    };
    const std::vector<Case> cases = {
        {"candidates for another N", p, shared(TETRA, 3)},
        {"rows of two", cv::Mat(2, 2, CV_32F, cv::Scalar(0)), shared(TETRA, 2)},
        {"candidates of one channel", p, cv::Mat(4, 2, CV_32F, cv::Scalar(0))},
        {"integer points", cv::Mat(2, 3, CV_8U, cv::Scalar(0)), shared(TETRA, 2)},
    };
    for (const Case& c : cases) EXPECT_THROW(hull_projection(c.points, c.cands), ValueError) << c.name;
}

TEST(HullProjection, DeviceAnswersTheUnconvertedInputs) {
    // Doubles are used so that the device path receives inputs that are not yet in the working
    // type. The points range wider than the candidates, which allows both inside and outside
    // cases.
    cv::Mat p(64, 3, CV_64F), c(5, 64, CV_64FC3);
    cv::RNG rng(7);
    rng.fill(p, cv::RNG::UNIFORM, -0.3, 1.3);
    rng.fill(c, cv::RNG::UNIFORM, 0.0, 1.0);
    // This must run before the scope opens, since the same call goes to the device afterwards.
    const cv::Mat host = hull_projection(p, c);
    auto dev = std::make_shared<testing::FakeDevice>();
    edge_extend_gpu::ScopedDevice scope(dev);
    const int uploads = dev->uploads;
    const cv::Mat on_device = hull_projection(p, c);
    // One upload for the points and one for the candidates; a further transfer would show up in
    // this count.
    EXPECT_EQ(dev->uploads - uploads, 2);
    EXPECT_TRUE(same_bits(on_device, host));
    const auto dp = dev->asarray(p), dc = dev->asarray(c);
    // The overload on device arrays must give the same bits as the one that uploads for itself.
    EXPECT_TRUE(same_bits(dev->asnumpy(*hull_projection(*dp, *dc, *dev)), host));
}

// --- The fused projection against the whole-array reference ---

void expect_reference(const cv::Mat& p, const cv::Mat& c, const char* what) {
    // The face search and the containment test are also compared on their own, so a mismatch in
    // the projection can be traced to one of them.
    const cv::Mat ref = reference::hull_projection(p, c);
    EXPECT_TRUE(same_bits(detail::hull_projection_xp(p, c), ref)) << what;
    EXPECT_TRUE(same_bits(reference::hull_faces(p, c), detail::hull_faces_xp(p, c))) << what;
    EXPECT_TRUE(same_bits(reference::hull_inside(p, c), detail::hull_inside_xp(p, c))) << what;
}

TEST(HullReference, RandomSetsBitForBit) {
    cv::RNG rng(52);
    // The counts run from no candidates, through the sets too small to contain anything, to six
    // with their 15 tetrahedra.
    for (int k = 0; k <= 6; ++k) {
        const int n = 3000;
        cv::Mat p(n, 3, CV_32F), c(k, n, CV_32FC3);
        rng.fill(p, cv::RNG::UNIFORM, -0.2, 1.2);
        // With k = 0 the candidate matrix is empty and there is nothing to fill.
        if (k > 0) rng.fill(c, cv::RNG::UNIFORM, 0.0, 1.0);
        expect_reference(p, c, "random");
    }
}

TEST(HullReference, ProceduralSetsBitForBit) {
    // Smooth candidate fields with the points near them, degenerate sets on some rows
    // (equal candidates, a plane, a line, not-a-number) and points on candidates.
    const int n = 4000, k = 6;
    cv::Mat p(n, 3, CV_32F), c(k, n, CV_32FC3);
    cv::RNG rng(9);
    for (int i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / n;
        for (int j = 0; j < k; ++j)
            c.at<V>(j, i) = V(0.5f + 0.4f * std::sin(3.0f * t + j), 0.5f + 0.4f * std::cos(2.0f * t + 1.7f * j),
                              0.3f + 0.1f * j + 0.05f * t);
        // Remainders 1 to 4 damage the set in one way each, and the other three leave it smooth.
        // Row 3, for example, puts all its candidates on a line through the origin, at 0.5 to 1.0
        // times one colour.
        switch (i % 7) {
            case 1: c.at<V>(1, i) = c.at<V>(0, i); break;
            case 2:
                for (int j = 0; j < k; ++j) c.at<V>(j, i)[2] = 0.4f;
                break;
            case 3:
                for (int j = 0; j < k; ++j) c.at<V>(j, i) = V(0.1f, 0.2f, 0.3f) * (0.5f + 0.1f * j);
                break;
            case 4: c.at<V>(i % k, i)[1] = NaN; break;
            default: break;
        }
        // The starting candidate is the one that case 4 damages, so on those rows the point gets a
        // not-a-number channel too, unless the next line replaces it.
        V q = c.at<V>(i % k, i) + V(rng.gaussian(0.2), rng.gaussian(0.2), rng.gaussian(0.2));
        // Every eleventh point sits exactly on a candidate, and i / 11 steps through them: row 22
        // takes candidate 2.
        if (i % 11 == 0) q = c.at<V>((i / 11) % k, i);
        for (int ch = 0; ch < 3; ++ch) p.at<float>(i, ch) = q[ch];
    }
    expect_reference(p, c, "procedural");
}

}  // namespace hull_projection_test
}  // namespace tsy::bordergrow
