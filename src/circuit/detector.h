#pragma once
// Detector models: how many detections a detector on one output mode reports for n photons.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Detector {

class BSLayeredDetector;
class PPNRDetector;

/// Visitor over the concrete detector classes.
class IDetectorVisitor {
public:
    virtual ~IDetectorVisitor() = default;
    virtual void visit(BSLayeredDetector& detector) = 0;
    virtual void visit(PPNRDetector& detector) = 0;
};

/// Kinds of detector, from the simulators' point of view.
enum DetectorKind : int32_t {
    kPerfect = 0,        ///< detections = photons
    kThreshold = 1,      ///< detections = min(n, 1)
    kDeterministic = 2,  ///< detections = min(n, max_detections)
    kProbabilistic = 3,  ///< random for some photon counts
};

/// A detector model. Distributions are cached per photon count, so one object is used by one thread at a time.
class ADetector {
public:
    virtual ~ADetector() = default;

    /// Whether n photons give one certain number of detections.
    virtual bool isDeterministic(int n) const = 0;
    /// The number of detections for n photons, drawn with the calling thread's random engine when not
    /// deterministic.
    virtual int detect(int n);
    virtual void accept(IDetectorVisitor& visitor) = 0;
    virtual double efficiency() const = 0;
    /// A copy of the same class, cached distributions included.
    virtual std::shared_ptr<ADetector> clone() const = 0;
    /// P(k detections | n photons) for k = 0..n.
    virtual std::vector<double> computeDistribution(int n) const = 0;

    /// The cached computeDistribution(n), computed on first use. The reference stays valid until a call for a
    /// larger n grows the cache.
    const std::vector<double>& distribution(int n);

    int32_t kind() const { return kind_; }
    const std::string& name() const { return name_; }

protected:
    ADetector(int32_t kind, std::string&& name) : kind_(kind), name_(std::move(name)) {}
    ADetector(const ADetector&) = default;
    ADetector& operator=(const ADetector&) = delete;

private:
    int32_t kind_;
    std::string name_;
    std::vector<std::vector<double>> distributionCache_;
};

/// A photon counter spread over n_wires wires: each photon is lost with probability 1 - wire_efficiency, else
/// lands on a uniformly chosen wire; it reports the number of wires that fired, capped at max_detections (0 = no
/// cap). With n_wires 0 it resolves photon numbers and only the losses act.
class PPNRDetector final : public ADetector {
public:
    PPNRDetector(int n_wires, int max_detections, double wire_efficiency, std::string&& name);

    bool isDeterministic(int n) const override;
    int detect(int n) override;
    void accept(IDetectorVisitor& visitor) override { visitor.visit(*this); }
    double efficiency() const override { return wire_efficiency_; }
    std::shared_ptr<ADetector> clone() const override { return std::make_shared<PPNRDetector>(*this); }
    std::vector<double> computeDistribution(int n) const override;

    /// P(k detections | n photons), before the cap.
    double detectionProbability(int k, int n) const;

    int n_wires() const { return n_wires_; }
    int max_detections() const { return max_detections_; }
    double wire_efficiency() const { return wire_efficiency_; }

private:
    // max_detections when it caps n, else n.
    int cap(int n) const { return max_detections_ != 0 && max_detections_ < n ? max_detections_ : n; }
    // P(k | n') for n' = 0..n and k = 0..kmax, row n' first: the recursion over the last photon, each value
    // computed once from the two it depends on.
    std::vector<double> probabilityTable(int kmax, int n) const;

    int32_t n_wires_;
    int32_t max_detections_;
    double wire_efficiency_;
};

/// A tree of bs_layers layers of beam splitters of the given reflectivity, a threshold detector on each of its
/// 2^bs_layers leaves; reports the number of leaves reached by at least one photon. Loses nothing.
class BSLayeredDetector final : public ADetector {
public:
    BSLayeredDetector(int bs_layers, double reflectivity, std::string&& name);

    bool isDeterministic(int n) const override { return n < 2; }
    int detect(int n) override;
    void accept(IDetectorVisitor& visitor) override { visitor.visit(*this); }
    double efficiency() const override { return 1.0; }
    std::shared_ptr<ADetector> clone() const override { return std::make_shared<BSLayeredDetector>(*this); }
    std::vector<double> computeDistribution(int n) const override;

    int bs_layers() const { return bs_layers_; }
    double reflectivity() const { return reflectivity_; }

private:
    int32_t bs_layers_;
    double reflectivity_;
};

using DetectorList = std::vector<std::shared_ptr<ADetector>>;

/// The kind of a list: 0 when empty or all perfect, 1 when all threshold, 3 when any is probabilistic, 2 otherwise.
int32_t detectorListKind(const DetectorList& detectors);

/// A list of clones of every detector, which share no cache or random state with the originals.
DetectorList cloneDetectors(const DetectorList& detectors);

/// Throws std::invalid_argument "State length ({}) and detector count ({}) do not match" when the list is not
/// empty and its size is not m.
void checkDetectorCount(const DetectorList& detectors, int64_t m);

/// C(n, k) as a double: exact while it fits 120 bits, else a long-double product (n up to 8191 photons).
double binomialDouble(int n, int k);

}  // namespace Detector
