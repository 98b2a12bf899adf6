// The one still reader: its measure and its decode of the same bytes, held to a memory
// bound of 256 MiB. A crash, a sanitizer report, or a decode that gives back more than
// the measure counted is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/jpeg_proxy.h"
#include "backend/base/clip/still_header.h"
#include "backend/base/clip/still_reader.h"
#include "backend/base/gpu/memory_budget.h"
#include "fuzz/fuzz_support.h"

namespace fs = std::filesystem;
namespace sh = tsy::still_header;

namespace {

const fs::path& scratch() {
    static const fs::path dir = [] {
        const fs::path& d = tsy::fuzz::kept_scratch("still");
        std::ofstream(d / "meminfo") << "MemTotal: 1048576 kB\nMemAvailable: 524288 kB\n";
        std::ofstream(d / "cgroup") << "";
        std::ofstream(d / "mountinfo") << "";
        tsy::memory_budget::detail::set_sources({d / "cgroup", d / "mountinfo", d / "meminfo"});
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Each input once under a name of each kind the reader tells apart by name (a DPX by
    // its name is held to its magic number).
    for (const char* name : {"frame.png", "frame.dpx"}) {
        const fs::path path = scratch() / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        std::optional<sh::Declared> d;
        try {
            d = sh::check(path);
        } catch (const std::exception&) {
            continue;  // refused before any decode
        }
        for (int plate = 0; plate < 2; ++plate) {
            cv::Mat m;
            try {
                m = plate ? tsy::still_reader::read_plate(path) : tsy::still_reader::read(path, cv::IMREAD_UNCHANGED);
            } catch (const std::exception&) {
                continue;
            }
            if (!d) std::abort();  // decoded what no one measured
            const std::int64_t held = static_cast<std::int64_t>(m.total() * m.elemSize());
            if (held > d->decode_bytes()) std::abort();  // a decode past the measured bound
        }
    }
    return 0;
}
