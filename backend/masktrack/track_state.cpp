#include "backend/masktrack/track_state.h"
