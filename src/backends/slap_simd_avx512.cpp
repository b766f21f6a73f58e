// AVX-512 build of the SLAP level steps, used when the permanents run on AVX-512.
#include <cstdint>

#include "backends/slap_simd.h"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,fma")
#pragma GCC optimize("fp-contract=fast")
#define SLAP_SIMD_NS avx512
#define SLAP_SIMD_NAME "avx512"
#define SLAP_SIMD_BYTES 64
#include "backends/slap_simd_impl.h"
#pragma GCC pop_options
