#include "cli/erasehost/seeding.h"

#include <cstdlib>
#include <exception>
#include <string>

#include "backend/base/core/payload_bool.h"
#include "backend/base/core/values.h"
#include "cli/erasehost/server.h"
#include "engines/erase_cpu/array_random.h"

namespace tsy::erasehost {

void _seed_the_run(const std::shared_ptr<at::Generator>& generator, const Json& seed_value) {
    const std::int64_t seed = values::to_int(seed_value);
    // The pipeline's own generator only drives the starting noise; the plate noise and the
    // VAE's sampling come from the global one, so it is seeded too.
    torch::manual_seed(static_cast<std::uint64_t>(seed));
    if (torch::cuda::is_available()) torch::cuda::manual_seed_all(static_cast<std::uint64_t>(seed));
    // Python-style modulo: never negative.
    const std::int64_t m = 4294967296LL;
    erase_cpu::seed_array_random(static_cast<std::uint32_t>(((seed % m) + m) % m));
    try {
        if (!generator || !generator->defined()) throw std::runtime_error("no generator to seed (no pipeline loaded)");
        std::lock_guard<std::mutex> lock(generator->mutex());
        generator->set_current_seed(static_cast<std::uint64_t>(seed));
    } catch (const std::exception& e) {
        debug(std::string("generator seed reset failed: ") + e.what());
    }
}

bool _repeatable_noise_wanted() {
    const char* raw = std::getenv(REPEATABLE_NOISE_ENV);
    return payload_bool::says_on(raw ? raw : "");
}

namespace detail {
bool deterministic_algorithms() { return at::globalContext().deterministicAlgorithms(); }
void set_deterministic_algorithms(bool on) { at::globalContext().setDeterministicAlgorithms(on, false); }
}  // namespace detail

}  // namespace tsy::erasehost
