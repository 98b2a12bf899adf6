#pragma once
// The cpu object-removal engine: the stand-in for the video inpainting pipeline and its
// model repository that the object-removal server drives.
#include "engines/erase_cpu/config.h"
#include "engines/erase_cpu/pipeline.h"
#include "engines/erase_cpu/predict.h"
#include "engines/erase_cpu/repository.h"
#include "engines/erase_cpu/text_encoder.h"
#include "engines/erase_cpu/transformer.h"
