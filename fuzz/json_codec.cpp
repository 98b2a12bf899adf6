// The JSON codec: whatever it loads, it dumps, and the dump loads back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tsy::Json doc;
    try {
        doc = tsy::json::loads(text);
    } catch (const tsy::json::DecodeError&) {
        return 0;
    }
    const std::string once = tsy::json::dumps(doc);
    const std::string twice = tsy::json::dumps(tsy::json::loads(once));
    if (once != twice) std::abort();  // a round trip that differs
    return 0;
}
