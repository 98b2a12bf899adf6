/*
 * Fills an embedding table from a fixed integer sequence and hashes words to row numbers, so both
 * come out the same on every run with no stored table.
 */
#include "engines/erase_cpu/text_encoder_config.h"

#include "backend/base/core/errors.h"

namespace tsy::erase_cpu {

std::vector<float> hashed_embedding_table() {
    std::vector<float> values(static_cast<std::size_t>(TEXT_VOCAB_SIZE * TEXT_D_MODEL));
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (float& v : values) {
        // splitmix64: a fixed sequence, no library generator whose output could change.
        state += 0x9e3779b97f4a7c15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        // The top 53 bits fit a double exactly: 0 maps to -1 and 2^52 maps to 0, before the
        // narrowing to float.
        v = static_cast<float>(static_cast<double>(z >> 11) / 9007199254740992.0 * 2.0 - 1.0);
    }
    return values;
}

std::int64_t token_row(std::string_view word, std::int64_t vocab_size) {
    if (vocab_size < 1) throw ValueError("a text encoder's vocabulary needs at least one row");
    std::uint64_t h = 0xcbf29ce484222325ull;
    // Unsigned, so that a byte above 127 is not sign-extended into the hash.
    for (unsigned char c : word) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return static_cast<std::int64_t>(h % static_cast<std::uint64_t>(vocab_size));
}

}  // namespace tsy::erase_cpu
