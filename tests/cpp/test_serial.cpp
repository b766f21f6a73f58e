/*
 * Tests the circuit serializer and its readers against the protobuf schema. Writing is pinned to
 * exact bytes for small circuits and checked by round trip for every supported component kind.
 * Reading is checked for parameter naming, beam-splitter defaults, malformed or unsupported input,
 * text that is not UTF-8, and counts in the message that must be validated before they size
 * anything. Most reader inputs come from circuitWith, which wraps one filled-in component in a
 * circuit message, or from fromHex as raw bytes, and each expected failure goes through
 * expectError, which matches both the exception type and its exact text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "circuit.pb.h"
#include "serial/circuit_messages.h"
#include "serial/circuit_serializer.h"
#include "serial/detector_reader.h"

using namespace Circuit;
using Backend::ComplexMatrix;
using Serial::deserializeCircuit;
using Serial::serializeCircuit;
namespace schema = tarnvale::schema;
using cd = std::complex<double>;

namespace {

std::string bytesOf(const CompositeCircuit& c) { return serializeCircuit(c); }

// Reads the circuit from a stream over the bytes, which is the form deserializeCircuit takes.
std::shared_ptr<CompositeCircuit> read(const std::string& bytes) {
    std::istringstream in(bytes);
    return deserializeCircuit(in);
}

// Renders each byte as two uppercase hex digits and a space, trailing space included, so the
// expected strings end in a space.
std::string hex(const std::string& bytes) {
    std::string s;
    for (unsigned char c : bytes) s += fmt::format("{:02X} ", c);
    return s;
}

// Builds raw bytes from small integers; values above 127 narrow to negative chars with the same
// bit pattern.
std::string fromHex(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

std::shared_ptr<Symb::Parameter> named(const std::string& name) { return std::make_shared<Symb::Parameter>(name); }
std::shared_ptr<Symb::Parameter> fixed(double v) { return std::make_shared<Symb::Parameter>(v); }

/// Runs `body` and checks that it throws E with exactly `message`.
template <class E>
void expectError(const std::function<void()>& body, const std::string& message) {
    try {
        body();
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
    } catch (const std::exception& e) {
        // Any other std::exception fails the check instead of escaping; exceptions not derived
        // from std::exception still escape.
        ADD_FAILURE() << "wrong exception type: " << e.what() << ", expected " << message;
    }
}

// Returns the bytes of an n_mode-mode circuit holding one component; the component's fields stay
// at their defaults unless fill sets them.
std::string circuitWith(const std::function<void(schema::Component&)>& fill, int n_mode = 2) {
    schema::Circuit c;
    c.set_n_mode(n_mode);
    fill(*c.add_components());
    return c.SerializeAsString();
}

}  // namespace

TEST(Serializer, ExactBytesOfSmallCircuits) {
    CompositeCircuit ps(1, "");
    ps.add(0u, std::make_shared<PhaseShifter>(named("phi")));
    // The expected strings pin the writer's output byte for byte, so any change to field order or
    // encoding breaks them.
    EXPECT_EQ(hex(bytesOf(ps)), "10 01 22 10 10 01 5A 0C 0A 0A 12 03 70 68 69 22 03 70 68 69 ");

    CompositeCircuit perm(2, "");
    perm.add(0u, std::make_shared<Permutation>(std::vector<int>{1, 0}));
    EXPECT_EQ(hex(bytesOf(perm)), "10 02 22 08 10 02 72 04 0A 02 01 00 ");

    // A set oneof member is written even when zero: real_value 0.0 is nine bytes.
    CompositeCircuit zero(1, "");
    zero.add(0u, std::make_shared<PhaseShifter>(0.0));
    EXPECT_EQ(hex(bytesOf(zero)), "10 01 22 0F 10 01 5A 0B 0A 09 09 00 00 00 00 00 00 00 00 ");

    // Rx is the enum's zero: no field 1, the message starts with theta (field 2).
    const auto rx = Serial::circuitToMessage([] {
        CompositeCircuit c(2, "");
        c.add(0u, std::make_shared<BeamSplitter_Rx>(0.5));
        return c;
    }());
    // Serializes the beam-splitter submessage alone so its first byte can be inspected.
    const auto bs = rx->components(0).beam_splitter().SerializeAsString();
    EXPECT_EQ(static_cast<unsigned char>(bs[0]), 0x12);
    EXPECT_EQ(rx->components(0).beam_splitter().phi_br().real_value(), 0.0);
    // phi_br is written as a set real value even at zero, as the rule for oneof members above
    // requires.
    EXPECT_TRUE(rx->components(0).beam_splitter().phi_br().has_real_value());

    CompositeCircuit barrier(3, "b");
    barrier.add(1u, std::make_shared<Barrier>(2, true));
    const auto bytes = bytesOf(barrier);
    // Only a fragment is matched, leaving the rest of the barrier circuit's encoding free.
    EXPECT_NE(hex(bytes).find("B2 01 02 08 01"), std::string::npos);
}

TEST(Serializer, RoundTripsEveryComponentKind) {
    ComplexMatrix u(2, 2);
    const double r = std::sqrt(0.5);
    u << cd(r, 0), cd(0, r), cd(0, r), cd(r, 0);
    auto nested = std::make_shared<CompositeCircuit>(2, "inner");
    // Mixes fixed and named parameters so that both forms go through the round trip.
    nested->add(0u, std::make_shared<BeamSplitter_Ry>(fixed(0.3), fixed(0.1), named("w"), fixed(0), fixed(0.2)));
    CompositeCircuit c(4, "all");
    c.add(0u, std::make_shared<BeamSplitter_H>(fixed(1.2), fixed(0), fixed(0.4), named("a"), fixed(0)));
    c.add(1u, std::make_shared<PhaseShifter>(0.7));
    c.add(2u, std::static_pointer_cast<ACircuit>(nested));
    c.add(0u, std::make_shared<Permutation>(std::vector<int>{2, 0, 1}));
    c.add(1u, std::make_shared<Unitary>(u, "U", false));
    c.add(0u, std::make_shared<Barrier>(4, false));
    c.add(0u, std::make_shared<Unitary>(ComplexMatrix::Identity(2, 2), "pol", true));

    const auto back = read(bytesOf(c));
    EXPECT_EQ(back->name(), "all");
    EXPECT_EQ(back->describe(), c.describe());
    // Writing out what was read must give identical bytes, which is a stronger check than matching
    // descriptions.
    EXPECT_EQ(bytesOf(*back), bytesOf(c));
    auto it = back->components().begin();
    std::advance(it, 2);
    // The third entry is the nested circuit, still placed at mode 2.
    EXPECT_EQ(it->first, 2u);
    const auto* inner = dynamic_cast<const CompositeCircuit*>(it->second.get());
    ASSERT_NE(inner, nullptr);  // nested, not flattened
    EXPECT_EQ(inner->name(), "inner");
    // Two groups, one for w in the nested circuit and one for a on the top-level splitter.
    EXPECT_EQ(back->variables()->groups().size(), 2u);

    back->setAllVariableValues({0.5, 0.6});
    // Both circuits receive the same values, which assumes their variable groups come back in the
    // same order.
    c.setAllVariableValues({0.5, 0.6});
    // The last component is a polarization unitary, refused in a product: compare without it.
    CompositeCircuit a(4, ""), b(4, "");
    for (const auto& [p, comp] : c.components())
        if (comp != c.components().back().second) a.add(p, comp);
    for (const auto& [p, comp] : back->components())
        if (comp != back->components().back().second) b.add(p, comp);
    // A bound of zero demands bit-identical unitaries after the round trip.
    EXPECT_LE((a.computeUnitary() - b.computeUnitary()).cwiseAbs().maxCoeff(), 0.0);

    EXPECT_EQ(Serial::matrixFromMessage(*Serial::matrixToMessage(u)), u);
    const auto m = Serial::matrixToMessage(u);
    // The matrix was filled row by row, so entry 1 is u(0, 1), whose imaginary part is r.
    EXPECT_EQ(m->numeric().data(1).imaginary_value(), r);  // row-major: b is the second entry
    // An empty matrix still serializes to a fixed, non-empty encoding.
    EXPECT_EQ(hex(Serial::matrixToMessage(ComplexMatrix(0, 0))->SerializeAsString()), "1A 00 ");
}

TEST(Serializer, ParametersByNameSymbolAndAutomaticForm) {
    schema::Parameter p;
    p.set_real_value(0.5);
    // A real value without a name or symbol gives a fixed parameter with an empty name.
    auto fixedUnnamed = Serial::parameterFromMessage(p);
    EXPECT_TRUE(fixedUnnamed->isFixed());
    EXPECT_EQ(fixedUnnamed->name(), "");
    EXPECT_FALSE(fixedUnnamed->isAutomatic());
    p.set_name("w");
    auto fixedNamed = Serial::parameterFromMessage(p);
    EXPECT_EQ(fixedNamed->name(), "w");
    EXPECT_EQ(fixedNamed->value(), 0.5);

    schema::Parameter s;
    s.set_symbol("b");
    s.set_name("a");
    // When both are present, the name wins over the symbol.
    EXPECT_EQ(Serial::parameterFromMessage(s)->name(), "a");
    s.clear_name();
    // Without a name, the symbol becomes the name, and the parameter is free, not fixed.
    EXPECT_EQ(Serial::parameterFromMessage(s)->name(), "b");
    EXPECT_FALSE(Serial::parameterFromMessage(s)->isFixed());

    // Two underscores followed only by digits, of any length, make a name automatic: each read
    // gives it a fresh name, so two reads of one message disagree.
    for (const char* automatic : {"__7", "__0", "__123456789012345678901234567890"}) {
        s.set_name(automatic);
        const auto first = Serial::parameterFromMessage(s), second = Serial::parameterFromMessage(s);
        EXPECT_TRUE(first->isAutomatic()) << automatic;
        EXPECT_NE(first->name(), second->name());
    }
    // Any other form is kept verbatim: letters after the digits, one underscore, a prefix, no
    // digits, a sign or a space.
    for (const char* kept : {"__7a", "_7", "x__7", "__", "__-1", "__ 7"}) {
        s.set_name(kept);
        EXPECT_EQ(Serial::parameterFromMessage(s)->name(), kept);
    }
    // A parameter given as an expression throws on reading.
    expectError<std::runtime_error>(
        [] {
            schema::Parameter e;
            e.set_expression("x+1");
            Serial::parameterFromMessage(e);
        },
        "Symbolic expression deserialization has not been implemented yet");

    // Two parameters stored under one automatic name read back as two variables.
    CompositeCircuit c(2, "");
    c.add(0u, std::make_shared<PhaseShifter>(named("__7")));
    c.add(1u, std::make_shared<PhaseShifter>(named("__7")));
    // The same name twice in one circuit shares a single variable group.
    EXPECT_EQ(c.variables()->groups().size(), 1u);
    // Reading renames each automatic parameter on its own, so the two split into two groups.
    EXPECT_EQ(read(bytesOf(c))->variables()->groups().size(), 2u);
}

TEST(Serializer, BeamSplitterReading) {
    const auto onlyTheta = circuitWith([](schema::Component& c) {
        c.mutable_beam_splitter()->mutable_theta()->set_real_value(1.0);
        c.mutable_beam_splitter()->set_convention(schema::BeamSplitter::H);
    });
    // Only theta is present, so the other four beam-splitter parameters are filled with automatic
    // ones.
    const auto back = read(onlyTheta);
    const auto* bs = dynamic_cast<const BeamSplitter_H*>(back->components().front().second.get());
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bs->countFreeVariables(), 4);
    for (int i = 1; i < 5; ++i) EXPECT_TRUE(bs->getParameter(i)->isAutomatic());

    // Convention 7 without theta fails on the missing theta, so theta is checked before the
    // convention.
    expectError<std::runtime_error>(
        [] {
            read(circuitWith([](schema::Component& c) {
                c.mutable_beam_splitter()->set_convention(static_cast<schema::BeamSplitter::Convention>(7));
            }));
        },
        "BS needs theta parameter");
    // With theta present, the convention value 3 is what fails.
    expectError<std::runtime_error>(
        [] {
            read(circuitWith([](schema::Component& c) {
                c.mutable_beam_splitter()->set_convention(static_cast<schema::BeamSplitter::Convention>(3));
                c.mutable_beam_splitter()->mutable_theta();
            }));
        },
        "Unknown beam splitter convention");

    // A phase shifter without a phase still reads, with an automatic parameter in its place.
    const auto freePhase = read(circuitWith([](schema::Component& c) { c.mutable_phase_shifter(); }, 1));
    EXPECT_TRUE(freePhase->components().front().second->getParameter(0)->isAutomatic());
}

TEST(Serializer, ReaderFailures) {
    // Empty input parses as an empty message: no modes, no name, no components.
    const auto empty = read("");
    EXPECT_EQ(empty->nModes(), 0u);
    EXPECT_EQ(empty->name(), "");
    EXPECT_TRUE(empty->components().empty());

    // Each of these byte strings fails protobuf's parse and surfaces as the same generic message.
    for (const std::string& bad : {fromHex({0x22}), fromHex({0x22, 0x05, 0x10}), fromHex({0x0A, 0x02, 0xC3, 0x28}),
                                   fromHex({0x22, 0x07, 0x5A, 0x05, 0x0A, 0x03, 0x12, 0x01, 0xFF}), fromHex({0xFF})})
        expectError<std::runtime_error>([&] { read(bad); }, "Could not parse serialized content");

    // An unassigned component number is kept as an unknown field; the component then has no type.
    expectError<std::runtime_error>(
        [] {
            read(fromHex({0x10, 0x01, 0x22, 0x02, 0x28, 0x01}));
        },
        "Component type not supported by serialization");
    // Each schema kind the reader does not build is refused the same way, and so is a component
    // with nothing set.
    for (const auto& fill : std::vector<std::function<void(schema::Component&)>>{
             [](schema::Component& c) { c.mutable_wave_plate(); }, [](schema::Component& c) { c.mutable_time_delay(); },
             [](schema::Component& c) { c.mutable_loss_channel(); },
             [](schema::Component& c) { c.mutable_compiled_circuit(); }, [](schema::Component&) {}})
        expectError<std::runtime_error>([&] { read(circuitWith(fill)); },
                                        "Component type not supported by serialization");

    // A symbolic matrix member is refused with its own message.
    expectError<std::runtime_error>(
        [] { read(circuitWith([](schema::Component& c) { c.mutable_unitary()->mutable_mat()->mutable_symbolic(); })); },
        "Deserialization of symbolic matrices is not yet supported");
    // A unitary with no matrix at all counts as null.
    expectError<std::invalid_argument>([] { read(circuitWith([](schema::Component& c) { c.mutable_unitary(); })); },
                                       "Matrix must be unitary and not null");
    // A two-mode beam splitter starting at mode 1 would reach mode 2 of a two-mode circuit, so
    // adding it is out of range.
    expectError<std::out_of_range>(
        [] {
            read(circuitWith([](schema::Component& c) {
                c.set_starting_mode(1);
                c.mutable_beam_splitter()->mutable_theta();
            }));
        },
        "Cannot add a 2-mode component on mode 1");
    // On one mode only 0 is a valid entry, so {1} is not a permutation.
    expectError<std::invalid_argument>(
        [] { read(circuitWith([](schema::Component& c) { c.mutable_permutation()->add_permutations(1); }, 1)); },
        "permutationVector is not a permutation");
}

TEST(Serializer, TextThatIsNotUtf8FailsWithoutConsoleOutput) {
    // C3 28 is no UTF-8: in the circuit's name, a component's annotation, a parameter's symbol, and the names of
    // both detector kinds. Both readers throw, and before protobuf 22 its own log line stays off stderr.
    const std::vector<std::pair<std::string, bool>> cases = {
        {fromHex({0x0A, 0x02, 0xC3, 0x28}), false},
        {fromHex({0x22, 0x04, 0x22, 0x02, 0xC3, 0x28}), false},
        {fromHex({0x22, 0x08, 0x5A, 0x06, 0x0A, 0x04, 0x12, 0x02, 0xC3, 0x28}), false},
        {fromHex({0x0A, 0x04, 0x0A, 0x02, 0xC3, 0x28}), true},
        {fromHex({0x12, 0x04, 0x0A, 0x02, 0xC3, 0x28}), true},
    };
    for (const auto& [bytes, detector] : cases) {
        // Stderr is captured for each case so that protobuf's own log output can be checked.
        testing::internal::CaptureStderr();
        expectError<std::runtime_error>(
            [&] {
                std::istringstream in(bytes);
                if (detector) Serial::deserializeDetector(in);
                else deserializeCircuit(in);
            },
            "Could not parse serialized content");
        // The capture is always drained, even when the check below is compiled out, so it does not
        // leak into the next case.
        [[maybe_unused]] const std::string logged = testing::internal::GetCapturedStderr();
#if GOOGLE_PROTOBUF_VERSION < 4022000  // later releases log through Abseil, which the readers leave alone
        EXPECT_EQ(logged, "") << hex(bytes);
#endif
    }
}

TEST(Serializer, UntrustedCountsAreRefusedBeforeUse) {
    // Builds a unitary component with the declared shape and `entries` numeric values, ones at
    // positions 0 and 3 and zeros elsewhere; 2 x 2 with 4 entries is the identity.
    auto matrix = [](int rows, int cols, int entries) {
        return circuitWith([=](schema::Component& c) {
            auto* m = c.mutable_unitary()->mutable_mat();
            m->set_rows(rows);
            m->set_cols(cols);
            auto* numeric = m->mutable_numeric();
            for (int k = 0; k < entries; ++k) numeric->add_data()->set_real_value(k == 0 || k == 3 ? 1.0 : 0.0);
        });
    };
    // The well-formed case reads back as a two-mode component.
    EXPECT_EQ(read(matrix(2, 2, 4))->components().front().second->nModes(), 2u);
    expectError<std::invalid_argument>([&] { read(matrix(-2, -2, 4)); },
                                       "Matrix.rows and Matrix.cols must not be negative");
    // A negative dimension is reported even when the entry count is also wrong.
    expectError<std::invalid_argument>([&] { read(matrix(2, -2, 0)); },
                                       "Matrix.rows and Matrix.cols must not be negative");
    // 65536 x 65536 wraps to 0 in 32 bits: the 64-bit product is compared.
    expectError<std::invalid_argument>([&] { read(matrix(65536, 65536, 0)); },
                                       "Matrix of 65536 x 65536 entries holds 0 entries in Matrix.numeric");
    expectError<std::invalid_argument>([&] { read(matrix(2, 2, 3)); },
                                       "Matrix of 2 x 2 entries holds 3 entries in Matrix.numeric");
    // 2e9 squared is 4e18, still within int64_t, so the true product is compared and four entries
    // are refused.
    expectError<std::invalid_argument>([&] { read(matrix(2000000000, 2000000000, 4)); },
                                       "Matrix of 2000000000 x 2000000000 entries holds 4 entries in Matrix.numeric");
    expectError<std::invalid_argument>(
        [] {
            read(circuitWith([](schema::Component& c) {
                c.mutable_unitary()->mutable_mat()->set_rows(2);
                c.mutable_unitary()->mutable_mat()->set_cols(2);
            }));
        },
        "Matrix of 2 x 2 entries holds 0 entries in Matrix.numeric");
    // A matrix with a shape but no numeric member holds zero entries.
    expectError<std::invalid_argument>(
        [] {
            // set_allocated_mat hands this matrix to the component, which then owns it and deletes
            // it.
            auto* m = new schema::Matrix;
            m->set_rows(3);
            m->set_cols(2);
            for (int k = 0; k < 6; ++k) m->mutable_numeric()->add_data()->set_real_value(k == 0 || k == 3 ? 1 : 0);
            // Six entries fit 3 x 2, so the count check passes, and the non-square matrix then
            // fails the unitary check.
            read(circuitWith([&](schema::Component& c) { c.mutable_unitary()->set_allocated_mat(m); }, 3));
        },
        "Matrix must be unitary and not null");

    expectError<std::invalid_argument>(
        [] {
            // A negative circuit mode count is refused before it is used.
            read(fromHex({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
        },
        "Circuit.n_mode must not be negative");
    expectError<std::invalid_argument>(
        [] {
            read(circuitWith([](schema::Component& c) {
                c.set_starting_mode(-1);
                c.mutable_barrier();
            }));
        },
        "Component.starting_mode must not be negative");
    expectError<std::invalid_argument>(
        [] {
            read(circuitWith([](schema::Component& c) {
                c.set_n_mode(-3);
                c.mutable_barrier();
            }));
        },
        "Component.n_mode must not be negative");
    // A barrier reads its width from Component.n_mode.
    const auto barrier = read(circuitWith([](schema::Component& c) {
        c.set_n_mode(2);
        c.mutable_barrier()->set_visible(true);
    }));
    // The description shows the width 2 taken from n_mode and the visible flag.
    EXPECT_EQ(barrier->components().front().second->describe(), "Barrier(2, 1)");

    // A long permutation reads in linear time and builds no matrix until asked for.
    std::vector<int> reversed(200000);
    // Mode i maps to 199999 - i, which reverses 200000 modes.
    for (int i = 0; i < 200000; ++i) reversed[i] = 199999 - i;
    const auto perm = read(circuitWith(
        [&](schema::Component& c) {
            for (int v : reversed) c.mutable_permutation()->add_permutations(v);
        },
        200000));
    // The vector reads back entry for entry.
    EXPECT_EQ(dynamic_cast<const Permutation&>(*perm->components().front().second).permutationVector(), reversed);
}
