// Run-time choice of the SLAP level-step kernels.
#include "backends/slap_simd.h"

#include <cstring>

#include "backends/permanent_simd.h"

namespace Backend::slap_simd {

namespace base {
const LevelKernels& levelKernels();
}
namespace avx2 {
const LevelKernels& levelKernels();
}
namespace avx512 {
const LevelKernels& levelKernels();
}

const LevelKernels& levelKernels() {
    // The permanents have already checked what this CPU runs, and honour the CORVALITH_SIMD cap.
    static const LevelKernels& chosen = []() -> const LevelKernels& {
        const char* name = simd::kernels().name;
        if (std::strcmp(name, "avx512") == 0) return avx512::levelKernels();
        if (std::strcmp(name, "avx2") == 0) return avx2::levelKernels();
        return base::levelKernels();
    }();
    return chosen;
}

}  // namespace Backend::slap_simd
