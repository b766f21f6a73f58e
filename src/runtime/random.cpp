#include "runtime/random.h"

std::mt19937& random_engine() {
    thread_local std::mt19937 engine;  // default seed 5489
    return engine;
}

void reseedRandomEngine(uint32_t seed) { random_engine().seed(seed); }

namespace {
// Runs while the module file loads, on the importing thread: draws there differ from run to run until set_seed.
const bool reseededAtLoad = [] {
    std::random_device source;
    reseedRandomEngine(static_cast<uint32_t>(source()));
    return true;
}();
}  // namespace
