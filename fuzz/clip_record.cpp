// A clip record with its plate record: whatever a received project's file holds under
// "clip", the project scan makes its clip record from it (the range, the start frame, the
// source and its folders) and a delivery in the plate's values reads the plate record, and
// never a crash.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>

#include "backend/project/plate_record.h"
#include "backend/shotdirs/tree.h"
#include "backend/shotmemo/scan.h"
#include "fuzz/fuzz_support.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path clip = tsy::fuzz::fresh_scratch("clip-record") / "shot010";
    // A master of two frames, a plate folder copied in, and a matte of one layer (the
    // record's range is held against it).
    const fs::path frames = clip / tsy::shotdirs::frames_subdir();
    for (const fs::path& file : {frames / "shot010.1001.png", frames / "shot010.1002.png",
                                 clip / tsy::shotdirs::original_subdir() / "shot010.1001.exr",
                                 clip / tsy::shotdirs::alpha_subdir("mematte") / "layer_1" / "shot010.1001.png"}) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << "x";
    }
    tsy::fuzz::write_input(clip / "Received.tsy", data, size);
    try {
        for (tsy::shotmemo::ClipEntry& entry : tsy::shotmemo::scan_project_clips(clip.string())) {
            (void)entry.frames_dir();
            (void)entry.model_asset();
            (void)entry.export_plate_dir();
        }
    } catch (const std::exception&) {
        // A clip the scan refuses is refused in words.
    }
    try {
        tsy::project::PlateDelivery delivery{.clip_root = clip,
                                             .masters = {frames / "shot010.1001.png", frames / "shot010.1002.png"},
                                             .job = "the removal",
                                             .log_prefix = "VOID"};
        (void)tsy::project::plate_behind_master(delivery);
    } catch (const std::exception&) {
        // A damaged record or a changed still is refused in words.
    }
    return 0;
}
