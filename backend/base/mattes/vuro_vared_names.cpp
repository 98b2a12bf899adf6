#include "backend/base/mattes/vuro_vared_names.h"

namespace tsy::vuro_vared::names {

// The registry keys its row by ENGINE and relies on this spelling.
static_assert(ENGINE == "vuro_vared");
static_assert(JOB != ENGINE);
static_assert(MODEL_BASE != MODEL);

}  // namespace tsy::vuro_vared::names
