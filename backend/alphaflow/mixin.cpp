#include "backend/alphaflow/mixin.h"
