#pragma once
// A short, stable digest of a text, for the signatures that records keep to tell whether
// their inputs changed. Not a cryptographic hash.
#include <string>
#include <string_view>

namespace tsy::text_digest {

// 32 lowercase hex digits: two 64-bit FNV-1a hashes of `text` with different bases. The
// same text gives the same digest on every run and build.
std::string hex32(std::string_view text);

}  // namespace tsy::text_digest
