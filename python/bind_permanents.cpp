// python/bind_permanents.cpp: module-level permanents of NumPy matrices.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <string>
#include <utility>
#include <vector>

#include "backends/permanent_estimate.h"
#include "backends/permanent_exact.h"
#include "backends/permanent_sub.h"
#include "python/bindings.h"
#include "python/strict_array.h"
#include "runtime/interrupt.h"

namespace {

using Backend::MatrixView;
using cdouble = std::complex<double>;

// With noconvert(): exactly this dtype in C order, never copied.
using IntMatrix = py::array_t<int64_t, py::array::c_style>;
using RealMatrix = py::array_t<double, py::array::c_style>;
using ComplexMatrix = py::array_t<cdouble, py::array::c_style>;
// Converted: anything NumPy turns into complex128 is copied into a C-ordered array first.
using AnyComplexMatrix = py::array_t<cdouble, py::array::c_style | py::array::forcecast>;

/// The matrix view of a one- or two-dimensional C-ordered array; a vector of length k is a k x 1 matrix.
template <class T, class Array>
MatrixView<T> viewOf(Array& a, const char* function, bool writeable = false) {
    // The check comes first, so ndim and the shapes are only read on an array of one or two
    // dimensions. writeable is passed on only by the int64 path.
    strict_array::check(a, {function, "M", strict_array::Dimensions::oneOrTwo, writeable});
    const int64_t rows = a.shape(0);
    // A one-dimensional array of length k becomes a k x 1 matrix. For example, shape (3,) gives
    // rows 3, cols 1, while shape (2, 3) gives rows 2, cols 3, with a row stride of cols (3),
    // which matches C order.
    const int64_t cols = a.ndim() == 2 ? a.shape(1) : 1;
    // data() gives a const pointer. The const_cast lets the int64 path build a view of non-const
    // int64_t, which is why that path asks for a writeable array; for the const T views it changes
    // nothing.
    return {const_cast<T*>(a.data()), rows, cols, cols};
}

template <class T>
py::array_t<T> toArray(const std::vector<T>& values) {
    // The output is a one-dimensional NumPy array of the same length, filled by a flat copy; it
    // must be built while the GIL is held.
    py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

constexpr const char* realPermanentDoc = R"doc(Permanent of a square real matrix

:param M: The square matrix (float64, C-ordered)
:param ptype: The algorithm: "glynn" or "ryser". By default Glynn is used only when 1 or 2 threads are
    configured, Ryser otherwise.
:return: The permanent of M

See ``Config.compute_max_thread_count`` for the number of CPU threads.
)doc";

constexpr const char* complexPermanentDoc = R"doc(Permanent of a square complex matrix

:param M: The square matrix (complex128, C-ordered)
:param ptype: The algorithm: "glynn" or "ryser". By default Glynn is used only when 1 or 2 threads are
    configured, Ryser otherwise.
:return: The permanent of M

See ``Config.compute_max_thread_count`` for the number of CPU threads.
)doc";

constexpr const char* intPermanentDoc = R"doc(Permanent of a square integer matrix

:param M: The square matrix (int64, C-ordered)
:param ptype: The algorithm: Ryser, whatever the thread count; "glynn" is refused (ValueError)
:return: The permanent of M, computed in 64-bit integers: it wraps modulo 2^64 (read as a signed value)

See ``Config.compute_max_thread_count`` for the number of CPU threads.
)doc";

constexpr const char* realEstimateDoc = R"doc(Permanent estimate of a square real matrix, with a 99% confidence interval

:param M: The square matrix (float64, C-ordered)
:param n_iter: The number of iterations: more iterations give a more accurate result
:param ptype: The algorithm: currently only "gurvits"
:return: A tuple of the estimate and the size of the 99% confidence interval

See ``Config.compute_max_thread_count`` for the number of CPU threads.
)doc";

constexpr const char* complexEstimateDoc =
    R"doc(Permanent estimate of a square complex matrix, with a 99% confidence interval

:param M: The square matrix (complex128, C-ordered)
:param n_iter: The number of iterations: more iterations give a more accurate result
:param ptype: The algorithm: currently only "gurvits"
:return: A tuple of the estimate and the size of the 99% confidence interval

