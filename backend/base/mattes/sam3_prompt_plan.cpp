#include "backend/base/mattes/sam3_prompt_plan.h"

namespace tsy::sam3_prompt_plan {

double default_detection_threshold() { return DEFAULT_DETECTION_THRESHOLD; }

}  // namespace tsy::sam3_prompt_plan
