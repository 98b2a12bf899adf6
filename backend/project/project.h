#pragma once
// The project store: one project per folder, its project file, naming, the clip's
// metadata, clip import from a movie or an image sequence, the project inventory and the
// generation tools' state and queue.
#include "backend/project/clip_meta.h"
#include "backend/project/generation.h"
#include "backend/project/inventory.h"
#include "backend/project/naming.h"
#include "backend/project/project_file.h"
#include "backend/project/sequence_import.h"
#include "backend/project/video_import.h"
