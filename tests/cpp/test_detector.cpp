/*
 * Checks the detectors through their public calls. The kind codes, the fixed detections and the
 * count distributions are each compared with a closed form, with brute-force enumeration over
 * splitter leaves, or with an unmemoised copy of the recursion. Small helpers build detectors of
 * each type and the reference values. Further tests cover binomials beyond 64 bits, clones keeping
 * their cache, visitor dispatch, random draws against the distribution, and the combined kind of a
 * detector list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "circuit/detector.h"
#include "runtime/random.h"

using Detector::ADetector;
using Detector::BSLayeredDetector;
using Detector::PPNRDetector;

namespace {

// Passes the wire count, the cap and the efficiency in that order, with the name "d".
std::shared_ptr<ADetector> ppnr(int wires, int max, double e) {
    return std::make_shared<PPNRDetector>(wires, max, e, std::string("d"));
}

std::shared_ptr<ADetector> layered(int layers, double r) {
    return std::make_shared<BSLayeredDetector>(layers, r, std::string("b"));
}

// Both vectors must have equal length, and each entry must lie within `tol` of its counterpart.
void expectNear(const std::vector<double>& got, const std::vector<double>& want, double tol = 1e-12) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], tol) << "entry " << k;
}

// The recursion over the last photon, evaluated as written, without memoisation.
double plainRecursion(int k, int n, int wires, double e) {
    if (k == 0) return std::pow(1.0 - e, n);
    if (n < k) return 0.0;
    // With no wires, each photon is detected with probability e on its own: a binomial.
    if (wires == 0) return Detector::binomialDouble(n, k) * std::pow(e, k) * std::pow(1.0 - e, n - k);
    const double N = wires;
    // The last photon is detected with probability e. It then lands on one of the wires - k + 1
    // wires still free, giving the k-th detection, or on one of the k already hit; otherwise it is
    // lost. For wires = 2, e = 1, n = 2: P(1,1) = 2 * P(0,0) / 2 = 1, so P(1,2) = 0.5 * P(1,1) =
    // 0.5.
    return (static_cast<double>(wires - k + 1) * plainRecursion(k - 1, n - 1, wires, e) * e) / N +
           (e * k / N + (1.0 - e)) * plainRecursion(k, n - 1, wires, e);
}

// Stirling numbers of the second kind.
double stirling2(int n, int k) {
    // Fills the table with S(i, j) = j S(i-1, j) + S(i-1, j-1) from S(0,0) = 1; for example S(3,2)
    // = 3.
    std::vector<std::vector<double>> s(n + 1, std::vector<double>(k + 1, 0.0));
    s[0][0] = 1.0;
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= std::min(i, k); ++j) s[i][j] = j * s[i - 1][j] + s[i - 1][j - 1];
    return s[n][k];
}

// Click counts of n photons over a tree of `layers` splitters, by enumerating every arrangement of photons on
// the 2^layers leaves, each leaf's share taken layer by layer.
std::vector<double> enumeratedClicks(int layers, double r, int n) {
    const int leaves = 1 << layers;
    std::vector<double> v(n + 1, 0.0);
    std::vector<int> counts(leaves, 0);
    // Probability that one photon reaches leaf `leaf`: r for each reflected (bit 0) branch, 1 - r otherwise.
    auto leafProb = [&](int leaf) {
        double p = 1.0;
        // The most significant bit stands for the first layer: bit 0 takes the r branch and bit 1
        // the 1 - r branch.
        for (int l = 0; l < layers; ++l) p *= ((leaf >> (layers - 1 - l)) & 1) ? 1.0 - r : r;
        return p;
    };
    // Places photons leaf by leaf and multiplies the binomial choices, C(left, c), into the
    // multinomial coefficient. The last leaf takes whatever is left.
    std::function<void(int, int, double)> place = [&](int leaf, int left, double multinomial) {
        if (leaf == leaves - 1) {
            counts[leaf] = left;
            double p = multinomial;
            int clicks = 0;
            for (int j = 0; j < leaves; ++j) {
                p *= std::pow(leafProb(j), counts[j]);
                clicks += counts[j] > 0;
            }
            v[clicks] += p;
            return;
        }
        for (int c = 0; c <= left; ++c) {
            counts[leaf] = c;
            place(leaf + 1, left - c, multinomial * Detector::binomialDouble(left, c));
        }
    };
    place(0, n, 1.0);
    return v;
}

}  // namespace

// Lossless with no cap passes the count through (kind 0). A cap of 1 gives 1 for any nonzero count
// (kind 1), and a larger cap clips at it (kind 2). A NaN efficiency and a layered detector both
// report kind 3.
TEST(Detector, KindsAndDeterministicDetections) {
    const auto perfect = ppnr(0, 0, 1.0);
    EXPECT_EQ(perfect->kind(), 0);
    EXPECT_EQ(perfect->detect(7), 7);
    expectNear(perfect->computeDistribution(3), {0, 0, 0, 1});

    for (int wires : {0, 4}) {
        const auto threshold = ppnr(wires, 1, 1.0);
        EXPECT_EQ(threshold->kind(), 1);
        EXPECT_EQ(threshold->detect(0), 0);
        EXPECT_EQ(threshold->detect(5), 1);
        expectNear(threshold->computeDistribution(3), {0, 1, 0, 0});
    }

    const auto capped = ppnr(0, 3, 1.0);
    EXPECT_EQ(capped->kind(), 2);
    EXPECT_EQ(capped->detect(5), 3);
    EXPECT_EQ(capped->detect(2), 2);

    EXPECT_EQ(ppnr(0, 0, std::nan(""))->kind(), 3);
    EXPECT_EQ(layered(2, 0.5)->kind(), 3);
    EXPECT_EQ(layered(2, 0.5)->efficiency(), 1.0);
    EXPECT_EQ(ppnr(0, 0, 0.25)->efficiency(), 0.25);
}

TEST(Detector, ProbabilisticDistributions) {
    // Efficiency 0.5 and two photons: 0.25, 0.5 and 0.25, the binomial losses.
    expectNear(ppnr(0, 0, 0.5)->computeDistribution(2), {0.25, 0.5, 0.25});

    const auto wires = ppnr(2, 0, 1.0);
    EXPECT_EQ(wires->kind(), 3);
    EXPECT_TRUE(wires->isDeterministic(1));
    EXPECT_EQ(wires->detect(1), 1);
    // Two lossless wires: both photons hit the same wire with probability 1/2.
    expectNear(wires->computeDistribution(2), {0, 0.5, 0.5});

    const auto lossy = ppnr(0, 0, 0.9);
    EXPECT_FALSE(lossy->isDeterministic(1));
    expectNear(lossy->computeDistribution(1), {0.1, 0.9});

    const auto cappedLossy = ppnr(0, 1, 0.5);
    EXPECT_EQ(cappedLossy->kind(), 3);
    // Capped at 1 with e = 0.5: none of 3 photons is detected with probability 0.5^3 = 0.125;
    // otherwise there is one click.
    expectNear(cappedLossy->computeDistribution(3), {0.125, 0.875, 0, 0});

    expectNear(layered(1, 0.5)->computeDistribution(2), {0, 0.5, 0.5});
    // Two layers give four equally likely leaves, so two photons share a leaf with probability
    // 0.25.
    expectNear(layered(2, 0.5)->computeDistribution(2), {0, 0.25, 0.75});
    for (int n : {2, 3, 5}) {
        std::vector<double> one(n + 1, 0.0);
        one[1] = 1.0;
        // Zero layers leave a single leaf, so any n of 1 or more gives exactly one click.
        expectNear(layered(0, 0.5)->computeDistribution(n), one);
    }
    for (int layers : {0, 3}) {
        expectNear(layered(layers, 0.3)->computeDistribution(0), {1});
        expectNear(layered(layers, 0.3)->computeDistribution(1), {0, 1});
    }
}

TEST(Detector, PpnrMatchesClosedForms) {
    // No wires: binomial losses.
    for (double e : {0.3, 0.77}) {
        const auto d = ppnr(0, 0, e);
        for (int n : {4, 9}) {
            const auto v = d->computeDistribution(n);
            for (int k = 0; k <= n; ++k) {
                const double want = Detector::binomialDouble(n, k) * std::pow(e, k) * std::pow(1 - e, n - k);
                EXPECT_NEAR(v[k], want > 1e-16 ? want : 0.0, 1e-14) << n << " " << k;
            }
        }
    }
    // Lossless, N wires: the number of wires hit by n photons, C(N, k) k! S(n, k) / N^n.
    for (int N : {2, 3, 7}) {
        const auto d = ppnr(N, 0, 1.0);
        for (int n : {2, 5, 8}) {
            const auto v = d->computeDistribution(n);
            double total = 0.0;
            for (int k = 0; k <= n; ++k) {
                double want = 0.0;
                if (k <= N)
                    want = Detector::binomialDouble(N, k) * std::tgamma(k + 1) * stirling2(n, k) / std::pow(N, n);
                EXPECT_NEAR(v[k], want, 1e-12) << N << " " << n << " " << k;
                total += v[k];
            }
            EXPECT_NEAR(total, 1.0, 1e-12);
        }
    }
}

TEST(Detector, MemoisedPpnrEqualsPlainRecursionBitForBit) {
    for (int wires : {1, 3, 8}) {
        for (double e : {1.0, 0.9, 0.35}) {
            const PPNRDetector d(wires, 0, e, "x");
            for (int n = 0; n <= 20; n += (n < 6 ? 1 : 7))
                for (int k = 0; k <= n; ++k)
                    EXPECT_EQ(d.detectionProbability(k, n), plainRecursion(k, n, wires, e)) << n << " " << k;
        }
    }
}

TEST(Detector, LayeredRecurrenceMatchesEnumeration) {
    // Brute force over every arrangement of photons on up to 8 leaves.
    for (int layers = 1; layers <= 3; ++layers)
        for (double r : {0.5, 0.2})
            for (int n = 2; n <= 6; ++n)
                expectNear(layered(layers, r)->computeDistribution(n), enumeratedClicks(layers, r, n), 1e-13);
}

TEST(Detector, LayeredHalfReflectivityFollowsTheOccupancyLaw) {
    // With r = 0.5 every leaf is equally likely: k of 2^L leaves occupied, C(2^L, k) k! S(n, k) / (2^L)^n.
    for (int layers : {2, 4}) {
        const int leaves = 1 << layers;
        for (int n : {3, 9}) {
            const auto v = layered(layers, 0.5)->computeDistribution(n);
            for (int k = 0; k <= n; ++k) {
                const double want = k > leaves ? 0.0
                                               : Detector::binomialDouble(leaves, k) * std::tgamma(k + 1) *
                                                     stirling2(n, k) / std::pow(leaves, n);
                EXPECT_NEAR(v[k], want, 1e-12) << layers << " " << n << " " << k;
            }
        }
    }
}

TEST(Detector, LargeDistributionsComplete) {
    // Sixty photons on five wires at e = 0.9: the mass must still total 1.
    const auto v = ppnr(5, 0, 0.9)->computeDistribution(60);
    double total = 0.0;
    for (double p : v) total += p;
    EXPECT_NEAR(total, 1.0, 1e-9);
    EXPECT_EQ(v[6], 0.0);  // five wires never report six detections

    const auto w = layered(8, 0.5)->computeDistribution(12);
    total = 0.0;
    for (double p : w) total += p;
    EXPECT_NEAR(total, 1.0, 1e-12);
    // A lossless layered detector always clicks at least once for 12 photons.
    EXPECT_EQ(w[0], 0.0);
}

TEST(Detector, BinomialsBeyondSixtyFourBits) {
    EXPECT_EQ(Detector::binomialDouble(10, 3), 120.0);
    EXPECT_EQ(Detector::binomialDouble(3, 5), 0.0);
    // A value above 2^63 must come out exactly, and C(256, 128) must agree to within 1e-14
    // relative.
    EXPECT_EQ(Detector::binomialDouble(67, 33), 14226520737620288370.0);
    EXPECT_NEAR(Detector::binomialDouble(256, 128) / 5.768658823449206e75, 1.0, 1e-14);
}

// The clone keeps the kind, the name and the concrete type. Its cached distribution for 4 photons
// is equal to the original's but stored at a different address.
TEST(Detector, CloneCarriesTheCache) {
    const auto d = ppnr(3, 0, 0.8);
    const auto& dist4 = d->distribution(4);
    const auto copy = d->clone();
    EXPECT_EQ(copy->kind(), d->kind());
    EXPECT_EQ(copy->name(), "d");
    EXPECT_NE(dynamic_cast<PPNRDetector*>(copy.get()), nullptr);
    EXPECT_EQ(copy->distribution(4), dist4);
    EXPECT_NE(&copy->distribution(4), &d->distribution(4));
    EXPECT_NE(dynamic_cast<BSLayeredDetector*>(layered(2, 0.1)->clone().get()), nullptr);
}

TEST(Detector, AcceptReachesTheConcreteVisit) {
    // Each accept() must call the visit overload of its own concrete type, in call order.
    struct Recorder : Detector::IDetectorVisitor {
        std::string seen;
        void visit(BSLayeredDetector&) override { seen += "layered "; }
        void visit(PPNRDetector&) override { seen += "ppnr "; }
    } recorder;
    ppnr(0, 0, 1.0)->accept(recorder);
    layered(1, 0.5)->accept(recorder);
    EXPECT_EQ(recorder.seen, "ppnr layered ");
}

// Twenty thousand draws of 2 photons at e = 0.5 must land within 0.02 of 0.25, 0.5 and 0.25.
TEST(Detector, DrawsFollowTheDistribution) {
    reseedRandomEngine(42);
    const auto d = ppnr(0, 0, 0.5);
    std::map<int, int> seen;
    const int draws = 20000;
    for (int i = 0; i < draws; ++i) ++seen[d->detect(2)];
    EXPECT_NEAR(seen[0] / double(draws), 0.25, 0.02);
    EXPECT_NEAR(seen[1] / double(draws), 0.5, 0.02);
    EXPECT_NEAR(seen[2] / double(draws), 0.25, 0.02);
    // A layered detector never reports more detections than the photons it receives.
    for (int i = 0; i < 100; ++i) EXPECT_LE(layered(3, 0.5)->detect(4), 4);
}

TEST(Detector, ListKinds) {
    // Codes 0 to 2 build capped lossless detectors and 3 a layered one. The empty list and all-0
    // lists give 0, all-1 lists give 1, mixes of 0, 1 and 2 give 2, and both lists here holding a
    // layered detector give 3.
    auto kinds = [](std::vector<int> ks) {
        Detector::DetectorList list;
        for (int k : ks) {
            if (k == 0) list.push_back(ppnr(0, 0, 1.0));
            if (k == 1) list.push_back(ppnr(0, 1, 1.0));
            if (k == 2) list.push_back(ppnr(0, 2, 1.0));
            if (k == 3) list.push_back(layered(1, 0.5));
        }
        return Detector::detectorListKind(list);
    };
    EXPECT_EQ(kinds({}), 0);
    EXPECT_EQ(kinds({0, 0}), 0);
    EXPECT_EQ(kinds({1, 1}), 1);
    EXPECT_EQ(kinds({0, 1}), 2);
    EXPECT_EQ(kinds({1, 2}), 2);
    EXPECT_EQ(kinds({2, 3}), 3);
    EXPECT_EQ(kinds({0, 3, 1}), 3);
}
