// Baseline x86-64 (SSE2) build of the lane walks: runs on every CPU.
#include <cstdint>

#include "backends/permanent_simd.h"

#define CORVALITH_SIMD_NS base
#define CORVALITH_SIMD_NAME "base"
#define CORVALITH_SIMD_BYTES 16
#define CORVALITH_CX_VECTORS 2
#define CORVALITH_CX_CHAINS 2
#define CORVALITH_RE_VECTORS 4
#define CORVALITH_RE_CHAINS 2
#define CORVALITH_SUB_CX_VECTORS 1
#define CORVALITH_SUB_RE_VECTORS 2
#include "backends/permanent_simd_impl.h"
