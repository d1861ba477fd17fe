#include "protocol/FrameCodec.hpp"

#include <gtest/gtest.h>

using namespace tandemvue;
