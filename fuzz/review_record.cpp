// A review's record (the sidecar "review.json" of a layer's review folder): whatever it
// holds, its report, the strands mix it records and that mix's folders are read from it,
// and never a crash.
#include <cstdint>
#include <exception>
#include <filesystem>

#include "backend/base/mattes/matte_review_paths.h"
#include "backend/base/mattes/strands_mix.h"
#include "fuzz/fuzz_support.h"

namespace paths = tsy::matte_review::paths;
namespace mix = tsy::matte_review::strands_mix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path clip = tsy::fuzz::fresh_scratch("review-record");
    const std::filesystem::path review = clip / "review" / "layer_1";
    tsy::fuzz::write_input(review / paths::SIDECAR_NAME, data, size);
    if (const auto report = paths::load_report(review)) {
        if (!report->is_object()) std::abort();
        tsy::fuzz::same_after_round_trip(*report);
    }
    try {
        if (const auto folders = mix::layer_mix(clip, 1)) (void)mix::mix_folders(*folders);
    } catch (const std::exception&) {
        // A mix that is none is refused in words.
    }
    return 0;
}
