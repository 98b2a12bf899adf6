#pragma once
// The small text encoder's sizes and its embedding table, shared by the setup step that
// writes the table and the encoder that reads it.
#include <cstdint>
#include <string_view>
#include <vector>

namespace tsy::erase_cpu {

inline constexpr std::int64_t TEXT_VOCAB_SIZE = 512;
inline constexpr std::int64_t TEXT_D_MODEL = 16;

// vocab x d_model values in [-1, 1), the same on every machine.
std::vector<float> hashed_embedding_table();

// The row of a token (lower-cased word): FNV-1a of its bytes, modulo the vocabulary.
std::int64_t token_row(std::string_view word, std::int64_t vocab_size);

}  // namespace tsy::erase_cpu
