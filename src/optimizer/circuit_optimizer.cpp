/*
 * Wraps the optimizer engine for Python: the constructor deserializes the template and builds the
 * fidelity problem that the engine takes over, and both optimize overloads run the engine and then
 * serialize its result circuit.
 */
#include "optimizer/circuit_optimizer.h"

#include <sstream>
#include <utility>

#include "runtime/random.h"
#include "serial/circuit_serializer.h"

namespace Python {

CircuitOptimizerWrapper::CircuitOptimizerWrapper(const Backend::ComplexMatrix& target, const std::string& serialCircuit,
                                                 const std::vector<int>& emptyModes, std::optional<uint32_t> seed) {
    // Drawn even when a seed is given, and before parsing can throw, so the thread's random stream
    // always advances once.
    const uint32_t drawn = static_cast<uint32_t>(random_engine()());
    std::istringstream in(serialCircuit);
    const auto templateCircuit = Serial::deserializeCircuit(in);
    auto problem = std::make_unique<Circuit::CircuitOptimizationFidelity>(target, templateCircuit, emptyModes);
    engine_ = std::make_unique<Circuit::CircuitOptimizerEngine>(std::move(problem), seed.value_or(drawn));
}

std::string CircuitOptimizerWrapper::optimize(int32_t max_trials) {
    engine_->optimize(max_trials);
    return result();
}

std::string CircuitOptimizerWrapper::optimize(std::vector<double> first_guess) {
    engine_->optimize(std::move(first_guess));
    return result();
}

std::string CircuitOptimizerWrapper::result() { return Serial::serializeCircuit(*engine_->resultCircuit()); }

}  // namespace Python
