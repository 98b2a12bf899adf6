// The session record's round trip against the codec's: Promptbench::from_dict, to_dict
// and dumps of a generated session file (500 layers, six keyframes each), beside loads and
// dumps of the same bytes. Target: the session road at most twice the codec's.
//
// Then the session grown as a long show grows it, over three sizes each: one layer with
// 10,000, 30,000 and 100,000 keyframes, and 10,000, 30,000 and 100,000 layers of one
// keyframe. Per size the session's load and save (from_dict, to_dict, dumps) beside the
// codec's loads and dumps of the same bytes; per series the exponent of each road's time
// fitted over the sizes (log time against log size, least squares). At these sizes the
// machine's caches make even the codec's own time grow a little faster than its bytes, so
// the session road's exponent is judged less what the codec's exceeds 1 by: above 1.15 (a
// cost that grows faster than the session) fails the benchmark. The ratio to the codec at
// each size is printed beside it (target 2). TSY_SESSION_GROWTH=0 skips the growth.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/base/core/json.h"
#include "backend/promptbench/session.h"
#include "bench/bench_support.h"
#include "bench/session_gen.h"

using namespace tsy;

namespace {

constexpr double MAX_EXPONENT = 1.15;

// One series: the session at each size, its road's fastest run beside the codec's. False
// when the exponent misses its target, or the bytes do not come back.
bool growth(const char* what, const std::vector<int>& sizes, bool by_layers) {
    std::vector<double> xs, road, codec;
    bool ok = true;
    for (int n : sizes) {
        const std::string text = by_layers ? bench::generated_session_text(n, 1, true) : bench::generated_session_text(1, n, true);
        const Json document = json::loads(text);
        std::string out;
        const auto best = bench::fastest_by_turns(
            [&] {
                return bench::timed([&] {
                    const Json again = json::loads(text);
                    out = json::dumps(promptbench::Promptbench::from_dict(again).to_dict());
                });
            },
            [&] { return bench::timed([&] { (void)json::dumps(json::loads(text)); }); }, 3, 1.0);
        if (out != text) {
            std::fprintf(stderr, "bench_session: %d %s did not give the file's bytes back\n", n, what);
            ok = false;
        }
        const double ratio = best.road / best.reference;
        std::printf("  %7d %s: %.1f MB, session %.3f s, codec %.3f s, ratio %.2f, %.2f us per %s\n", n, what,
                    static_cast<double>(text.size()) / 1e6, best.road, best.reference, ratio, best.road / n * 1e6,
                    by_layers ? "layer" : "keyframe");
        std::fflush(stdout);
        xs.push_back(n);
        road.push_back(best.road);
        codec.push_back(best.reference);
    }
    const double own = tsy::bench::growth_exponent(xs, road), of_codec = tsy::bench::growth_exponent(xs, codec);
    const double judged = own - std::max(0.0, of_codec - 1.0);
    std::printf("%s growth exponent %.2f (the codec's %.2f; judged %.2f, target %.2f)\n", what, own, of_codec, judged,
                MAX_EXPONENT);
    std::fflush(stdout);
    return ok && judged <= MAX_EXPONENT;
}

}  // namespace

int main() {
    const std::string text = bench::generated_session_text();
    std::printf("session file: %zu bytes\n", text.size());
    const Json document = json::loads(text);

    std::string out;
    const auto best = bench::fastest_by_turns(
        [&] {
            return bench::timed(
                [&] { out = json::dumps(promptbench::Promptbench::from_dict(document).to_dict()); });
        },
        [&] { return bench::timed([&] { (void)json::dumps(json::loads(text)); }); });
    if (out != text) {
        std::fprintf(stderr, "bench_session: the session did not give the file's bytes back\n");
        return 1;
    }
    // The parts of the session road, for whoever looks for the time.
    Json dict;
    const double read = bench::fastest([&] { (void)promptbench::Promptbench::from_dict(document); }, 3, 0.5);
    const auto loaded = promptbench::Promptbench::from_dict(document);
    const double write = bench::fastest([&] { dict = loaded.to_dict(); }, 3, 0.5);
    const double dump = bench::fastest([&] { out = json::dumps(dict); }, 3, 0.5);

    bench::print_time("  from_dict", read);
    bench::print_time("  to_dict", write);
    bench::print_time("  dumps", dump);
    bool grew_linearly = true;
    if (const char* skip = std::getenv("TSY_SESSION_GROWTH"); !skip || std::string(skip) != "0") {
        std::printf("growth (load and save of the session file):\n");
        grew_linearly = growth("keyframes", {10000, 30000, 100000}, false);
        grew_linearly = growth("layers", {10000, 30000, 100000}, true) && grew_linearly;
    }
    bench::print_time("session from_dict+to_dict+dumps", best.road);
    bench::print_time("codec loads+dumps", best.reference);
    bench::print_ratio(best.road / best.reference, 2.0);
    return grew_linearly ? 0 : 1;
}
