#pragma once
// The conversions between the circuit model and the generated message classes, one message at a time.
#include <memory>

#include "circuit.pb.h"
#include "circuit/composite_circuit.h"
#include "matrix/matrix.h"

namespace Serial {

/// A new Circuit message holding the circuit's name, mode count and components (nested composites recursively).
std::unique_ptr<tarnvale::schema::Circuit> circuitToMessage(const Circuit::CompositeCircuit& circuit);
/// The composite circuit of a message; nested circuits stay nested.
std::shared_ptr<Circuit::CompositeCircuit> circuitFromMessage(const tarnvale::schema::Circuit& message);
/// The component of one member of Component.type.
std::shared_ptr<Circuit::ACircuit> componentFromMessage(const tarnvale::schema::Component& message);

/// The name always; the value of a fixed parameter, or the name again as the symbol of a free one.
std::unique_ptr<tarnvale::schema::Parameter> parameterToMessage(const Symb::Parameter& parameter);
/// A fixed parameter for an unnamed value; otherwise a free parameter named by `name`, else `symbol`, given a fresh
/// automatic name when that name has the automatic form, and fixed when the message holds a value.
std::shared_ptr<Symb::Parameter> parameterFromMessage(const tarnvale::schema::Parameter& message);

/// rows, cols and the entries in row-major order; the numeric member is always set.
std::unique_ptr<tarnvale::schema::Matrix> matrixToMessage(const Backend::ComplexMatrix& matrix);
/// The matrix of a message, refused before anything is allocated when its counts are negative or do not match the
/// number of entries (std::invalid_argument), or when it is symbolic (std::runtime_error).
Backend::ComplexMatrix matrixFromMessage(const tarnvale::schema::Matrix& message);

}  // namespace Serial
