/*
 * Makes two process-wide settings under one once_flag, so a concurrent caller returns only after
 * both are made.
 */
#include "backend/base/core/startup.h"

#include <cstdlib>
#include <mutex>

#include "backend/base/core/subprocess.h"

namespace tsy::startup {

void init_process() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::setenv("OPENCV_IO_ENABLE_OPENEXR", "1", /*overwrite=*/1);
        subprocess::ignore_sigpipe();
    });
}

}  // namespace tsy::startup
