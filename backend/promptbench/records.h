#pragma once
// The records of a segmentation session, in one include: prompt blocks, keyframes, tracked
// objects, layers, their colours and the session's change notifier, with the queries the
// pipelines ask of a session's layers.
#include "backend/promptbench/colors.h"
#include "backend/promptbench/keyframe.h"
#include "backend/promptbench/layer.h"
#include "backend/promptbench/notifier.h"
#include "backend/promptbench/prompt_block.h"
#include "backend/promptbench/queries.h"
#include "backend/promptbench/serial.h"
