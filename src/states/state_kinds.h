#pragma once
// How the three state kinds combine. They are ordered FockState < NoisyFockState < AnnotatedFockState, each
// holding what the narrower one holds: an operation on two states of different kinds first widens the narrower one
// (its photons get the noise tag 0, then the annotation "_:<tag>"), so that its result has the wider kind.
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "states/annotated_fock_state.h"
#include "states/fock_state.h"
#include "states/noisy_fock_state.h"

namespace state_kinds {

template <class State>
constexpr int kWidth = std::is_same_v<State, FockState>        ? 0
                       : std::is_same_v<State, NoisyFockState> ? 1
                                                               : 2;

/// The wider of the kinds A and B.
template <class A, class B>
using Wider = std::conditional_t<(kWidth<A> >= kWidth<B>), A, B>;

/// `s` as a state of the kind To, which is at least as wide as its own: `s` itself when it already is one.
template <class To, class From>
std::conditional_t<std::is_same_v<To, From>, const To&, To> widen(const From& s) {
    static_assert(kWidth<To> >= kWidth<From>, "a state is never narrowed");
    if constexpr (std::is_same_v<To, From>) {
        return s;
    } else {
        return To(s);
    }
}

/// The tensor product a * b, of the wider kind.
template <class A, class B>
Wider<A, B> product(const A& a, const B& b) {
    using W = Wider<A, B>;
    return widen<W>(a) * widen<W>(b);
}

/// a.merge(b), of the wider kind.
template <class A, class B>
Wider<A, B> merged(const A& a, const B& b) {
    using W = Wider<A, B>;
    return widen<W>(a).merge(widen<W>(b));
}

/// `s` with its modes [start, end) replaced by `other`, of the wider kind (set_slice's rules and errors).
template <class A, class B>
Wider<A, B> withSlice(const A& s, const B& other, int start, int end) {
    using W = Wider<A, B>;
    return widen<W>(s).set_slice(widen<W>(other), start, end);
}

/// The noisy state of the photons of `s`, every one with the noise tag `tag`.
inline NoisyFockState withTag(const FockState& s, std::uint8_t tag) {
    return NoisyFockState(s, std::vector<std::uint8_t>(static_cast<std::size_t>(s.n()), tag), true);
}

/// The annotated state of the photons of `s`, every one annotated with `annotation` (what they had is dropped).
template <class State>
AnnotatedFockState withAnnotation(const State& s, const Annotation& annotation) {
    AnnotatedFockState result = widen<AnnotatedFockState>(s);
    result.inject_annotation(annotation);
    return result;
}

/// Whether a photon of `s` carries a label: never for a FockState, every photon's noise tag for a
/// NoisyFockState, the annotation table for an AnnotatedFockState.
inline bool hasAnnotations(const FockState&) { return false; }
inline bool hasAnnotations(const NoisyFockState& s) { return s.n() > 0; }
inline bool hasAnnotations(const AnnotatedFockState& s) { return s.has_annotations(); }

}  // namespace state_kinds
