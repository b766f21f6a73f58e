/*
 * Checks MziMatrix against the circuit it models and runs RectangularDecomposer from start to
 * finish. The first test builds the two-mode chain of phase shifter, beam splitter, phase shifter
 * and beam splitter, then compares its unitary with MziMatrix entry by entry. The second
 * decomposes a 3x3 unitary, reads the mesh back with and without the phase-correction layer, and
 * checks the errors and the stored state across failed calls.
 */
#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>

#include "optimizer/rectangular_decomposer.h"

using namespace Circuit;
using Backend::ComplexMatrix;

TEST(MziMatrix, IsTheProductOfItsFourComponents) {
    const double alpha = 0.8, beta = -2.1;
    CompositeCircuit mzi(2, "");
    mzi.add(0u, std::make_shared<PhaseShifter>(alpha));
    mzi.add(0u, std::make_shared<BeamSplitter_Rx>(std::numbers::pi / 2));
    mzi.add(0u, std::make_shared<PhaseShifter>(beta));
    mzi.add(0u, std::make_shared<BeamSplitter_Rx>(std::numbers::pi / 2));
    const ComplexMatrix u = mzi.computeUnitary();
    const MziMatrix m(alpha, beta);
    // The tolerance is 1e-15, so the closed form must match the component product to rounding.
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) EXPECT_LT(std::abs(m(r, c) - u(r, c)), 1e-15) << r << c;
    // Each pair has one index outside 0..1, which are the only valid rows and columns.
    for (const auto& [r, c] : {std::pair{2, 0}, std::pair{0, -1}, std::pair{-1, 0}, std::pair{1, 2}}) {
        try {
            (void)m(r, c);
            ADD_FAILURE();
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "invalid index for MZI matrix");
        }
    }
}

TEST(RectangularDecomposer, MeshTimesPhasesIsTheTarget) {
    // A real orthogonal 3x3 matrix with no zero entry, then complex phases on its columns.
    const double c = std::cos(0.4), s = std::sin(0.4), c2 = std::cos(1.1), s2 = std::sin(1.1);
    ComplexMatrix a = ComplexMatrix::Identity(3, 3), b = ComplexMatrix::Identity(3, 3);
    a.block(0, 0, 2, 2) << c, -s, s, c;
    b.block(1, 1, 2, 2) << c2, -s2, s2, c2;
    ComplexMatrix u = a * b * a;
    for (int k = 0; k < 3; ++k) u.col(k) *= std::polar(1.0, 0.3 * k + 0.2);

    RectangularDecomposer d(1e-6);
    // No mesh exists before the first decompose, so asking for one throws.
    EXPECT_THROW(d.getInterferometer(false), std::runtime_error);
    d.decompose(u);
    EXPECT_EQ(d.fitCount(), 5u);  // three in the first pass, then one for each of the two left MZIs
    EXPECT_GT(d.evaluationCount(), 3u);
    const auto mesh = d.getInterferometer(false);
    EXPECT_EQ(mesh->name(), "Rectangular interferometer");
    // Three MZIs of four components each make 12.
    EXPECT_EQ(mesh->components().size(), 12u);
    EXPECT_EQ(d.getInterferometer(false), mesh);  // the stored circuit itself
    const auto full = d.getInterferometer(true);
    EXPECT_EQ(full->name(), "Rectangular interferometer with phase correction");
    // The correction adds three components to the mesh's 12.
    ASSERT_EQ(full->components().size(), 15u);
    EXPECT_EQ(full->components().front().second, mesh->components().front().second);  // shared, not copied
    EXPECT_LT((full->computeUnitary() - u).cwiseAbs().maxCoeff(), 1e-9);

    try {
        d.decompose(ComplexMatrix::Identity(2, 3));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Rectangular decomposition only works for unitary matrices");
    }
    // With precision zero the fit cannot meet its tolerance, so decomposition fails.
    d.setPrecision(0.0);
    try {
        d.decompose(u);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "RectangularDecomposer: decomposition failed");
    }
    // A failed decompose keeps the mesh from the last successful one.
    EXPECT_EQ(d.getInterferometer(false), mesh);
}
