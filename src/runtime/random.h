#pragma once
#include <cstdint>
#include <random>

/// The calling thread's random engine. Each thread's engine starts from the default seed 5489 on first use,
/// except the thread that loads the module, whose engine is reseeded from std::random_device at load.
std::mt19937& random_engine();

/// Reseeds the calling thread's engine only.
void reseedRandomEngine(uint32_t seed);
