// The session record's round trip against the codec's: Promptbench::from_dict, to_dict
// and dumps of a generated session file (500 layers, six keyframes each), beside loads and
// dumps of the same bytes. Target: the session road at most twice the codec's.
#include <cstdio>
#include <string>

#include "backend/base/core/json.h"
#include "backend/promptbench/session.h"
#include "bench/bench_support.h"
#include "bench/session_gen.h"

using namespace tsy;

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
    bench::print_time("session from_dict+to_dict+dumps", best.road);
    bench::print_time("codec loads+dumps", best.reference);
    bench::print_ratio(best.road / best.reference, 2.0);
    return 0;
}
