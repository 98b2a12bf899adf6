/*
 * Checks that the text of a library error is cut down to its message. The cut falls at the
 * "Exception raised from" header or, without one, at the first "frame #" line; what remains is
 * trimmed at its end and limited to three lines.
 */
#include <gtest/gtest.h>

#include "backend/base/core/library_errors.h"

namespace library_errors_test {

using tsy::library_errors::without_backtrace;

TEST(LibraryErrors, TheMessageIsKeptAndTheBacktraceDropped) {
    // The header follows the message on its own line, so only the first line may survive.
    std::string trace = "PytorchStreamReader failed reading zip archive: failed finding central directory\n"
                        "Exception raised from valid at ../caffe2/serialize/inline_container.cc:236 (most recent "
                        "call first):\n";
    for (int i = 0; i < 22; ++i) trace += "frame #" + std::to_string(i) + ": c10::Error::Error(...) + 0x9c\n";
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    // Text that begins with the header leaves an empty string, so a caller can get no message from
    // a non-empty error.
    const Case cases[] = {
        {"the tensor library's trace", trace,
         "PytorchStreamReader failed reading zip archive: failed finding central directory"},
        {"frames without a header", "bad pickle\nframe #0: f()\nframe #1: g()", "bad pickle"},
        {"no trace", "unpickling failed: truncated", "unpickling failed: truncated"},
        {"several lines, trailing blanks", "first\nsecond  \n\n", "first\nsecond"},
        {"more lines than kept", "1\n2\n3\n4\n5", "1\n2\n3"},
        {"only a trace", "Exception raised from x at y:1\nframe #0: z", ""},
        {"empty", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(without_backtrace(c.text), c.expected) << c.what;
}

}  // namespace library_errors_test
