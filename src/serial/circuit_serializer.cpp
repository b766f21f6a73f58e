/*
 * Converts a composite circuit into nested Circuit messages and back, and rebuilds components,
 * parameters and matrices one message at a time. Writing walks the circuit's components in order
 * and records each one's starting mode and mode count. A ComponentSerializer visitor then fills
 * the oneof member that matches the component's concrete type, and nested composites recurse
 * through circuitToMessage. Reading parses the whole stream and checks that counts are not
 * negative. It then switches on each Component's type_case to build the matching model object,
 * recursing for nested circuits. Names survive the round trip, except automatic names, which are
 * drawn afresh on reading.
 */
#include "serial/circuit_serializer.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "serial/circuit_messages.h"
#include "serial/message_reader.h"

namespace Serial {

namespace schema = tarnvale::schema;

/// Fills the type member of one Component message (owned by its Circuit message) from the component visited.
class ComponentSerializer final : public Circuit::ICircuitVisitor {
public:
    // message_ refers to an entry owned by the Circuit message; circuitToMessage uses each
    // serializer for a single accept call on the entry it has just added.
    explicit ComponentSerializer(schema::Component& message) : message_(message) {}

    void visit(Circuit::Barrier& barrier) override { message_.mutable_barrier()->set_visible(barrier.visible()); }

    void visit(Circuit::Permutation& permutation) override {
        const auto& vector = permutation.permutationVector();
        auto* out = message_.mutable_permutation()->mutable_permutations();
        out->Reserve(static_cast<int>(vector.size()));
        for (const int v : vector) out->Add(v);
    }

    void visit(Circuit::Unitary& unitary) override {
        auto* out = message_.mutable_unitary();
        // set_allocated_mat takes ownership of the released message, so the matrix entries are
        // built once and handed over rather than copied.
        out->set_allocated_mat(matrixToMessage(unitary.computeUnitary()).release());
        out->set_name(unitary.name());
        out->set_use_polarization(unitary.use_polarization());
    }

    void visit(Circuit::CompositeCircuit& composite) override {
        // A nested composite becomes a full Circuit message of its own, so the depth of nesting is
        // the depth of recursion here.
        message_.set_allocated_circuit(circuitToMessage(composite).release());
    }

    void visit(Circuit::PhaseShifter& shifter) override {
        // Only parameter 0 is written, as phi; componentFromMessage builds the shifter back from
        // that one field.
        message_.mutable_phase_shifter()->set_allocated_phi(parameterToMessage(*shifter.getParameter(0)).release());
    }

    void visit(Circuit::BeamSplitter_H& bs) override { writeBeamSplitter(bs, schema::BeamSplitter::H); }
    void visit(Circuit::BeamSplitter_Ry& bs) override { writeBeamSplitter(bs, schema::BeamSplitter::Ry); }
    void visit(Circuit::BeamSplitter_Rx& bs) override { writeBeamSplitter(bs, schema::BeamSplitter::Rx); }

private:
    // theta, then parameters 1 to 4 as phi_tl, phi_bl, phi_tr, phi_br; componentFromMessage passes
    // them back to the constructor in the same order. The message is built in a unique_ptr and
    // attached only at the end, so a throw from parameterToMessage frees it and leaves the type
    // member unset.
    void writeBeamSplitter(const Circuit::ABeamSplitter& bs, schema::BeamSplitter::Convention convention) {
        auto out = std::make_unique<schema::BeamSplitter>();
        out->set_convention(convention);
        out->set_allocated_theta(parameterToMessage(*bs.theta()).release());
        out->set_allocated_phi_tl(parameterToMessage(*bs.getParameter(1)).release());
        out->set_allocated_phi_bl(parameterToMessage(*bs.getParameter(2)).release());
        out->set_allocated_phi_tr(parameterToMessage(*bs.getParameter(3)).release());
        out->set_allocated_phi_br(parameterToMessage(*bs.getParameter(4)).release());
        message_.set_allocated_beam_splitter(out.release());
    }

