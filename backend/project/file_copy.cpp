/*
 * Hands each copy to the shared atomic file copy, asking it to keep the times.
 */
#include "backend/project/file_copy.h"

#include "backend/base/core/atomic_io.h"

namespace fs = std::filesystem;

namespace tsy::project::detail {

void copy_with_times(const fs::path& src, const fs::path& dst) { atomic_io::copy_file(src, dst, /*keep_times=*/true); }

}  // namespace tsy::project::detail
