#pragma once
// The clip model: the clip record with its assets, in/out range and state machine, the mask
// readiness checks, and the project scan that makes the record.
#include "backend/shotmemo/clip_asset.h"
#include "backend/shotmemo/clip_entry.h"
#include "backend/shotmemo/masks.h"
#include "backend/shotmemo/scan.h"