    schema::Component& message_;
};

// Each (position, component) pair becomes one Component entry carrying the starting mode and mode
// count, both narrowed to int32; the visitor then sets the entry's type member.
std::unique_ptr<schema::Circuit> circuitToMessage(const Circuit::CompositeCircuit& circuit) {
    auto message = std::make_unique<schema::Circuit>();
    // proto3 writes no empty string, and setting one would still allocate it.
    if (!circuit.name().empty()) message->set_name(circuit.name());
    message->set_n_mode(static_cast<int32_t>(circuit.nModes()));
    message->mutable_components()->Reserve(static_cast<int>(circuit.components().size()));
    for (const auto& [position, component] : circuit.components()) {
        auto* entry = message->add_components();
        entry->set_starting_mode(static_cast<int32_t>(position));
        entry->set_n_mode(static_cast<int32_t>(component->nModes()));
        ComponentSerializer serializer(*entry);
        component->accept(serializer);
    }
    return message;
}

// A fixed parameter named "x" with value 0.5 gives name "x" and real_value 0.5; a free one named
// "x" gives name "x" and symbol "x".
std::unique_ptr<schema::Parameter> parameterToMessage(const Symb::Parameter& parameter) {
    auto message = std::make_unique<schema::Parameter>();
    if (!parameter.name().empty()) message->set_name(parameter.name());
    if (parameter.isFixed()) message->set_real_value(parameter.value());
    else message->set_symbol(parameter.name());
    return message;
}

// matrix.data() is walked in storage order, which is row-major, so entry k of a 2 x 3 matrix is
// row k / 3, column k % 3; matrixFromMessage fills back in the same order.
std::unique_ptr<schema::Matrix> matrixToMessage(const Backend::ComplexMatrix& matrix) {
    auto message = std::make_unique<schema::Matrix>();
    message->set_rows(static_cast<int32_t>(matrix.rows()));
    message->set_cols(static_cast<int32_t>(matrix.cols()));
    auto* data = message->mutable_numeric()->mutable_data();
    data->Reserve(static_cast<int>(matrix.size()));
    for (Eigen::Index k = 0; k < matrix.size(); ++k) {  // storage order is row-major
        auto* entry = data->Add();
        entry->set_real_value(matrix.data()[k].real());
        entry->set_imaginary_value(matrix.data()[k].imag());
    }
    return message;
}

std::string serializeCircuit(const Circuit::CompositeCircuit& circuit) {
    // Into a string, not through a stream: a stream takes a failed allocation for a failed write and the message
    // would come out cut short.
    return circuitToMessage(circuit)->SerializeAsString();
}

// parseWholeStream throws before anything of the circuit is built, so bytes that do not parse
// create no model objects.
std::shared_ptr<Circuit::CompositeCircuit> deserializeCircuit(std::istream& in) {
    schema::Circuit message;
    parseWholeStream(in, message);
    return circuitFromMessage(message);
}

// n_mode and each starting_mode pass nonNegative before the cast to uint32, so -1 throws instead
// of becoming 4294967295.
std::shared_ptr<Circuit::CompositeCircuit> circuitFromMessage(const schema::Circuit& message) {
    auto circuit = std::make_shared<Circuit::CompositeCircuit>(
        static_cast<uint32_t>(nonNegative(message.n_mode(), "Circuit.n_mode")), message.name());
    for (const auto& entry : message.components()) {
        const auto position = static_cast<uint32_t>(nonNegative(entry.starting_mode(), "Component.starting_mode"));
        circuit->add(position, componentFromMessage(entry));
    }
    return circuit;
}

namespace {

/// A parameter of the message, or a free one with an automatic name when it is absent.
std::shared_ptr<Symb::Parameter> parameterOrFree(bool present, const schema::Parameter& message) {
    // default_instance has every member unset, so an absent parameter is read exactly as an empty
    // Parameter message would be.
    return parameterFromMessage(present ? message : schema::Parameter::default_instance());
}

}  // namespace

std::shared_ptr<Circuit::ACircuit> componentFromMessage(const schema::Component& message) {
    switch (message.type_case()) {
        case schema::Component::kCircuit: return circuitFromMessage(message.circuit());
        case schema::Component::kPhaseShifter: {
            const auto& ps = message.phase_shifter();
            return std::make_shared<Circuit::PhaseShifter>(parameterOrFree(ps.has_phi(), ps.phi()));
        }
        case schema::Component::kBeamSplitter: {
            const auto& bs = message.beam_splitter();
            // theta is required; the four phases fall back to parameterOrFree when absent.
            if (!bs.has_theta()) throw std::runtime_error("BS needs theta parameter");
            auto theta = parameterFromMessage(bs.theta());
            auto tl = parameterOrFree(bs.has_phi_tl(), bs.phi_tl());
            auto bl = parameterOrFree(bs.has_phi_bl(), bs.phi_bl());
            auto tr = parameterOrFree(bs.has_phi_tr(), bs.phi_tr());
            auto br = parameterOrFree(bs.has_phi_br(), bs.phi_br());
            switch (bs.convention()) {
                case schema::BeamSplitter::Rx: return std::make_shared<Circuit::BeamSplitter_Rx>(theta, tl, bl, tr, br);
                case schema::BeamSplitter::Ry: return std::make_shared<Circuit::BeamSplitter_Ry>(theta, tl, bl, tr, br);
                case schema::BeamSplitter::H: return std::make_shared<Circuit::BeamSplitter_H>(theta, tl, bl, tr, br);
                // Any convention value outside the three known ones throws, including values a
                // newer schema may add.
                default: throw std::runtime_error("Unknown beam splitter convention");
            }
        }
        case schema::Component::kPermutation: {
            const auto& values = message.permutation().permutations();
            return std::make_shared<Circuit::Permutation>(std::vector<int>(values.begin(), values.end()));
        }
        case schema::Component::kUnitary: {
            const auto& u = message.unitary();
            // matrixFromMessage checks the counts before the Unitary is constructed, so a
            // malformed matrix throws without allocating one.
            return std::make_shared<Circuit::Unitary>(matrixFromMessage(u.mat()), u.name(), u.use_polarization());
        }
        case schema::Component::kBarrier:
            // Barrier is the only component here whose size comes from the Component's own n_mode;
            // the others take it from their payload.
            return std::make_shared<Circuit::Barrier>(
                static_cast<uint32_t>(nonNegative(message.n_mode(), "Component.n_mode")), message.barrier().visible());
        // Reached when no member is set or the member is one this reader does not build;
        // throwUnsupportedType never returns, so the switch needs no return after it.
        default: throwUnsupportedType();
    }
}

namespace {

/// "__" followed by one or more decimal digits and nothing else: the form of an automatic name.
bool isAutomaticName(const std::string& name) {
    // "__12" passes; "__" fails on length, "__1a" on the letter and "_12" on the prefix.
    return name.size() > 2 && name.compare(0, 2, "__") == 0 &&
           std::all_of(name.begin() + 2, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// An expression throws; an unnamed real value becomes a fixed parameter. Otherwise the name comes
// from name, else from symbol. For example, name "theta" with real_value 0.2 gives a parameter
// named "theta" that is then fixed at 0.2, and an empty name with symbol "__3" gives a fresh
// automatic parameter.
std::shared_ptr<Symb::Parameter> parameterFromMessage(const schema::Parameter& message) {
    const auto type = message.type_case();
    if (type == schema::Parameter::kExpression)
        throw std::runtime_error("Symbolic expression deserialization has not been implemented yet");
    if (type == schema::Parameter::kRealValue && message.name().empty())
        return std::make_shared<Symb::Parameter>(message.real_value());
    std::string name = message.name();
    if (name.empty() && type == schema::Parameter::kSymbol) name = message.symbol();
    // A stored automatic name belongs to the process that wrote it: this one draws its own.
    auto parameter =
        isAutomaticName(name) ? std::make_shared<Symb::Parameter>() : std::make_shared<Symb::Parameter>(name);
    // The value is set after construction, so a named fixed parameter keeps its name.
    if (type == schema::Parameter::kRealValue) parameter->setValue(message.real_value());
    return parameter;
}

Backend::ComplexMatrix matrixFromMessage(const schema::Matrix& message) {
    // Widening to int64 keeps rows * cols exact: two int32 maxima multiply to about 4.6e18, below
    // the int64 limit of about 9.2e18.
    const int64_t rows = message.rows(), cols = message.cols();
    if (rows < 0 || cols < 0) throw std::invalid_argument("Matrix.rows and Matrix.cols must not be negative");
    if (message.data_case() == schema::Matrix::kSymbolic)
        throw std::runtime_error("Deserialization of symbolic matrices is not yet supported");
    const auto& data = message.numeric().data();
    // A 2 x 3 matrix with 5 entries throws here, before the matrix is allocated.
    if (rows * cols != data.size())
        throw std::invalid_argument(
            fmt::format("Matrix of {} x {} entries holds {} entries in Matrix.numeric", rows, cols, data.size()));
    Backend::ComplexMatrix matrix(rows, cols);
    // int suffices for k because a repeated field's size() is an int.
    for (int k = 0; k < data.size(); ++k) matrix.data()[k] = {data[k].real_value(), data[k].imaginary_value()};
    return matrix;
}

}  // namespace Serial
