/*
 * Builds a square float32 matrix from unordered triplets and solves A x = b with it by
 * preconditioned conjugate gradients. from_triplets sorts and merges the entries into row offsets,
 * column indices and values; multiply walks those arrays, and cg calls it for the starting
 * residual and then for each search direction. The preconditioner is a plain callable from one
 * vector to another, and diagonal_operator makes the elementwise kind.
 */
#include "backend/bordergrow/image/sparse_cg.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "backend/base/core/errors.h"

namespace tsy::sparse_cg {

CsrMatrix CsrMatrix::from_triplets(int n, const std::vector<int>& rows, const std::vector<int>& cols,
                                   const std::vector<float>& values) {
    if (n < 0) throw ValueError("sparse matrix: negative size");
    if (rows.size() != cols.size() || rows.size() != values.size())
        throw ValueError("sparse matrix: rows, columns and values differ in length");
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i] < 0 || rows[i] >= n || cols[i] < 0 || cols[i] >= n)
            throw ValueError("sparse matrix: entry (" + std::to_string(rows[i]) + ", " + std::to_string(cols[i]) +
                             ") outside " + std::to_string(n) + " x " + std::to_string(n));
    std::vector<std::size_t> order(rows.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Positions are sorted, not the triplets, so the input lists stay untouched. A stable sort
    // keeps duplicates in input order, which fixes the order of their float32 additions.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t p, std::size_t q) {
        return rows[p] != rows[q] ? rows[p] < rows[q] : cols[p] < cols[q];
    });
    CsrMatrix m;
    m.n_ = n;
    m.indptr_.assign(static_cast<std::size_t>(n) + 1, 0);
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::size_t i = order[k];
        // Equal positions are now neighbours, so a duplicate joins the last stored value and is
        // not counted for its row. With n = 2, the triplets (0,1,2), (1,0,4), (0,1,3) store values
        // 5, 4 and columns 1, 0.
        if (k > 0 && rows[order[k - 1]] == rows[i] && cols[order[k - 1]] == cols[i]) {
            m.values_.back() += values[i];
            continue;
        }
        m.indices_.push_back(cols[i]);
        m.values_.push_back(values[i]);
        ++m.indptr_[static_cast<std::size_t>(rows[i]) + 1];
    }
    // Each row's count sits one slot ahead, so a running sum turns counts into start offsets: 0,
    // 1, 1 becomes 0, 1, 2. A row without entries gets equal offsets and multiplies to 0.
    for (int r = 0; r < n; ++r) m.indptr_[r + 1] += m.indptr_[r];
    return m;
}

void CsrMatrix::multiply(const float* x, float* y) const {
    for (int r = 0; r < n_; ++r) {
        float sum = 0.0f;
        for (int k = indptr_[r]; k < indptr_[r + 1]; ++k) sum += values_[k] * x[indices_[k]];
        y[r] = sum;
    }
}

LinearOperator diagonal_operator(std::vector<float> scale) {
    // The closure owns the factors, so the operator may outlive the caller's vector.
    return [scale = std::move(scale)](const float* v, float* out) {
        for (std::size_t i = 0; i < scale.size(); ++i) out[i] = scale[i] * v[i];
    };
}

namespace {

double dot(const std::vector<float>& a, const std::vector<float>& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
    return s;
}

}  // namespace

CgResult cg(const CsrMatrix& a, const std::vector<float>& b, const std::vector<float>& x0, const LinearOperator& m,
            const CgOptions& options) {
    const std::size_t n = static_cast<std::size_t>(a.size());
    if (b.size() != n) throw ValueError("conjugate gradients: right-hand side of the wrong length");
    if (!x0.empty() && x0.size() != n) throw ValueError("conjugate gradients: initial guess of the wrong length");
    CgResult result;
    const double b_norm = std::sqrt(dot(b, b));
    if (b_norm == 0.0) {
        result.x.assign(n, 0.0f);
        return result;
    }
    const double tol = std::max(options.rtol * b_norm, options.atol);
    std::vector<float>& x = result.x;
    x = x0.empty() ? std::vector<float>(n, 0.0f) : x0;
    std::vector<float> r(n), z(n), p(n), q(n);
    a.multiply(x.data(), q.data());
    for (std::size_t i = 0; i < n; ++i) r[i] = b[i] - q[i];
    double rho_prev = 0.0;
    for (int it = 0; it < options.maxiter; ++it) {
        // The test is strict, so a tolerance of 0 is not met even by a zero residual.
        if (std::sqrt(dot(r, r)) < tol) {
            result.status = 0;
            return result;
        }
        if (m) m(r.data(), z.data());
        else z = r;
        const double rho = dot(r, z);
        if (it == 0) {
            p = z;
        } else {
            const float beta = static_cast<float>(rho / rho_prev);
            for (std::size_t i = 0; i < n; ++i) p[i] = z[i] + beta * p[i];
        }
        a.multiply(p.data(), q.data());
        const double curvature = dot(p, q);
        // The curvature divides rho below. Stopping here leaves x at the last completed step.
        if (curvature == 0.0) {
            result.status = -1;
            return result;
        }
        const float alpha = static_cast<float>(rho / curvature);
        for (std::size_t i = 0; i < n; ++i) {
            x[i] += alpha * p[i];
            // The residual follows by recurrence from q = A p, which spares a second matrix
            // product per step.
            r[i] -= alpha * q[i];
        }
        rho_prev = rho;
        result.iterations = it + 1;
        if (options.callback) options.callback(x);
    }
    // A limit of 0 skips the loop, and the floor of 1 keeps that from reading as converged.
    result.status = std::max(options.maxiter, 1);
    return result;
}

}  // namespace tsy::sparse_cg
