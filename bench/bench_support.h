#pragma once
// Timing for the benchmark programs. These machines are shared and noisy, so each road is
// run many times and its fastest run is taken: the fastest run is the one least disturbed
// by other work, and both sides of a ratio are measured the same way in the same run.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace tsy::bench {

inline double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The fastest of at least `min_runs` runs of `f`, running on until `min_total` seconds
// have passed.
template <class F>
double fastest(F&& f, int min_runs = 5, double min_total = 1.0) {
    double best = 1e300;
    const double start = seconds_now();
    for (int run = 0; run < min_runs || seconds_now() - start < min_total; ++run) {
        const double t0 = seconds_now();
        f();
        best = std::min(best, seconds_now() - t0);
    }
    return best;
}

struct Pair {
    double road = 1e300;
    double reference = 1e300;
};

// The fastest runs of a road and of its reference, run by turns so that both meet the
// same load on the machine. Each callable returns the seconds its run took (a reference in
// another process times itself).
template <class Road, class Reference>
Pair fastest_by_turns(Road&& road, Reference&& reference, int min_runs = 10, double min_total = 2.0) {
    Pair best;
    const double start = seconds_now();
    for (int run = 0; run < min_runs || seconds_now() - start < min_total; ++run) {
        best.road = std::min(best.road, road());
        best.reference = std::min(best.reference, reference());
    }
    return best;
}

// The seconds one call of `f` takes.
template <class F>
double timed(F&& f) {
    const double t0 = seconds_now();
    f();
    return seconds_now() - t0;
}

// "name: 12.345 ms" (or us) for one measured time in seconds.
inline void print_time(const char* name, double seconds) {
    if (seconds < 1e-3) std::printf("%s: %.2f us\n", name, seconds * 1e6);
    else std::printf("%s: %.3f ms\n", name, seconds * 1e3);
}

inline void print_ratio(double ratio, double target) {
    std::printf("ratio %.2f (target %.1f)\n", ratio, target);
    std::fflush(stdout);
}

// How a cost grows with a size: the slope of log(cost) against log(size), least squares
// over the sizes measured (1 is linear).
inline double growth_exponent(const std::vector<double>& sizes, const std::vector<double>& costs) {
    double mx = 0, my = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        mx += std::log(sizes[i]);
        my += std::log(costs[i]);
    }
    mx /= static_cast<double>(sizes.size());
    my /= static_cast<double>(sizes.size());
    double sxy = 0, sxx = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        sxy += (std::log(sizes[i]) - mx) * (std::log(costs[i]) - my);
        sxx += (std::log(sizes[i]) - mx) * (std::log(sizes[i]) - mx);
    }
    return sxy / sxx;
}

}  // namespace tsy::bench
