#pragma once
// The circuit optimizer as Python sees it: a template read from serialized bytes, fitted to a target, returned as
// serialized bytes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "matrix/matrix.h"
#include "optimizer/optimizer_engine.h"

namespace Python {

/// One engine over the problem of fitting a serialized template to a target unitary.
class CircuitOptimizerWrapper {
public:
    /// Draws one value from the calling thread's random engine (always), seeds the engine with `seed` or else
    /// that value, reads the template and builds the problem; passes on the errors of the reader and the problem.
    CircuitOptimizerWrapper(const Backend::ComplexMatrix& target, const std::string& serialCircuit,
                            const std::vector<int>& emptyModes, std::optional<uint32_t> seed);

    /// The parallel run, then the result circuit's bytes.
    std::string optimize(int32_t max_trials);
    /// The first-guess run on the calling thread, then the result circuit's bytes.
    std::string optimize(std::vector<double> first_guess);

    void setThreshold(double threshold) { engine_->threshold = threshold; }
    void setMaxTimePerTrial(double seconds) { engine_->maxTimePerTrial = seconds; }
    void setMaxEvalPerTrial(int32_t evaluations) { engine_->maxEvalPerTrial = evaluations; }
    /// 1 - the best infidelity of the latest run (0 before any).
    double fidelity() const { return 1.0 - engine_->bestInfidelity(); }

private:
    std::string result();

    std::unique_ptr<Circuit::CircuitOptimizerEngine> engine_;
};

}  // namespace Python
