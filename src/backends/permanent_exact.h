#pragma once
// Exact permanents of square matrices: Ryser's formula on several threads and Glynn's on the calling thread.
#include <complex>
#include <cstdint>
#include <string>

#include "backends/permanent_matrix.h"

namespace Backend {

/// Permanent of a square int64 matrix by Ryser's formula, modulo 2^64. ptype "glynn" (or an empty ptype with
/// 1 or 2 configured threads) throws std::invalid_argument "Cannot use Glynn for int"; a non-square matrix
/// throws backend_errors::notSquare (std::runtime_error); more than 63 columns std::invalid_argument.
int64_t permanent_in(MatrixView<int64_t> M, const std::string& ptype);

/// Permanent of a square real matrix: Glynn when ptype is "glynn", or ptype is empty and 1 or 2 threads are
/// configured; Ryser on effectiveThreadCount() threads otherwise. Errors as permanent_in.
double permanent_fl(MatrixView<const double> M, const std::string& ptype);

/// Permanent of a square complex matrix; the algorithm is chosen as in permanent_fl.
std::complex<double> permanent_cx(MatrixView<const std::complex<double>> M, const std::string& ptype);

/// Ryser's formula over the 2^n column subsets of the row-major n x n matrix A, in Gray-code order, split into
/// T contiguous ranges run as pool tasks and added in task order. T < 1 means effectiveThreadCount(), and T is
/// at most ThreadPool::maxWorkers; small jobs run as one range on the calling thread.
/// E is int64_t (wrapping), double or std::complex<double>. Throws std::invalid_argument for a null A or n > 63.
template <class E>
E permanentRyser(const E* A, int32_t n, int32_t T);

/// Glynn's formula over the 2^(n-1) sign vectors of a square view, on the calling thread.
/// E is double or std::complex<double>. Throws std::invalid_argument for more than 63 columns.
template <class E>
E permanentGlynn(MatrixView<const E> M);

/// The partial Ryser sum of steps begin .. end-1 (step i visits the columns set in the Gray code of i), computed
/// one step at a time on the calling thread.
template <class E>
E ryser_chunk(const E* A, uint64_t begin, uint64_t end, uint32_t n);

/// Moves the ascending column list L[0 .. count-1] to the column set g (one column away, or anything when
/// count is 0) and returns the new count. flip is k + 1 when column k entered, ~k when it left, 0 when the
/// caller must rebuild its sums from the list.
int32_t updateGraySubset(uint32_t* L, int32_t& flip, uint64_t g, int32_t count);

}  // namespace Backend
