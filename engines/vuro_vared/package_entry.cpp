/*
 * Exports, under an unmangled C name, the table through which the host loads the pipeline and runs
 * it.
 */
#include "engines/vuro_vared/package.h"

namespace {

// Needed because a function pointer drops default arguments: load takes two parameters,
// load_vuro_vared three.
std::shared_ptr<tsy::vuro_vared::Pipeline> load_from_env(const std::string& device,
                                                         const tsy::vuro_vared::StatusCb& status_cb) {
    return tsy::vuro_vared::load_vuro_vared(device, status_cb);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const tsy::vuro_vared::PackageEntry* tsy_vuro_vared_package() {
    // Static, so the returned pointer outlives the call; callers must not free it.
    static const tsy::vuro_vared::PackageEntry entry{true, &load_from_env, &tsy::vuro_vared::run_inference};
    return &entry;
}
