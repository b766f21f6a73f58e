#pragma once
// Scalar arithmetic shared by the permanent kernels: plain complex products and the wrapping integer ring.
#include <complex>
#include <cstdint>
#include <type_traits>

namespace Backend::arith {

/// The type a kernel computes in: int64 wraps through uint64 (modulo 2^64, no undefined overflow).
template <class E>
using Ring = std::conditional_t<std::is_same_v<E, int64_t>, uint64_t, E>;

template <class T>
inline T mul(T a, T b) {
    return a * b;
}
/// (a + ib)(c + id) = (ac - bd) + i(ad + bc), with none of the library's special handling of infinities.
template <class F>
inline std::complex<F> mul(std::complex<F> a, std::complex<F> b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

inline double half(double a) { return a * 0.5; }
template <class F>
inline std::complex<F> half(std::complex<F> a) {
    return {a.real() * F(0.5), a.imag() * F(0.5)};
}

}  // namespace Backend::arith
