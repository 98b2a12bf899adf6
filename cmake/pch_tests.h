// The library headers plus the test framework, for the test binaries.
#pragma once
#include "pch_libs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
