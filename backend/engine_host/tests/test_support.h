#pragma once
// Small helpers shared by the engine host tests (the environment fixture is the one every
// test binary shares).
#include "backend/base/tests/support.h"

namespace hltest {

using tsy::testing::ScopedEnv;

}  // namespace hltest
