// AVX-512 build of the lane walks, used when the CPU has AVX-512F/DQ/VL.
#include <cstdint>

#include "backends/permanent_simd.h"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx2,fma")
#pragma GCC optimize("fp-contract=fast")
#define CORVALITH_SIMD_NS avx512
#define CORVALITH_SIMD_NAME "avx512"
#define CORVALITH_SIMD_BYTES 64
#define CORVALITH_CX_VECTORS 4
#define CORVALITH_CX_CHAINS 1
#define CORVALITH_RE_VECTORS 8
#define CORVALITH_RE_CHAINS 1
#define CORVALITH_SUB_CX_VECTORS 2
#define CORVALITH_SUB_RE_VECTORS 4
#include "backends/permanent_simd_impl.h"
#pragma GCC pop_options
