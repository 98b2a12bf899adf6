// A Vuro Vared package for the application's matting tests: the CPU engine's pipeline, with
// accelerator plans and a card whose free memory holds a layer only at a lowered input, so
// that the host's memory preflight finds too little memory and the run has to ask whether
// the layer may be lowered. The matting host loads it through TESSALY_VURO_VARED_PACKAGE.
#include <map>
#include <memory>
#include <string>

#include "backend/base/gpu/device_probe.h"
#include "engines/vuro_vared/package.h"

namespace app_matting_package {

namespace vv = tsy::vuro_vared;
namespace dp = tsy::device_probe;

// What one input pixel of one model frame needs on the card.
constexpr std::int64_t BYTES_PER_PIXEL_FRAME = 100;
// The card's free memory: an input of about 300x300 fits, the 768x768 of a small crop
// does not.
constexpr std::uint64_t FREE_BYTES = 64ull * 1024 * 1024;

class Plans final : public vv::Accelerator {
public:
    void release_buffer() override {}
    std::map<std::string, std::int64_t> needs(int width, int height, std::int64_t frames) override {
        return {{"peak", std::int64_t{width} * height * frames * BYTES_PER_PIXEL_FRAME}};
    }
};

// The host measures the card through the process's probe, which lives in the base library
// this package shares with the host; the card is in place from the moment the host opens
// the package, before the engine's load measures its room.
[[maybe_unused]] const bool card_in_place = [] {
    auto card = std::make_shared<dp::FakeProbe>();
    card->total_bytes = 1024ull * 1024 * 1024;
    card->free_bytes = FREE_BYTES;
    dp::set_probe(card);
    return true;
}();

std::shared_ptr<vv::Pipeline> load(const std::string& device, const vv::StatusCb& status_cb) {
    std::shared_ptr<vv::Pipeline> pipeline = vv::load_vuro_vared(device, status_cb);
    pipeline->accelerator = std::make_shared<Plans>();
    return pipeline;
}

}  // namespace app_matting_package

extern "C" __attribute__((visibility("default"))) const tsy::vuro_vared::PackageEntry* tsy_vuro_vared_package() {
    static const tsy::vuro_vared::PackageEntry entry{true, &app_matting_package::load,
                                                     &tsy::vuro_vared::run_inference};
    return &entry;
}
