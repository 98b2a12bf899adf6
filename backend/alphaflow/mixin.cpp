#include "backend/alphaflow/mixin.h"

// The runs of the mixin live one file each beside this one (whole_clip.cpp, trimap_run.cpp,
// trimap_pass.cpp, per_object_mematte.cpp, vuro_vared_pass.cpp, smoothing.cpp, ...).
