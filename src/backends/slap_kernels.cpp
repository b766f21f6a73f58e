#include "backends/slap_kernels.h"

namespace Backend {

namespace {

using Cx = std::complex<double>;

// The products are written out rather than taken from std::complex, whose operator* checks for NaN and calls
// out of line; each part of the sum starts at 0 and takes the products one at a time, in ascending photon order.
inline void accumulate(double& re, double& im) {}

template <class... Rest>
inline void accumulate(double& re, double& im, const Cx& w, const Cx& a, const Rest&... rest) {
    re += w.real() * a.real() - w.imag() * a.imag();
    im += w.real() * a.imag() + w.imag() * a.real();
    accumulate(re, im, rest...);
}

/// (the sum of the products of each pair w, a) / x, the real and the imaginary part divided separately.
template <class... Pairs>
inline Cx sum(double x, const Pairs&... pairs) {
    double re = 0.0;
    double im = 0.0;
    accumulate(re, im, pairs...);
    return {re / x, im / x};
}

// Kernel (n, s) writes the entries with s bits set in ascending order; each reads only entries with s + 1 bits.
void kernel10(const Cx* row, double x, Cx* a) { a[0] = sum(x, row[0], a[1]); }

void kernel20(const Cx* row, double x, Cx* a) { a[0] = sum(x, row[0], a[1], row[1], a[2]); }

void kernel21(const Cx* row, double x, Cx* a) {
    a[1] = sum(x, row[1], a[3]);
    a[2] = sum(x, row[0], a[3]);
}

void kernel30(const Cx* row, double x, Cx* a) { a[0] = sum(x, row[0], a[1], row[1], a[2], row[2], a[4]); }

void kernel31(const Cx* row, double x, Cx* a) {
    a[1] = sum(x, row[1], a[3], row[2], a[5]);
    a[2] = sum(x, row[0], a[3], row[2], a[6]);
    a[4] = sum(x, row[0], a[5], row[1], a[6]);
}

void kernel32(const Cx* row, double x, Cx* a) {
    a[3] = sum(x, row[2], a[7]);
    a[5] = sum(x, row[1], a[7]);
    a[6] = sum(x, row[0], a[7]);
}

void kernel40(const Cx* row, double x, Cx* a) { a[0] = sum(x, row[0], a[1], row[1], a[2], row[2], a[4], row[3], a[8]); }

void kernel41(const Cx* row, double x, Cx* a) {
    a[1] = sum(x, row[1], a[3], row[2], a[5], row[3], a[9]);
    a[2] = sum(x, row[0], a[3], row[2], a[6], row[3], a[10]);
    a[4] = sum(x, row[0], a[5], row[1], a[6], row[3], a[12]);
    a[8] = sum(x, row[0], a[9], row[1], a[10], row[2], a[12]);
}

void kernel42(const Cx* row, double x, Cx* a) {
    a[3] = sum(x, row[2], a[7], row[3], a[11]);
    a[5] = sum(x, row[1], a[7], row[3], a[13]);
    a[6] = sum(x, row[0], a[7], row[3], a[14]);
    a[9] = sum(x, row[1], a[11], row[2], a[13]);
    a[10] = sum(x, row[0], a[11], row[2], a[14]);
    a[12] = sum(x, row[0], a[13], row[1], a[14]);
}

void kernel43(const Cx* row, double x, Cx* a) {
    a[7] = sum(x, row[3], a[15]);
    a[11] = sum(x, row[2], a[15]);
    a[13] = sum(x, row[1], a[15]);
    a[14] = sum(x, row[0], a[15]);
}

}  // namespace

SmallKernelTable buildSmallKernelTable() {
    SmallKernelTable table(5);
    table[1] = {kernel10};
    table[2] = {kernel20, kernel21};
    table[3] = {kernel30, kernel31, kernel32};
    table[4] = {kernel40, kernel41, kernel42, kernel43};
    return table;
}

}  // namespace Backend
