// The sparse conjugate-gradient solver and its stopping rule.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/image/sparse_cg.h"

namespace tsy::sparse_cg {
namespace sparse_cg_test {

// The n x n matrix of the 1-D Laplacian with fixed ends: 2 on the diagonal, -1 beside it.
CsrMatrix laplacian(int n) {
    // The matrix is symmetric and positive definite, as conjugate gradients require. The end rows
    // have one neighbour instead of two, so n = 4 gives 10 entries.
    std::vector<int> rows, cols;
    std::vector<float> values;
    for (int i = 0; i < n; ++i) {
        rows.push_back(i), cols.push_back(i), values.push_back(2.0f);
        // The commas join the three pushes into one statement, so the condition governs all of
        // them and the triplet lists stay equally long.
        if (i > 0) rows.push_back(i), cols.push_back(i - 1), values.push_back(-1.0f);
        if (i + 1 < n) rows.push_back(i), cols.push_back(i + 1), values.push_back(-1.0f);
    }
    return CsrMatrix::from_triplets(n, rows, cols, values);
}

// The tridiagonal system solved directly (Thomas), in double.
std::vector<double> direct_laplacian_solve(const std::vector<float>& b) {
    // The forward pass removes the entries below the diagonal, leaving c as the scaled entries
    // above it and d as the scaled right-hand side; the backward pass then reads off x. b must not
    // be empty, as the first and last elements are used unconditionally.
    const std::size_t n = b.size();
    std::vector<double> c(n), d(n), x(n);
    c[0] = -1.0 / 2.0;
    d[0] = b[0] / 2.0;
    for (std::size_t i = 1; i < n; ++i) {
        // The pivot stays above 1, so the divisions are sound: c runs -1/2, -2/3, -3/4 and m runs
        // 3/2, 4/3, always nearing 1 from above.
        const double m = 2.0 + c[i - 1];
        c[i] = -1.0 / m;
        d[i] = (b[i] + d[i - 1]) / m;
    }
    x[n - 1] = d[n - 1];
    // The test comes before the decrement, so the unsigned index goes from n - 2 down to 0 without
    // wrapping, and n = 1 skips the loop.
    for (std::size_t i = n - 1; i-- > 0;) x[i] = d[i] - c[i] * x[i + 1];
    return x;
}

TEST(CsrMatrix, SumsRepeatedEntriesAndChecksPositions) {
    // Position (1, 0) is given twice, as 1 and 3, and becomes one entry of 4. The rows are
    // therefore {4, 2} and {4, 0}, with three stored entries, although the triplets arrive out of
    // row order.
    const CsrMatrix m = CsrMatrix::from_triplets(2, {1, 0, 1, 0}, {0, 1, 0, 0}, {1.0f, 2.0f, 3.0f, 4.0f});
    EXPECT_EQ(m.nonzeros(), 3u);
    const float x[2] = {1.0f, 10.0f};
    float y[2];
    m.multiply(x, y);
    EXPECT_FLOAT_EQ(y[0], 4.0f + 20.0f);
    EXPECT_FLOAT_EQ(y[1], 4.0f);
    // Row 2 lies outside a matrix of order 2; the next line passes lists of unequal length.
    EXPECT_THROW(CsrMatrix::from_triplets(2, {2}, {0}, {1.0f}), ValueError);
    EXPECT_THROW(CsrMatrix::from_triplets(2, {0, 1}, {0}, {1.0f}), ValueError);
}

// The non-zero start must be dropped and exact zeros returned, without running an iteration or the
// callback.
TEST(ConjugateGradients, ZeroRightHandSideAnswersZeros) {
    int calls = 0;
    const CgResult r = cg(laplacian(4), std::vector<float>(4, 0.0f), {1.0f, 2.0f, 3.0f, 4.0f}, {},
                          {.rtol = 1e-6, .atol = 1e-7, .maxiter = 10, .callback = [&](const auto&) { ++calls; }});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.x, std::vector<float>(4, 0.0f));
    EXPECT_EQ(calls, 0);
}

TEST(ConjugateGradients, LaplacianMatchesADirectSolve) {
    const int n = 60;
    std::vector<float> b(n);
    for (int i = 0; i < n; ++i) b[i] = std::sin(0.3f * static_cast<float>(i)) + 0.5f;
    // 0.5 is the reciprocal of the diagonal value 2, which makes this the diagonal preconditioner
    // for the matrix.
    std::vector<float> inverse(n, 0.5f);
    int calls = 0;
    const CgResult r = cg(laplacian(n), b, {}, diagonal_operator(inverse),
                          {.rtol = 1e-6, .atol = 1e-7, .maxiter = 2000, .callback = [&](const auto&) { ++calls; }});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(calls, r.iterations);  // one callback per iteration
    EXPECT_GT(r.iterations, 0);
    const std::vector<double> expected = direct_laplacian_solve(b);
    double worst = 0.0;
    // The tolerances passed to cg limit the residual, not the error in x, so the comparison with
    // the direct solution allows a looser 1e-3 per element.
    for (int i = 0; i < n; ++i) worst = std::max(worst, std::abs(r.x[i] - expected[i]) / std::abs(expected[i]));
    EXPECT_LT(worst, 1e-3);
}

TEST(ConjugateGradients, ConvergenceNeedsTheResidualStrictlyBelowTheTolerance) {
    // A = [1], b = [2], x0 = [1.5]: the first residual is exactly 0.5.
    const CsrMatrix one = CsrMatrix::from_triplets(1, {0}, {0}, {1.0f});
    struct Case {
        double rtol, atol;
        int iterations;
    };
    // rtol is scaled by the norm of b, which is 2. Thus 0.25 gives a tolerance of exactly 0.5,
    // equal to the residual, and a step is still taken; 0.2500001 gives 0.5000002 and the start is
    // accepted with no iteration.
    for (const Case& c : {Case{0.0, 0.5, 1}, Case{0.0, 0.500001, 0}, Case{0.25, 0.0, 1}, Case{0.2500001, 0.1, 0}}) {
        const CgResult r = cg(one, {2.0f}, {1.5f}, {}, {.rtol = c.rtol, .atol = c.atol, .maxiter = 5, .callback = {}});
        EXPECT_EQ(r.status, 0) << c.rtol << " " << c.atol;
        EXPECT_EQ(r.iterations, c.iterations) << c.rtol << " " << c.atol;
    }
}

TEST(ConjugateGradients, IterationCapGivesANonZeroStatus) {
    int calls = 0;
    const CgResult r = cg(laplacian(40), std::vector<float>(40, 1.0f), {}, {},
                          {.rtol = 1e-6, .atol = 1e-7, .maxiter = 3, .callback = [&](const auto&) { ++calls; }});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.iterations, 3);
    EXPECT_EQ(calls, 3);
    // The residual is not tested after the last iteration: a system that one step solves
    // still reports the cap when the cap is one.
    const CsrMatrix one = CsrMatrix::from_triplets(1, {0}, {0}, {1.0f});
    EXPECT_NE(cg(one, {2.0f}, {}, {}, {.rtol = 1e-6, .atol = 1e-7, .maxiter = 1, .callback = {}}).status, 0);
}

TEST(ConjugateGradients, WhatTheCallbackRaisesPassesOut) {
    int calls = 0;
    // The counter is captured by reference, so it can still be read after the throw. A final count
    // of 2 shows that the solver neither swallowed the exception nor called back again.
    const auto raising = [&](const std::vector<float>&) {
        if (++calls == 2) throw std::runtime_error("cancelled");
    };
    EXPECT_THROW(cg(laplacian(40), std::vector<float>(40, 1.0f), {}, {},
                    {.rtol = 1e-6, .atol = 1e-7, .maxiter = 100, .callback = raising}),
                 std::runtime_error);
    EXPECT_EQ(calls, 2);
    // A right-hand side of 2 values for a matrix of order 3 is refused with ValueError.
    EXPECT_THROW(cg(laplacian(3), std::vector<float>(2, 1.0f), {}, {}), ValueError);
}

}  // namespace sparse_cg_test
}  // namespace tsy::sparse_cg
