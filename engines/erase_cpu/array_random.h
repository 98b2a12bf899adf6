#pragma once
// The engine's array random state: the process-wide generator that the engine's array
// code draws from where it needs noise outside the tensor library (the role a numeric
// array library's global state plays). A run seeds it with its seed modulo 2^32, so one
// seed gives one result in every fresh process.
#include <cstdint>
#include <optional>
#include <random>

namespace tsy::erase_cpu {

struct ArrayRandomState {
    std::mt19937 engine{5489u};
    std::optional<std::uint32_t> seeded_with{};  // the last seed, none until seeded
};

inline ArrayRandomState& array_random_state() {
    static ArrayRandomState state;
    return state;
}

inline void seed_array_random(std::uint32_t seed) {
    ArrayRandomState& s = array_random_state();
    s.engine.seed(seed);
    s.seeded_with = seed;
}

}  // namespace tsy::erase_cpu
