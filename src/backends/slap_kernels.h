#pragma once
// Straight-line per-photon steps of the SLAP walk for one to four photons.
#include <complex>
#include <functional>
#include <vector>

namespace Backend {

/// One per-photon step: row points at n complex entries (the effective matrix's row of the mode where the photon
/// was placed, one entry per input photon), sqrt_count is the square root of that mode's count including the
/// photon, and table holds the 2^n subset amplitudes indexed by the mask of unplaced photons. Kernel (n, s)
/// rewrites every entry with s bits set from the entries with s + 1 bits set, dividing each sum by sqrt_count.
using SubsetKernel =
    std::function<void(const std::complex<double>* row, double sqrt_count, std::complex<double>* table)>;

/// Five groups, for n = 0 to 4; group n holds kernel (n, s) at index s, for s = 0 to n - 1 (group 0 is empty).
using SmallKernelTable = std::vector<std::vector<SubsetKernel>>;

/// The ten kernels, grouped by photon count.
SmallKernelTable buildSmallKernelTable();

}  // namespace Backend
