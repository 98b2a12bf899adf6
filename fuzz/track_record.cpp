// The track record (".track_record.json" in a layer's mask folder): whatever it holds, the
// stale and settled frames are read from it and each pass's stamps, owed marks and
// forgotten frames are written over it, and never a crash; what the stamping writes reads
// back the same.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "backend/base/mattes/track_record.h"
#include "fuzz/fuzz_support.h"

namespace tr = tsy::track_record;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path layer = tsy::fuzz::fresh_scratch("track-record") / "alpha" / "Hard" / "layer_1";
    tsy::fuzz::write_input(layer / tr::RECORD_FILE, data, size);
    // Two objects, each with keyframes on frames 0 and 4 of a clip numbered from 1001.
    const tr::KeysFor keys = [](std::int64_t obj) {
        return tsy::Json::array({tsy::Json::array({0, "a" + std::to_string(obj)}), tsy::Json::array({4, "b"})});
    };
    const std::vector<std::int64_t> objects = {1, 2};
    const tr::FrameStateOptions state{.covered = {0, 1, 2, 5}, .lo = 0, .hi = 8, .start_frame = 1001, .keys_for = keys,
                                      .owed_here = {2}};
    try {
        (void)tr::layer_stale_frames(layer, objects, state);
        (void)tr::layer_settled_frames(layer, objects, state);
        tr::settle_owed(layer, {1, 3}, 1001);
        tr::forget_found_empty(layer, 2, 3, 1001);
        tr::record_walked(layer, {{1, {0, 1}}}, {.keys_for = keys, .start_frame = 1001, .empty = {{2, {3}}},
                                                .owed = {{1, {1}}}});
        (void)tr::layer_stale_frames(layer, objects, state);
    } catch (const std::exception&) {
        // A record that cannot be written is an error in words.
        return 0;
    }
    std::ifstream in(layer / tr::RECORD_FILE, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    tsy::fuzz::same_after_round_trip(tsy::json::loads(written));
    return 0;
}
