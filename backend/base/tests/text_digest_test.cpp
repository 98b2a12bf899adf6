#include "backend/base/core/text_digest.h"

#include <utility>

#include <gtest/gtest.h>

namespace text_digest_test {

// Signatures are stored in records and compared on later runs, so the digest of a text
// must never drift.
TEST(TextDigest, KnownTextsGiveTheirStoredDigests) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "cbf29ce4842223259e3779b97f4a7c15"},
        {"a", "af63dc4c8601ec8c22c04a334b91791c"},
        {"[1, 2]", "c98138ef690510181f63c7c05fcb9e48"},
    };
    for (const auto& [text, digest] : cases) EXPECT_EQ(tsy::text_digest::hex32(text), digest) << text;
}

}  // namespace text_digest_test