Note: on complex values the estimate is accurate for the modulus, not for the phase.

See ``Config.compute_max_thread_count`` for the number of CPU threads.
)doc";

}  // namespace

// Each function checks its array and builds its view while holding the GIL, then releases the GIL
// only around the backend call. The view points into M's buffer, which the argument keeps alive
// for the whole call.
void registerPermanents(py::module_& m) {
    m.def(
        "permanent_in",
        [](IntMatrix M, const std::string& ptype) {
            // M is taken by value, which copies the array handle rather than its data, so the view
            // still points into the caller's buffer.
            const auto view = viewOf<int64_t>(M, "permanent_in", /*writeable=*/true);
            py::gil_scoped_release release;
            return Backend::permanent_in(view, ptype);
        },
        py::arg("M").noconvert(), py::arg("ptype") = "", intPermanentDoc);

    m.def(
        "permanent_fl",
        [](const RealMatrix& M, const std::string& ptype) {
            const auto view = viewOf<const double>(M, "permanent_fl");
            py::gil_scoped_release release;
            return Backend::permanent_fl(view, ptype);
        },
        py::arg("M").noconvert(), py::arg("ptype") = "", realPermanentDoc);

    m.def(
        "permanent_cx",
        [](const ComplexMatrix& M, const std::string& ptype) {
            const auto view = viewOf<const cdouble>(M, "permanent_cx");
            py::gil_scoped_release release;
            return Backend::permanent_cx(view, ptype);
        },
        py::arg("M").noconvert(), py::arg("ptype") = "", complexPermanentDoc);

    // n_iter is a uint32_t, so a negative count fails conversion and the call does not match; it
    // defaults to 1.
    m.def(
        "estimate_permanent_fl",
        [](const RealMatrix& M, uint32_t n_iter, const std::string& ptype) {
            const auto view = viewOf<const double>(M, "estimate_permanent_fl");
            py::gil_scoped_release release;
            return Backend::estimate_permanent_fl(view, n_iter, ptype);
        },
        py::arg("M").noconvert(), py::arg("n_iter") = 1, py::arg("ptype") = "", realEstimateDoc);

    m.def(
        "estimate_permanent_cx",
        [](const ComplexMatrix& M, uint32_t n_iter, const std::string& ptype) {
            const auto view = viewOf<const cdouble>(M, "estimate_permanent_cx");
            py::gil_scoped_release release;
            return Backend::estimate_permanent_cx(view, n_iter, ptype);
        },
        py::arg("M").noconvert(), py::arg("n_iter") = 1, py::arg("ptype") = "", complexEstimateDoc);

    m.def(
        "sub_permanents_fl",
        [](const RealMatrix& M) {
            const auto view = viewOf<const double>(M, "sub_permanents_fl");
            std::vector<double> out;
            {
                // The interrupt is armed before the GIL is released. Scope exit runs in reverse
                // order, so the GIL is taken back before ArmedInterrupt is destroyed.
                ArmedInterrupt armed;
                py::gil_scoped_release release;
                out = Backend::sub_permanents_fl(view);
            }
            // toArray runs after the scope, with the GIL held again, because creating a NumPy
            // array needs it.
            return toArray(out);
        },
        py::arg("M").noconvert(), "Permanent of n+1 (n,n) float number sub-array");

    // Unlike the other functions, M has no noconvert. AnyComplexMatrix forcecasts, so an int64 or
    // float64 array, or a nested list such as [[1, 2], [3, 4]], is first copied into a new
    // complex128 C-ordered array, and the view points into that copy.
    m.def(
        "sub_permanents_cx",
        [](const AnyComplexMatrix& M) {
            const auto view = viewOf<const cdouble>(M, "sub_permanents_cx");
            std::vector<cdouble> out;
            {
                ArmedInterrupt armed;
                py::gil_scoped_release release;
                out = Backend::sub_permanents_cx(view);
            }
            return toArray(out);
        },
        py::arg("M"), "Permanent of n+1 (n,n) complex number sub-array");
}
