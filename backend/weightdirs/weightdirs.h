#pragma once
// Model locations and downloads: the model inventory, the folders where weights and the
// runtime live, presence checks, the identity of a model's files, download rows, the location settings and the compute
// interpreter of engine children.
#include "backend/weightdirs/compute_env.h"
#include "backend/weightdirs/downloads.h"
#include "backend/weightdirs/inventory.h"
#include "backend/weightdirs/locations.h"
#include "backend/weightdirs/model_identity.h"
#include "backend/weightdirs/presence.h"
#include "backend/weightdirs/settings.h"
