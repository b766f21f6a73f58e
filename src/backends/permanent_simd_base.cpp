// Baseline x86-64 (SSE2) build of the lane walks: runs on every CPU.
#include <cstdint>

#include "backends/permanent_simd.h"

#define CORVALITH_SIMD_NS base
#define CORVALITH_SIMD_NAME "base"
#define CORVALITH_SIMD_BYTES 16
#include "backends/permanent_simd_impl.h"
