#include "backend/base/mattes/strands_mix.h"

#include "backend/base/gpu/cpu_budget.h"

namespace tsy::matte_review::strands_mix {

int frame_workers(std::size_t frames) {
    return cpu_budget::workers(cpu_budget::Kind::ALPHA_MAP, static_cast<std::int64_t>(frames));
}

}  // namespace tsy::matte_review::strands_mix
