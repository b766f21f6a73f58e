// Run-time choice of the lane-walk kernels.
#include "backends/permanent_simd.h"

#include <cstdlib>
#include <cstring>

namespace Backend::simd {

namespace base {
const KernelSet& kernelSet();
}
namespace avx2 {
const KernelSet& kernelSet();
}
namespace avx512 {
const KernelSet& kernelSet();
}

// Calls __builtin_cpu_init first so that the __builtin_cpu_supports checks are valid even when
// this runs before static constructors.
const KernelSet* kernelsNamed(const char* name) {
    __builtin_cpu_init();
    if (std::strcmp(name, "avx512") == 0)
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                       __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("fma")
                   ? &avx512::kernelSet()
                   : nullptr;
    if (std::strcmp(name, "avx2") == 0)
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? &avx2::kernelSet() : nullptr;
    if (std::strcmp(name, "base") == 0) return &base::kernelSet();
    return nullptr;
}

// The choice is made once per process, on the first call; later changes to CORVALITH_SIMD have no
// effect.
const KernelSet& kernels() {
    // CORVALITH_SIMD=avx2 or =base caps the choice, to compare instruction sets on one machine.
    static const KernelSet& chosen = []() -> const KernelSet& {
        const char* cap = std::getenv("CORVALITH_SIMD");
        const char* order[] = {"avx512", "avx2", "base"};
        bool allowed = cap == nullptr;
        for (const char* name : order) {
            // Sets are skipped until the one named by the cap. With CORVALITH_SIMD=avx2, avx512 is
            // skipped and avx2 is tried, then base. A name outside the list never sets allowed, so
            // the choice falls to base below.
            if (!allowed && std::strcmp(cap, name) == 0) allowed = true;
            if (!allowed) continue;
            if (const KernelSet* k = kernelsNamed(name)) return *k;
        }
        return base::kernelSet();
    }();
    return chosen;
}

}  // namespace Backend::simd
