#pragma once
// Which stage lines of the object-removal engine open a pass's denoising steps and its
// decode: the lines the server sends and the engine client hands on as they came.
#include <string_view>

namespace tsy::cleanup_stages {

// The server's line that opens the steps: the plate is being encoded into the latent the
// denoising works on.
inline constexpr std::string_view DENOISING_LINE = "Encoding latent (VAE)";
// The server's line that opens the decode and the writing of the frames.
inline constexpr std::string_view DECODING_LINE = "Saving output";

// True for the line that opens the denoising steps (white space at the ends ignored).
bool is_denoising(std::string_view line);
// True for the line that opens the decode.
bool is_decoding(std::string_view line);

}  // namespace tsy::cleanup_stages
