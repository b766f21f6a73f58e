#pragma once
#include <cstdint>

/// The process-wide settings of the parallel and numerical algorithms.
/// There is no lock: users read one field when they need it, or copy the whole record when a call starts.
struct Config {
    bool use_single_precision = false;      ///< Back-ends that support it compute in single precision.
    uint32_t compute_max_thread_count = 0;  ///< Threads of the parallel algorithms; see effectiveThreadCount().
    double unitary_check_precision = 1e-6;  ///< Tolerance of the unitarity tests of matrices given to the module.
};

/// The one process-wide instance.
Config& config();

/// Sets `unitary_check_precision`. Throws std::invalid_argument when `precision` is NaN or negative, which would
/// make every matrix "not unitary".
void setUnitaryCheckPrecision(double precision);

/// The number of threads a parallel algorithm runs for the setting `requested`: 0, or a value whose
/// signed 32-bit reading is negative (as left by assigning -1 from Python), means the hardware's thread count.
unsigned effectiveThreadCount(uint32_t requested);

/// effectiveThreadCount() of the current `compute_max_thread_count`.
unsigned effectiveThreadCount();

/// The hardware's thread count, at least 1.
unsigned hardwareThreadCount();
