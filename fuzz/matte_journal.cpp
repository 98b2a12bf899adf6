// A matte transaction's journal: whatever ".tessaly/matte_transactions/<id>.json" holds,
// the recovery of the clip's stale transactions reads it and settles it, never a crash, and
// never touches anything outside the clip folder.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "backend/base/mattes/matte_transaction.h"
#include "fuzz/fuzz_support.h"

namespace fs = std::filesystem;
namespace mt = tsy::matte_transaction;

namespace {

void put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path scratch = tsy::fuzz::fresh_scratch("matte-journal");
    // Beside the clip, what no journal may reach.
    const fs::path outside = scratch / "outside" / "keep.png";
    put(outside, "kept");
    // A clip with a layer's masks, its review, and the snapshot a run took of both.
    const fs::path clip = scratch / "clip";
    const fs::path dir = clip / std::string(mt::JOURNAL_DIR);
    put(clip / "alpha/Hard/layer_1/obj_1.1001.png", "new");
    put(clip / "review/layer_1/.review_fix/frame.1001.png", "new");
    put(dir / "t1.snap/0/obj_1.1001.png", "old");
    put(dir / "t1.snap/1/.review_fix/frame.1001.png", "old");
    tsy::fuzz::write_input(dir / "t1.json", data, size);
    try {
        (void)mt::recover_stale_transactions(clip);
    } catch (const std::exception&) {
        // A backup that cannot be put back is an error in words; the journal stays.
    }
    std::error_code ec;
    if (!fs::is_regular_file(outside, ec) || !fs::is_directory(clip, ec)) std::abort();  // reached outside the clip
    return 0;
}
