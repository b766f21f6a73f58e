#pragma once
// Circuits to and from the bytes of one tarnvale.schema.Circuit message.
#include <istream>
#include <memory>
#include <string>

#include "circuit/composite_circuit.h"

namespace Serial {

/// The bytes of `circuit` as one Circuit message. Throws std::bad_alloc when memory runs out.
std::string serializeCircuit(const Circuit::CompositeCircuit& circuit);

/// Reads one Circuit message from the whole of `in` and rebuilds it. Throws std::runtime_error for bytes that do not
/// parse ("Could not parse serialized content") or hold what the reader does not build; std::invalid_argument for
/// negative counts and for matrices and permutations the model refuses; std::out_of_range for a component that does
/// not fit its circuit.
std::shared_ptr<Circuit::CompositeCircuit> deserializeCircuit(std::istream& in);

}  // namespace Serial
