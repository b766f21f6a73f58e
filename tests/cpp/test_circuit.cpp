/*
 * Checks the circuit layer from C++: the naming, values and text of parameters, how
 * VariableManager groups and merges them, the unitaries of the single components, and
 * CompositeCircuit's product order, placement, flattening, text and visitor dispatch. Matrices are
 * compared with expectNear against hand-built ones, mostly 2×2 ones from mat2. Parameters come
 * from named (free, shared through the same pointer) or fixed (valued, unnamed). Automatic names
 * follow a running counter, so the tests compare numbers relative to each other. One test changes
 * the shared unitary check precision and restores it afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "circuit/composite_circuit.h"
#include "runtime/config.h"

using namespace Circuit;
using Backend::ComplexMatrix;
using Symb::Parameter;
using cd = std::complex<double>;
constexpr double pi = std::numbers::pi;

namespace {

// The comma initializer fills row by row, so mat2(a, b, c, d) is [[a, b], [c, d]].
ComplexMatrix mat2(cd a, cd b, cd c, cd d) {
    ComplexMatrix m(2, 2);
    m << a, b, c, d;
    return m;
}

// The shapes are asserted first so that the subtraction never mixes sizes; then the largest
// absolute entry difference must stay within the tolerance, and both matrices are printed on
// failure.
void expectNear(const ComplexMatrix& actual, const ComplexMatrix& expected, double tolerance = 1e-12) {
    ASSERT_EQ(actual.rows(), expected.rows());
    ASSERT_EQ(actual.cols(), expected.cols());
    EXPECT_LE((actual - expected).cwiseAbs().maxCoeff(), tolerance) << actual << "\nexpected\n" << expected;
}

std::shared_ptr<Parameter> named(const std::string& name) { return std::make_shared<Parameter>(name); }
std::shared_ptr<Parameter> fixed(double value) { return std::make_shared<Parameter>(value); }

/// The number in an automatic name "__N".
unsigned long automaticNumber(const Parameter& p) {
    EXPECT_TRUE(p.isAutomatic());
    EXPECT_EQ(p.name().rfind("__", 0), 0u);
    // The digits after the "__" prefix; stoul throws if there are none.
    return std::stoul(p.name().substr(2));
}

template <class T>
std::string text(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

}  // namespace

TEST(Parameter, AutomaticNamesFollowTheCounterAndCopiesRedraw) {
    Parameter a, b;
    EXPECT_FALSE(a.isFixed());
    EXPECT_EQ(automaticNumber(b), automaticNumber(a) + 1);
    // An empty name draws the next automatic name, like the default constructor.
    Parameter empty{std::string()};
    EXPECT_EQ(automaticNumber(empty), automaticNumber(b) + 1);
    // A name given explicitly is never automatic, even one that looks like an automatic name.
    Parameter explicit5{std::string("__5")};
    EXPECT_FALSE(explicit5.isAutomatic());
    EXPECT_EQ(explicit5.name(), "__5");

    a.setValue(2.5);
    // A copy of an automatic parameter draws a new number but keeps the value; the copy of a named
    // one keeps the name.
    const Parameter copy(a);
    EXPECT_EQ(automaticNumber(copy), automaticNumber(empty) + 1);
    EXPECT_TRUE(copy.isFixed());
    EXPECT_EQ(copy.value(), 2.5);
    const Parameter phi{std::string("phi")}, phiCopy(phi);
    EXPECT_EQ(phiCopy.name(), "phi");
    EXPECT_FALSE(phiCopy.isAutomatic());
}

TEST(Parameter, ValuesAndTextForms) {
    const Parameter half(0.5);
    EXPECT_TRUE(half.isFixed());
    EXPECT_EQ(half.name(), "");
    EXPECT_EQ(half.value(), 0.5);
    EXPECT_EQ(text(half), "0.5");
    EXPECT_EQ(text(Parameter(0.0)), "0");
    // Values print with six significant digits, so π/2 gives 1.5708 and 1e-7 gives 1e-07.
    EXPECT_EQ(text(Parameter(pi / 2)), "1.5708");
    EXPECT_EQ(text(Parameter(1e-7)), "1e-07");
    EXPECT_EQ(text(Parameter()), "");

    Parameter phi{std::string("phi")};
    EXPECT_EQ(text(phi), "\"phi\"");
    // The inner catch checks the message and rethrows, so that EXPECT_THROW still sees the
    // exception type.
    EXPECT_THROW(
        {
            try {
                (void)phi.value();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Parameter has no value");
                throw;
            }
        },
        std::runtime_error);
    phi.setValue(1.0);
    EXPECT_EQ(phi.value(), 1.0);
    EXPECT_EQ(phi.name(), "phi");
    EXPECT_EQ(text(phi), "1");  // the name of a fixed parameter is never written
}

TEST(VariableManager, GroupsByNameAndMergesInNameOrder) {
    Symb::VariableManager m;
    // A fixed parameter forms no group.
    m.add(fixed(1.0));
    EXPECT_TRUE(m.groups().empty());
    const auto x1 = named("x"), x2 = named("x");
    m.add(x1);
    m.add(x2);
    ASSERT_EQ(m.groups().size(), 1u);
    EXPECT_EQ(m.groups()[0].size(), 2u);
    // Two parameters with the same name share a group and count as one free variable.
    EXPECT_EQ(m.countFreeVariables(), 1);

    // (b, a) merged into a manager holding a: the a entries join, b comes after.
    Symb::VariableManager other;
    const auto b = named("b"), a = named("a"), localA = named("a");
    other.add(b);
    other.add(a);
    Symb::VariableManager local;
    local.add(localA);
    // The a from other joins the local a group; b, added to other first, comes after it in name
    // order.
    local.merge(other);
    ASSERT_EQ(local.groups().size(), 2u);
    EXPECT_EQ(local.groups()[0], (Symb::VariableManager::Group{localA, a}));
    EXPECT_EQ(local.groups()[1], (Symb::VariableManager::Group{b}));

    Symb::VariableManager empty;
    empty.merge(other);
    EXPECT_EQ(empty.groups()[0][0], a);
    EXPECT_EQ(empty.groups()[1][0], b);

    // Byte order: "__10" before "__2", and automatic names before letters.
    Symb::VariableManager digits, sorted;
    for (const char* name : {"z", "__2", "__10"}) digits.add(named(name));
    sorted.merge(digits);
    EXPECT_EQ(sorted.groups()[0][0]->name(), "__10");
    EXPECT_EQ(sorted.groups()[1][0]->name(), "__2");
    EXPECT_EQ(sorted.groups()[2][0]->name(), "z");

    // Fixing every parameter keeps all three groups; only the free count drops to zero.
    for (auto& group : sorted.groups())
        for (auto& p : group) p->setValue(0.0);
    EXPECT_EQ(sorted.countFreeVariables(), 0);
    EXPECT_EQ(sorted.groups().size(), 3u);
}

TEST(Components, BeamSplitterConventionsAgainstHandWrittenMatrices) {
    const cd i(0, 1);
    // With c = cos(θ/2) and s = sin(θ/2), H is [[c, s], [s, -c]], Rx is [[c, is], [is, c]] and Ry
    // is [[c, -s], [s, c]]; for θ = π, Ry gives [[0, -1], [1, 0]].
    expectNear(BeamSplitter_H(0.0).computeUnitary(), mat2(1, 0, 0, -1));
    expectNear(BeamSplitter_Ry(pi).computeUnitary(), mat2(0, -1, 1, 0));
    expectNear(BeamSplitter_Rx(pi).computeUnitary(), mat2(0, i, i, 0));
    const double c = std::cos(0.35), s = std::sin(0.35);
    expectNear(BeamSplitter_H(0.7).computeUnitary(), mat2(c, s, s, -c));
    expectNear(BeamSplitter_Rx(0.7).computeUnitary(), mat2(c, i * s, i * s, c));
    expectNear(BeamSplitter_Ry(0.7).computeUnitary(), mat2(c, -s, s, c));

    // Output phases scale rows, input phases columns.
    expectNear(BeamSplitter_Rx(fixed(0), fixed(0), fixed(0), fixed(pi / 2), fixed(0)).computeUnitary(),
               mat2(i, 0, 0, 1));
    // The argument after the angle is the phase of input 0: π/2 multiplies column 0 of Rx(0.7) by
    // i, so (0,0) = i·c and (1,0) = i·i·s.
    expectNear(BeamSplitter_Rx(fixed(0.7), fixed(pi / 2), fixed(0), fixed(0), fixed(0)).computeUnitary(),
               mat2(i * c, i * s, i * i * s, c));
    const double tl = 0.1, bl = 0.2, tr = 0.3, br = 0.4;
    const ComplexMatrix general =
        BeamSplitter_Ry(fixed(0.7), fixed(tl), fixed(bl), fixed(tr), fixed(br)).computeUnitary();
    ComplexMatrix out = ComplexMatrix::Zero(2, 2), in = ComplexMatrix::Zero(2, 2);
    out.diagonal() << std::polar(1.0, tr), std::polar(1.0, br);
    in.diagonal() << std::polar(1.0, tl), std::polar(1.0, bl);
    // The general matrix is diag(e^{i tr}, e^{i br}) · Ry(0.7) · diag(e^{i tl}, e^{i bl}).
    expectNear(general, out * mat2(c, -s, s, c) * in);
}

TEST(Components, SharedVariablesOfABeamSplitter) {
    const auto t = named("t"), a = named("a");
    BeamSplitter_H bs(t, a, a, fixed(0), fixed(0));
    ASSERT_EQ(bs.variables()->groups().size(), 2u);
    // The component's own manager keeps its slot order, t before a; the composite test further
    // down sees name order because the composite merges each manager.
    EXPECT_EQ(bs.variables()->groups()[0][0], t);
    EXPECT_EQ(bs.countFreeVariables(), 2);
    EXPECT_EQ(bs.describe(), "BeamSplitter_H(\"t\",\"a\",\"a\",0,0)");

    // Three values for two free variables are refused, and neither parameter has been given a
    // value.
    EXPECT_THROW(bs.setAllVariableValues({1, 2, 3}), std::runtime_error);
    EXPECT_FALSE(t->isFixed());
    EXPECT_FALSE(a->isFixed());
    EXPECT_THROW(bs.computeUnitary(), std::runtime_error);

    // Values are taken in group order: t = 0.5, and 0.25 for a, which both a slots share.
    bs.setAllVariableValues({0.5, 0.25});
    EXPECT_EQ(t->value(), 0.5);
    EXPECT_EQ(bs.getParameter(2)->value(), 0.25);
    EXPECT_EQ(bs.countFreeVariables(), 0);
    // Indexes outside the five slots throw, negative ones included.
    EXPECT_THROW(bs.getParameter(5), std::out_of_range);
    EXPECT_THROW(bs.getParameter(-1), std::out_of_range);
}

TEST(Components, ClonesHaveNewParameters) {
    const auto t = named("t");
    BeamSplitter_Rx bs(t, fixed(0), fixed(0), fixed(0), fixed(0));
    const auto clone = bs.clone();
    // Cloning gives new Parameter objects under the same name.
    EXPECT_NE(clone->getParameter(0), t);
    EXPECT_EQ(clone->getParameter(0)->name(), "t");
    EXPECT_NE(dynamic_cast<BeamSplitter_Rx*>(clone.get()), nullptr);

    const auto automatic = std::make_shared<Parameter>();
    const auto clone2 = BeamSplitter_Rx(automatic, fixed(0), fixed(0), fixed(0), fixed(0)).clone();
    EXPECT_TRUE(clone2->getParameter(0)->isAutomatic());
    EXPECT_NE(clone2->getParameter(0)->name(), automatic->name());
    // An automatic parameter without a value prints as nothing in describe().
    EXPECT_EQ(clone2->describe(), "BeamSplitter_Rx(,0,0,0,0)");

    // A short parameter list (an empty pointer was skipped) fails when read.
    BeamSplitter_H shortList(nullptr, fixed(0), fixed(0), fixed(0), fixed(0));
    EXPECT_THROW(shortList.computeUnitary(), std::out_of_range);
    EXPECT_THROW(shortList.describe(), std::out_of_range);
    EXPECT_THROW(shortList.clone(), std::out_of_range);
}

TEST(Components, PhaseShifterBarrierPermutationUnitary) {
    // PhaseShifter(π) is the 1×1 matrix e^{iπ} = -1.
    expectNear(PhaseShifter(pi).computeUnitary(), ComplexMatrix::Constant(1, 1, -1.0));
    EXPECT_EQ(PhaseShifter(0.5).describe(), "PhaseShifter(0.5)");
    expectNear(Barrier(3, true).computeUnitary(), ComplexMatrix::Identity(3, 3));
    // The polarization flag prints as 1 or 0.
    EXPECT_EQ(Barrier(3, true).describe(), "Barrier(3, 1)");
    EXPECT_EQ(Barrier(2, false).describe(), "Barrier(2, 0)");

    const Permutation p({1, 2, 0});
    EXPECT_EQ(p.nModes(), 3u);
    EXPECT_EQ(p.name(), "PERM");
    EXPECT_FALSE(p.use_polarization());
    ComplexMatrix expected = ComplexMatrix::Zero(3, 3);
    expected(0, 1) = expected(1, 2) = expected(2, 0) = 1.0;
    // Row i has its 1 in column v[i]: for {1, 2, 0}, row 0 has it in column 1.
    expectNear(p.computeUnitary(), expected);
    EXPECT_EQ(p.describe(), "PERM({1, 2, 0})");
    // Duplicates, values out of range, negative values and gaps all get the same message; only an
    // empty vector has its own.
    for (const auto& bad : std::vector<std::vector<int>>{{0, 0}, {1, 2}, {-1, 0}, {0, 2, 1, 4}}) {
        try {
            Permutation{bad};
            ADD_FAILURE();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "permutationVector is not a permutation");
        }
    }
    try {
        Permutation{std::vector<int>{}};
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "permutationVector is empty");
    }

    const Unitary id(ComplexMatrix::Identity(2, 2), "id", false);
    // Entries print as (re,im), with rows separated by a newline.
    EXPECT_EQ(id.describe(), "Unitary(ComplexMatrix((1,0) (0,0)\n(0,0) (1,0)), \"id\", false)");
    // Entries are right-aligned to the widest entry of the whole matrix.
    const Unitary swap(mat2(0, -1, 1, 0), "s", false);
    EXPECT_EQ(swap.describe(), "Unitary(ComplexMatrix( (0,0) (-1,0)\n (1,0)  (0,0)), \"s\", false)");

    // With polarization a 4×4 matrix covers two modes, half its rows.
    EXPECT_EQ(Unitary(ComplexMatrix::Identity(4, 4), "", true).nModes(), 2u);
    auto expectRefused = [](const ComplexMatrix& m, bool polarization, const char* message) {
        try {
            Unitary(m, "u", polarization);
            ADD_FAILURE() << message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), message);
        }
    };
    expectRefused(ComplexMatrix(0, 0), false, "Matrix must be unitary and not null");
    expectRefused(ComplexMatrix::Identity(3, 3), true, "Polarization matrix should have an even number of rows/col");
    expectRefused(ComplexMatrix::Identity(3, 2), false, "Matrix must be unitary and not null");  // orthonormal columns
    expectRefused(mat2(1, 1, 0, 1), false, "Matrix must be unitary and not null");
    // A NaN entry fails the unitarity check as well.
    expectRefused(mat2(std::nan(""), 0, 0, 1), false, "Matrix must be unitary and not null");
}

// clone() checks the matrix again with the precision in force at that time: an off-diagonal 1e-4
// passes at 1e-3 but fails at 1e-9.
TEST(Components, UnitaryCloneUsesThePrecisionInForce) {
    const double saved = config().unitary_check_precision;
    ComplexMatrix almost = ComplexMatrix::Identity(2, 2);
    almost(0, 1) = 1e-4;
    config().unitary_check_precision = 1e-3;
    const Unitary u(almost, "u", false);
    config().unitary_check_precision = 1e-9;
    EXPECT_THROW(u.clone(), std::invalid_argument);
    // The saved value goes back because config() is read by later tests too.
    config().unitary_check_precision = saved;
}

TEST(Composite, ProductOrderPlacementAndFit) {
    const double phi = 0.3;
    CompositeCircuit empty(3, "");
    // A composite without components gives the identity of its mode count.
    expectNear(empty.computeUnitary(), ComplexMatrix::Identity(3, 3));

    CompositeCircuit three(3, "");
    three.add(2u, std::make_shared<PhaseShifter>(phi));
    ComplexMatrix diag = ComplexMatrix::Identity(3, 3);
    diag(2, 2) = std::polar(1.0, phi);
    expectNear(three.computeUnitary(), diag);

    CompositeCircuit four(4, "");
    four.add(2u, std::make_shared<BeamSplitter_H>(0.0));
    // A 2-mode component at position 3 of 4 modes overruns, and 0xFFFFFFFF is refused the same
    // way, with the position in the message.
    for (uint32_t position : {3u, 0xFFFFFFFFu}) {
        try {
            four.add(position, std::make_shared<BeamSplitter_H>(0.0));
            ADD_FAILURE();
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot add a 2-mode component on mode " + std::to_string(position));
        }
    }
    // Failed adds leave nothing behind.
    EXPECT_EQ(four.components().size(), 1u);

    // First-added acts first: B . diag(e^{i phi}, 1) when the phase shifter comes first.
    const ComplexMatrix b = BeamSplitter_Rx(pi / 2).computeUnitary();
    ComplexMatrix p = ComplexMatrix::Identity(2, 2);
    p(0, 0) = std::polar(1.0, phi);
    CompositeCircuit before(2, ""), after(2, "");
    before.add(0u, std::make_shared<PhaseShifter>(phi));
    before.add(0u, std::make_shared<BeamSplitter_Rx>(pi / 2));
    after.add(0u, std::make_shared<BeamSplitter_Rx>(pi / 2));
    after.add(0u, std::make_shared<PhaseShifter>(phi));
    // A later component multiplies on the left, so phase shifter then beam splitter gives b · p.
    expectNear(before.computeUnitary(), b * p);
    expectNear(after.computeUnitary(), p * b);

    // A polarization unitary's matrix is twice its mode count: refused in a product, not read past.
    CompositeCircuit polar(2, "");
    polar.add(0u, std::make_shared<Unitary>(ComplexMatrix::Identity(4, 4), "", true));
    // The mismatch between matrix size and mode count is reported as invalid_argument.
    EXPECT_THROW(polar.computeUnitary(), std::invalid_argument);
}

TEST(Composite, FlatteningCopiesMergingAndText) {
    auto inner = std::make_shared<CompositeCircuit>(3, "inner");
    inner->add(2u, std::make_shared<PhaseShifter>(0.4));
    inner->add(0u, std::make_shared<BeamSplitter_Ry>(1.1));
    auto outer = std::make_shared<CompositeCircuit>(4, "outer");
    outer->add(0u, std::make_shared<BeamSplitter_H>(0.2));
    outer->add(1u, std::static_pointer_cast<ACircuit>(inner));

    // Flattening lifts the inner components with the outer offset: the phase shifter at inner 2
    // lands at 3, the Ry at inner 0 lands at 1, and the copy has no name.
    const CompositeCircuit flat(outer, true);
    EXPECT_EQ(flat.name(), "");
    ASSERT_EQ(flat.components().size(), 3u);
    auto it = flat.components().begin();
    EXPECT_EQ((++it)->first, 3u);
    EXPECT_NE(dynamic_cast<PhaseShifter*>(it->second.get()), nullptr);
    EXPECT_EQ((++it)->first, 1u);
    expectNear(flat.computeUnitary(), outer->computeUnitary());

    const CompositeCircuit shallow(outer, false);
    EXPECT_EQ(shallow.name(), "");
    EXPECT_EQ(shallow.components().size(), 2u);
    // A shallow copy keeps the inner composite as one entry, but a copy of it, not the same
    // pointer.
    EXPECT_NE(shallow.components().back().second, inner);
    const auto copy = outer->clone();
    EXPECT_EQ(static_cast<CompositeCircuit&>(*copy).name(), "outer");
    // clone() keeps the name and gives the same unitary.
    expectNear(copy->computeUnitary(), outer->computeUnitary());

    auto pair = std::make_shared<CompositeCircuit>(2, "");
    const auto ps = std::make_shared<PhaseShifter>(0.1);
    pair->add(0u, ps);
    pair->add(1u, std::make_shared<PhaseShifter>(0.2));
    CompositeCircuit merged(4, "");
    // With merging, the pair's components are placed one by one at 2 and 3, and the pointers are
    // kept, not copied.
    merged.add(2, pair, true);
    ASSERT_EQ(merged.components().size(), 2u);
    EXPECT_EQ(merged.components().front().first, 2u);
    EXPECT_EQ(merged.components().front().second, ps);
    EXPECT_EQ(merged.components().back().first, 3u);
    // At position 3 the first phase shifter fits on mode 3, while the second would land on mode 4
    // and throws.
    EXPECT_THROW(merged.add(3, pair, true), std::out_of_range);
    EXPECT_EQ(merged.components().size(), 3u);  // the entry placed before the failing one stays

    // With no name, the header shows only the mode count.
    EXPECT_EQ(CompositeCircuit(1, "").describe(), "[ modes: 1\n]");
    CompositeCircuit mzi(2, "mzi");
    mzi.add(0u, std::make_shared<BeamSplitter_Rx>(pi / 2));
    mzi.add(1u, std::make_shared<PhaseShifter>(0.5));
    EXPECT_EQ(mzi.describe(),
              "[ modes: 2, name: mzi\nBeamSplitter_Rx(1.5708,0,0,0,0), h pos: 0\nPhaseShifter(0.5), h pos: 1\n]");
}

TEST(Composite, VariablesOfComponents) {
    const auto phi = named("phi");
    CompositeCircuit c(2, "");
    c.add(0u, std::make_shared<PhaseShifter>(phi));
    c.add(1u, std::make_shared<PhaseShifter>(phi));
    ASSERT_EQ(c.variables()->groups().size(), 1u);
    // The shared phi forms one group with two entries, so one value sets both.
    EXPECT_EQ(c.variables()->groups()[0].size(), 2u);
    c.setAllVariableValues({0.25});
    EXPECT_EQ(phi->value(), 0.25);
    EXPECT_EQ(c.countFreeVariables(), 0);

    // Component by component in adding order, within one component by name.
    CompositeCircuit order(2, "");
    order.add(0u, std::make_shared<BeamSplitter_H>(named("t"), named("b"), named("a"), fixed(0), fixed(0)));
    order.add(0u, std::make_shared<PhaseShifter>(named("0")));
    const auto& groups = order.variables()->groups();
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[0][0]->name(), "a");
    EXPECT_EQ(groups[1][0]->name(), "b");
    EXPECT_EQ(groups[2][0]->name(), "t");
    EXPECT_EQ(groups[3][0]->name(), "0");
}

namespace {

// Records the overload that each accept() reaches, by class.
struct RecordingVisitor : ICircuitVisitor {
    std::vector<std::string> calls;
    void visit(Barrier&) override { calls.push_back("barrier"); }
    void visit(Permutation&) override { calls.push_back("permutation"); }
    void visit(Unitary&) override { calls.push_back("unitary"); }
    void visit(CompositeCircuit&) override { calls.push_back("composite"); }
    void visit(PhaseShifter&) override { calls.push_back("ps"); }
    void visit(BeamSplitter_H&) override { calls.push_back("H"); }
    void visit(BeamSplitter_Ry&) override { calls.push_back("Ry"); }
    void visit(BeamSplitter_Rx&) override { calls.push_back("Rx"); }
};

}  // namespace

TEST(Composite, VisitorDispatchesByClass) {
    RecordingVisitor v;
    auto composite = std::make_shared<CompositeCircuit>(2, "");
    composite->add(0u, std::make_shared<PhaseShifter>(0.0));
    for (const std::shared_ptr<ACircuit>& c : std::vector<std::shared_ptr<ACircuit>>{
             std::make_shared<Permutation>(std::vector<int>{0}), composite,
             std::make_shared<Unitary>(ComplexMatrix::Identity(1, 1), "", false), std::make_shared<Barrier>(1, true),
             std::make_shared<BeamSplitter_H>(0.0), std::make_shared<BeamSplitter_Ry>(0.0),
             std::make_shared<BeamSplitter_Rx>(0.0), std::make_shared<PhaseShifter>(0.0)})
        c->accept(v);
    // A composite is recorded once and its phase shifter is not visited, so accept() does not walk
    // into the children.
    EXPECT_EQ(v.calls,
              (std::vector<std::string>{"permutation", "composite", "unitary", "barrier", "H", "Ry", "Rx", "ps"}));
}
