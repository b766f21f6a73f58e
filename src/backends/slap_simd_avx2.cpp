// AVX2 + FMA build of the SLAP level steps, used when the permanents run on AVX2.
#include <cstdint>

#include "backends/slap_simd.h"

#pragma GCC push_options
#pragma GCC target("avx2,fma")
#pragma GCC optimize("fp-contract=fast")
#define SLAP_SIMD_NS avx2
#define SLAP_SIMD_NAME "avx2"
#define SLAP_SIMD_BYTES 32
#include "backends/slap_simd_impl.h"
#pragma GCC pop_options
