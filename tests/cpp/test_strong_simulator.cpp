/*
 * Tests StrongSimulator settings that never compute amplitudes. These are herald registration,
 * herald mask setup with and without detectors, the photon count a mask uses, mask conditions and
 * their upper limit, detector count checks, and shallow versus deep copies. IdleBackend fills the
 * back-end slot so that copies can be told apart by pointer.
 */
#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "circuit/detector.h"
#include "distributions/fs_function.h"
#include "simulators/strong_simulator.h"

namespace {

// A back-end that computes nothing: the settings and the herald mask never call it, copies only clone it.
class IdleBackend final : public Backend::IProbBackend {
public:
    // Returns a new IdleBackend, so a deep copy holds a back-end pointer distinct from the
    // original.
    std::shared_ptr<IProbBackend> clone() const override { return std::make_shared<IdleBackend>(*this); }
    void set_unitary(Backend::ComplexMatrix) override {}
    void set_input_state(const FockState&) override {}
    void set_mask(std::optional<FsMask>) override {}
    std::vector<FockState> get_states() override { return {}; }
    // Returns a reference, so the vector is kept as a member rather than built per call.
    const std::vector<std::complex<double>>& all_amplitudes() override { return amplitudes; }
    std::vector<double> all_probabilities() override { return {}; }
    FockSpaceFunction distribution() override { return {}; }

    std::vector<std::complex<double>> amplitudes;
};

StrongSimulator makeSimulator() { return StrongSimulator(std::make_shared<IdleBackend>()); }

std::shared_ptr<Detector::ADetector> ppnr(int wires, int max, double e) {
    return std::make_shared<Detector::PPNRDetector>(wires, max, e, std::string("d"));
}

FockState ket(std::vector<int> counts) { return FockState(counts); }

}  // namespace

TEST(StrongSimulatorHeralds, MaskSetup) {
    auto sim = makeSimulator();
    sim.setHeralds({{0, 0}, {1, 2}});
    // Pairs are (mode, expected photons): 0 + 2 gives the 2 heralded photons.
    EXPECT_EQ(sim.heraldPhotons(), 2);
    // With no detectors set, every herald goes into the mask and none is free.
    sim.setupHeraldMask(true);
    EXPECT_TRUE(sim.heraldsInMask());
    EXPECT_TRUE(sim.freeHeraldModes().empty());

    // Lossy detector expecting 0 photons: that mode is free; the lossy one expecting photons is unbounded.
    sim.set_detectors({ppnr(0, 0, 0.5), ppnr(0, 0, 0.5), ppnr(0, 0, 1.0)});
    // With these detectors, the herald expecting 0 photons on mode 0 becomes free, and the one
    // expecting 2 on mode 1 is unbounded.
    EXPECT_EQ(sim.detectorKind(), 3);
    sim.setupHeraldMask(false);
    EXPECT_TRUE(sim.heraldsInMask());
    EXPECT_EQ(sim.freeHeraldModes(), std::vector<int32_t>{0});
    EXPECT_EQ(sim.unboundedHeraldModes(), std::vector<int32_t>{1});

    sim.differentiate_perf = true;
    // With differentiate_perf set, the heralds leave the mask and no mode is listed as unbounded.
    sim.setupHeraldMask(false);
    EXPECT_FALSE(sim.heraldsInMask());
    EXPECT_TRUE(sim.unboundedHeraldModes().empty());

    sim.setHeralds({{0, 0}});  // only free heralds: no mask
    sim.differentiate_perf = false;
    sim.setupHeraldMask(false);
    EXPECT_FALSE(sim.heraldsInMask());
    // Without a mask, makeMask returns nullopt for any input.
    EXPECT_EQ(sim.makeMask(0, ket({1, 0, 0})), std::nullopt);
}

TEST(StrongSimulatorHeralds, MaskPhotonCount) {
    auto sim = makeSimulator();
    sim.setHeralds({{2, 1}, {3, 2}});
    sim.setupHeraldMask(true);
    // The results fit the second argument plus the other photons capped at the 3 heralded ones:
    // 5+min(0,3)=5, 2+min(4,3)=5, 2+min(2,3)=4, and 2 with no heralds.
    EXPECT_EQ(sim.maskPhotonCount(5, 5), 5);
    EXPECT_EQ(sim.maskPhotonCount(6, 2), 5);  // the other groups hold 4 photons, capped at the 3 heralded
    EXPECT_EQ(sim.maskPhotonCount(4, 2), 4);
    sim.setHeralds({});
    sim.setupHeraldMask(true);
    EXPECT_EQ(sim.maskPhotonCount(6, 2), 2);
}

TEST(StrongSimulatorHeralds, MaskConditions) {
    auto sim = makeSimulator();
    sim.setHeralds({{1, 0}, {2, 3}, {4, 32}});
    sim.setupHeraldMask(true);
    const auto mask = sim.makeMask(0, ket({1, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(mask.has_value());
    EXPECT_EQ(mask->conditions(), std::vector<std::string>{" 03 P "});
    EXPECT_EQ(mask->n(), 1);
    // With 0 the mask's n is 1, the photon count of the input ket. With 7 it is 7.
    EXPECT_EQ(sim.makeMask(7, ket({1, 0, 0, 0, 0, 0}))->n(), 7);

    sim.setHeralds({{0, 33}});
    sim.setupHeraldMask(true);
    try {
        // 33 expected photons goes past the 32 accepted in the previous case and throws.
        sim.makeMask(0, ket({1, 0}));
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Cannot simulate an herald expecting more than 32 detected photons");
    }
}

TEST(StrongSimulatorSettings, DetectorCountAndCopies) {
    auto sim = makeSimulator();
    // With no detectors set, any state length passes, even -1.
    EXPECT_NO_THROW(sim.checkDetectorCount(-1));
    sim.set_detectors({ppnr(0, 1, 1.0), ppnr(0, 0, 1.0)});
    EXPECT_EQ(sim.detectorKind(), 2);
    try {
        sim.checkDetectorCount(3);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "State length (3) and detector count (2) do not match");
    }
    // The copy constructor shares the back-end and detector pointers, while deepCopy makes new
    // ones and keeps detectorKind.
    const StrongSimulator shallow(sim);
    const StrongSimulator deep = sim.deepCopy();
    EXPECT_EQ(shallow.backend(), sim.backend());
    EXPECT_EQ(shallow.detectors()[0], sim.detectors()[0]);
    EXPECT_NE(deep.backend(), sim.backend());
    EXPECT_NE(deep.detectors()[0], sim.detectors()[0]);
    EXPECT_EQ(deep.detectorKind(), 2);
}
