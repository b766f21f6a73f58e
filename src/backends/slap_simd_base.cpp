// Baseline x86-64 (SSE2) build of the SLAP level steps: runs on every CPU.
#include <cstdint>

#include "backends/slap_simd.h"

#define SLAP_SIMD_NS base
#define SLAP_SIMD_NAME "base"
#define SLAP_SIMD_BYTES 16
#include "backends/slap_simd_impl.h"
