/*
 * Compares the stripped line as a whole with a fixed text, so partial matches do not count.
 */
#include "backend/holefill/cleanup_stages.h"

#include "backend/base/core/values.h"

namespace tsy::cleanup_stages {

bool is_denoising(std::string_view line) { return values::strip(line) == DENOISING_LINE; }

bool is_decoding(std::string_view line) { return values::strip(line) == DECODING_LINE; }

}  // namespace tsy::cleanup_stages
