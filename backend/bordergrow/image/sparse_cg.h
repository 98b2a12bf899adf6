#pragma once
// A small sparse linear solver: a float32 matrix in compressed rows, a matrix-free
// preconditioner and the preconditioned conjugate-gradient iteration, with a stopping
// rule of our own choosing (Eigen's solver stops by a relative rule only, and gives no
// per-iteration hook for a cancel check).
#include <cstdint>
#include <functional>
#include <vector>

namespace tsy::sparse_cg {

// An n x n float32 matrix in compressed rows. Built from (row, column, value) triplets;
// repeated positions are summed, columns of a row are kept in increasing order.
class CsrMatrix {
public:
    CsrMatrix() = default;
    // ValueError when the three lists differ in length or a position lies outside n x n.
    static CsrMatrix from_triplets(int n, const std::vector<int>& rows, const std::vector<int>& cols,
                                   const std::vector<float>& values);

    int size() const { return n_; }
    std::size_t nonzeros() const { return values_.size(); }
    // y = A x, in float32 (x and y hold n values each and must not overlap).
    void multiply(const float* x, float* y) const;

    const std::vector<int>& indptr() const { return indptr_; }
    const std::vector<int>& indices() const { return indices_; }
    const std::vector<float>& values() const { return values_; }

private:
    int n_ = 0;
    std::vector<int> indptr_{0};
    std::vector<int> indices_;
    std::vector<float> values_;
};

// A linear operator known only by its product: out = M v, both n values.
using LinearOperator = std::function<void(const float* v, float* out)>;

// The operator whose product is `scale` multiplied element by element with v.
LinearOperator diagonal_operator(std::vector<float> scale);

struct CgOptions {
    double rtol = 1e-5;
    double atol = 0.0;
    int maxiter = 2000;
    // Called after every iteration with the current iterate; what it raises passes out.
    std::function<void(const std::vector<float>& x)> callback;
};

struct CgResult {
    std::vector<float> x;
    // 0 when the tolerance was met; the iteration limit (at least 1) when it was
    // reached first; -1 for
    // a breakdown (a search direction with zero curvature).
    int status = 0;
    int iterations = 0;
};

// Solves A x = b from x0 (empty: zeros) with the preconditioner M (empty: none). A zero
// right-hand side answers zeros with status 0 at once. Converged when the Euclidean norm
// of the residual b - A x is below max(rtol * ||b||, atol), tested before each iteration
// (never after the last one); the vectors are float32, norms and dot products are summed
// in double. ValueError for vectors of the wrong length.
CgResult cg(const CsrMatrix& a, const std::vector<float>& b, const std::vector<float>& x0, const LinearOperator& m,
            const CgOptions& options = {});

}  // namespace tsy::sparse_cg
