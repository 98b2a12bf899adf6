// The cost of a mask write by path while a track holds one pinned folder per layer, as
// the project grows from 100 to 500 and 2,000 layers: each layer's folder is pinned
// (clip_guard::pin_folders, as the track takes them), then every layer gets six frames
// written by path (atomic_io::write_bytes, as the mask writers write), beside the same
// writes into the same folders with no pin held, in the same run.
//
// Per size: microseconds per write pinned and unpinned; then the exponent of the pinned
// writes' time against the number of layers (least squares over the three sizes, target
// 1.15: the cost of a layer stays flat), which fails the benchmark above its target. The
// last line is the ratio of a pinned write to an unpinned one at 2,000 layers (target 1.5).
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "backend/base/clip/clip_guard.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/held_folder.h"
#include "bench/bench_support.h"

namespace {

namespace fs = std::filesystem;
namespace tb = tsy::bench;

constexpr int FRAMES = 6;
constexpr double MAX_EXPONENT = 1.15;

// Six frames of every layer written by path: the mask writes of a track of that many layers.
void write_masks(const std::vector<fs::path>& folders, int pass) {
    const std::string bytes(64, 'm');
    for (int f = 0; f < FRAMES; ++f)
        for (const fs::path& folder : folders)
            tsy::atomic_io::write_bytes(
                folder / (folder.filename().string() + "." + std::to_string(1001 + f + pass * FRAMES) + ".png"), bytes,
                /*durable=*/false);
}

}  // namespace

int main() {
    char pattern[] = "/tmp/tsy-bench-pins-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path base(pattern);
    std::vector<double> sizes, pinned_times;
    double last_ratio = 0;
    for (int layers : {100, 500, 2000}) {
        const fs::path root = base / ("clip_" + std::to_string(layers));
        std::vector<fs::path> folders;
        for (int i = 1; i <= layers; ++i) {
            folders.push_back(root / "alpha/Hard" / ("layer_" + std::to_string(i)));
            fs::create_directories(folders.back());
        }
        int pass = 0;
        const double free_writes = tb::fastest([&] { write_masks(folders, pass++); }, 3, 0.5);
        double held_writes = 0;
        {
            const std::vector<tsy::held_folder::Pin> pins =
                tsy::clip_guard::pin_folders(root, folders, "segmentation track", true);
            held_writes = tb::fastest([&] { write_masks(folders, pass++); }, 3, 0.5);
        }
        const double writes = static_cast<double>(layers) * FRAMES;
        std::printf("%5d layers: pinned %.2f us per write, unpinned %.2f us per write, %.3f ms a layer pinned\n",
                    layers, held_writes / writes * 1e6, free_writes / writes * 1e6,
                    held_writes / layers * 1e3);
        std::fflush(stdout);
        sizes.push_back(layers);
        pinned_times.push_back(held_writes);
        last_ratio = held_writes / free_writes;
        fs::remove_all(root);
    }
    fs::remove_all(base);
    const double e = tb::growth_exponent(sizes, pinned_times);
    std::printf("pinned writes growth exponent %.2f (target %.2f)\n", e, MAX_EXPONENT);
    tb::print_ratio(last_ratio, 1.5);
    return e <= MAX_EXPONENT ? 0 : 1;
}
