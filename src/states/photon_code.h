#pragma once
// Walks over a photon code: the mode index of every photon, in non-decreasing order, so that the photons of one
// mode form one run. Every state kind reads its code this way, for its counts, its text and its labels.
#include <cstdint>

namespace photon_code {

/// Calls visit(mode, first, last) for every mode 0 to m-1 in order: the photons of `mode` are code[first, last),
/// an empty range for an empty mode.
template <typename Visit>
void forEachMode(const std::uint8_t* code, int n, int m, Visit&& visit) {
    int i = 0;
    for (int mode = 0; mode < m; ++mode) {
        const int first = i;
        while (i < n && code[i] == mode) ++i;
        visit(mode, first, i);
    }
}

/// Calls visit(first, last) for every run of equal bytes of bytes[first, last): the occupied modes of a code
/// (bytes = the code), or the photons of one mode with equal tags (bytes = the tags).
template <typename Visit>
void forEachRun(const std::uint8_t* bytes, int first, int last, Visit&& visit) {
    for (int i = first; i < last;) {
        int e = i + 1;
        while (e < last && bytes[e] == bytes[i]) ++e;
        visit(i, e);
        i = e;
    }
}

}  // namespace photon_code
