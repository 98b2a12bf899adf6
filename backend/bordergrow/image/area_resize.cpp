#include "backend/bordergrow/image/area_resize.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <emmintrin.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

namespace tsy::area_resize {

namespace {

// One source sample's share of one answer sample, as the library's table holds it: offsets
// in floats along a row (or rows, down a column), the weight in float.
struct Share {
    int from;
    int to;
    float weight;
};

int ceil_int(double v) {
    const int i = static_cast<int>(v);
    return i + (i < v);
}

int floor_int(double v) {
    const int i = static_cast<int>(v);
    return i - (i > v);
}

// The shares along one direction of `from` samples shrunk to `to`, by the library's rule:
// the whole samples an answer sample covers, and the parts of the two at its ends when they
// reach more than a thousandth in. `step` is the width of a sample in floats.
std::vector<Share> shares(int from, int to, int step, double scale) {
    std::vector<Share> out;
    out.reserve(static_cast<std::size_t>(from) * 2);
    for (int d = 0; d < to; ++d) {
        const double f1 = d * scale;
        const double f2 = f1 + scale;
        const double cell = std::min(scale, from - f1);
        int s2 = floor_int(f2);
        s2 = std::min(s2, from - 1);
        const int s1 = std::min(ceil_int(f1), s2);
        if (s1 - f1 > 1e-3) out.push_back({(s1 - 1) * step, d * step, static_cast<float>((s1 - f1) / cell)});
        for (int s = s1; s < s2; ++s) out.push_back({s * step, d * step, static_cast<float>(1.0 / cell)});
        if (f2 - s2 > 1e-3)
            out.push_back({s2 * step, d * step, static_cast<float>(std::min(std::min(f2 - s2, 1.), cell) / cell)});
    }
    return out;
}

// What a size needs of the library's choice: the area rule with tables, not its whole-factor
// road nor an enlargement.
bool by_tables(const cv::Size& from, const cv::Size& to) {
    const double scale_x = 1. / (static_cast<double>(to.width) / from.width);
    const double scale_y = 1. / (static_cast<double>(to.height) / from.height);
    const int whole_x = cv::saturate_cast<int>(scale_x), whole_y = cv::saturate_cast<int>(scale_y);
    const bool whole = std::abs(scale_x - whole_x) < DBL_EPSILON && std::abs(scale_y - whole_y) < DBL_EPSILON;
    return scale_x >= 1 && scale_y >= 1 && !whole;
}

struct Level {
    std::size_t index;   // in the sizes asked for
    cv::Size size;
    std::vector<Share> across, down;
    std::vector<int> first_across;  // per answer column, its first share across; one more at the end
    std::vector<int> first_down;    // per answer row, its first share down; one more at the end
    cv::Mat rows;                   // every source row summed across: rows x (width * channels)
};

constexpr int LANES = 8;

// The sums across of one level for the rows laid side by side, `CN` channels: each answer
// sample's shares added in the library's order from zero, held in registers between them.
template <int CN>
void level_across(const Level& level, const float* src, float* acc) {
    for (int d = 0; d < level.size.width; ++d) {
        __m128 lo[CN], hi[CN];
        for (int c = 0; c < CN; ++c) lo[c] = hi[c] = _mm_setzero_ps();
        const int end = level.first_across[static_cast<std::size_t>(d) + 1];
        for (int k = level.first_across[static_cast<std::size_t>(d)]; k < end; ++k) {
            const Share& s = level.across[static_cast<std::size_t>(k)];
            const __m128 w = _mm_set1_ps(s.weight);
            const float* v = src + static_cast<std::size_t>(s.from) * LANES;
            for (int c = 0; c < CN; ++c) {
                lo[c] = _mm_add_ps(lo[c], _mm_mul_ps(_mm_loadu_ps(v + c * LANES), w));
                hi[c] = _mm_add_ps(hi[c], _mm_mul_ps(_mm_loadu_ps(v + c * LANES + 4), w));
            }
        }
        float* a = acc + static_cast<std::size_t>(d) * CN * LANES;
        for (int c = 0; c < CN; ++c) {
            _mm_storeu_ps(a + c * LANES, lo[c]);
            _mm_storeu_ps(a + c * LANES + 4, hi[c]);
        }
    }
}

// The sums across of source rows [y0, y0 + LANES) for every level: the rows side by side,
// each lane adding its row's samples. Rows past the picture's end repeat its last and are
// not kept.
void sum_across(const cv::Mat& full, int y0, std::vector<Level>& levels, std::vector<float>& side_by_side,
                std::vector<float>& sums) {
    const int n = full.cols * full.channels();
    side_by_side.resize(static_cast<std::size_t>(n) * LANES);
    const float* row[LANES];
    for (int l = 0; l < LANES; ++l) row[l] = full.ptr<float>(std::min(y0 + l, full.rows - 1));
    for (int i = 0; i < n; ++i)
        for (int l = 0; l < LANES; ++l) side_by_side[static_cast<std::size_t>(i) * LANES + l] = row[l][i];
    const int cn = full.channels();
    for (Level& level : levels) {
        const int m = level.size.width * cn;
        sums.resize(static_cast<std::size_t>(m) * LANES);
        float* acc = sums.data();
        switch (cn) {
            case 1: level_across<1>(level, side_by_side.data(), acc); break;
            case 2: level_across<2>(level, side_by_side.data(), acc); break;
            case 3: level_across<3>(level, side_by_side.data(), acc); break;
            default: level_across<4>(level, side_by_side.data(), acc); break;
        }
        for (int l = 0; l < LANES && y0 + l < full.rows; ++l) {
            float* out = level.rows.ptr<float>(y0 + l);
            for (int j = 0; j < m; ++j) out[j] = acc[static_cast<std::size_t>(j) * LANES + l];
        }
    }
}

// Answer row `dy` of a level: its source rows' sums across, weighted and added down in the
// library's order.
void sum_down(const Level& level, int dy, cv::Mat& out) {
    const int m = level.rows.cols;
    float* to = out.ptr<float>(dy);
    const int first = level.first_down[static_cast<std::size_t>(dy)];
    const int end = level.first_down[static_cast<std::size_t>(dy) + 1];
    for (int k = first; k < end; ++k) {
        const Share& s = level.down[static_cast<std::size_t>(k)];
        const float* from = level.rows.ptr<float>(s.from);
        const __m128 w = _mm_set1_ps(s.weight);
        int j = 0;
        if (k == first) {
            for (; j + 4 <= m; j += 4) _mm_storeu_ps(to + j, _mm_mul_ps(w, _mm_loadu_ps(from + j)));
            for (; j < m; ++j) to[j] = s.weight * from[j];
        } else {
            for (; j + 4 <= m; j += 4)
                _mm_storeu_ps(to + j, _mm_add_ps(_mm_loadu_ps(to + j), _mm_mul_ps(w, _mm_loadu_ps(from + j))));
            for (; j < m; ++j) to[j] = to[j] + s.weight * from[j];
        }
    }
}

}  // namespace

std::vector<cv::Mat> shrinks(const cv::Mat& full, const std::vector<cv::Size>& sizes) {
    std::vector<cv::Mat> out(sizes.size());
    std::vector<Level> levels;
    const bool tables_here = full.dims == 2 && full.depth() == CV_32F && full.channels() <= 4 && !full.empty();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const cv::Size& size = sizes[i];
        if (size == full.size()) {
            out[i] = full;
        } else if (!tables_here || !by_tables(full.size(), size)) {
            cv::resize(full, out[i], size, 0, 0, cv::INTER_AREA);
        } else {
            Level level{i, size, {}, {}, {}, {}, {}};
            const int cn = full.channels();
            level.across = shares(full.cols, size.width, cn, 1. / (static_cast<double>(size.width) / full.cols));
            level.down = shares(full.rows, size.height, 1, 1. / (static_cast<double>(size.height) / full.rows));
            for (int k = 0; k < static_cast<int>(level.down.size()); ++k)
                if (k == 0 || level.down[k].to != level.down[k - 1].to) level.first_down.push_back(k);
            level.first_down.push_back(static_cast<int>(level.down.size()));
            for (int d = 0, k = 0; d <= size.width; ++d) {
                while (k < static_cast<int>(level.across.size()) && level.across[k].to < d * cn) ++k;
                level.first_across.push_back(k);
            }
            level.rows.create(full.rows, size.width * cn, CV_32F);
            out[i].create(size, full.type());
            levels.push_back(std::move(level));
        }
    }
    if (levels.empty()) return out;

    const int blocks = (full.rows + LANES - 1) / LANES;
    cv::parallel_for_(cv::Range(0, blocks), [&](const cv::Range& range) {
        std::vector<float> side_by_side, sums;
        for (int b = range.start; b < range.end; ++b) sum_across(full, b * LANES, levels, side_by_side, sums);
    });
    // Every answer row of every level, in one list for the cores.
    std::vector<std::pair<int, int>> rows;
    for (int l = 0; l < static_cast<int>(levels.size()); ++l)
        for (int dy = 0; dy < levels[static_cast<std::size_t>(l)].size.height; ++dy) rows.emplace_back(l, dy);
    cv::parallel_for_(cv::Range(0, static_cast<int>(rows.size())), [&](const cv::Range& range) {
        for (int r = range.start; r < range.end; ++r) {
            const Level& level = levels[static_cast<std::size_t>(rows[static_cast<std::size_t>(r)].first)];
            cv::Mat& answer = out[level.index];
            cv::Mat flat = answer.reshape(1);
            sum_down(level, rows[static_cast<std::size_t>(r)].second, flat);
        }
    });
    return out;
}

}  // namespace tsy::area_resize
