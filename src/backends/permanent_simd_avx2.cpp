// AVX2 + FMA build of the lane walks, used when the CPU has both.
#include <cstdint>

#include "backends/permanent_simd.h"

#pragma GCC push_options
#pragma GCC target("avx2,fma")
#pragma GCC optimize("fp-contract=fast")
#define CORVALITH_SIMD_NS avx2
#define CORVALITH_SIMD_NAME "avx2"
#define CORVALITH_SIMD_BYTES 32
#define CORVALITH_CX_VECTORS 2
#define CORVALITH_CX_CHAINS 2
#define CORVALITH_RE_VECTORS 8
#define CORVALITH_RE_CHAINS 1
#define CORVALITH_SUB_CX_VECTORS 1
#define CORVALITH_SUB_RE_VECTORS 2
#include "backends/permanent_simd_impl.h"
#pragma GCC pop_options
