/*
 * Derives a container row's depth from its slashes, so "a/b/c" gives 3, and formats it for
 * messages.
 */
#include "backend/base/clip/container_record.h"

#include <algorithm>

#include <fmt/format.h>

namespace tsy::container_record {

int Container::depth() const {
    return 1 + static_cast<int>(std::count(rel.begin(), rel.end(), '/'));
}

std::string Container::repr() const { return fmt::format("<Container {} {}>", rel, cls); }

}  // namespace tsy::container_record
