#pragma once
// A named circuit of components placed on its modes, itself a component.
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "circuit/component.h"

namespace Circuit {

/// An ordered list of components, each placed at a first mode. The first-added component acts first: its unitary
/// is the rightmost factor of the product. Components are shared, not copied, when added.
class CompositeCircuit final : public ACircuit {
public:
    using Entry = std::pair<uint32_t, std::shared_ptr<ACircuit>>;

    /// An empty circuit.
    CompositeCircuit(uint32_t n_modes, const std::string& name);
    /// The same mode count and name, holding clones of the source's components at the same positions.
    CompositeCircuit(const CompositeCircuit& other);
    /// An unnamed circuit of the source's mode count holding clones of its direct entries or, with `flatten`, of
    /// its leaves (depth first) at their absolute positions.
    CompositeCircuit(const std::shared_ptr<CompositeCircuit>& source, bool flatten);

    /// Places `component` at `position` and merges its variables. Throws std::out_of_range "Cannot add a
    /// {k}-mode component on mode {position}" when it does not fit, changing nothing.
    void add(uint32_t position, const std::shared_ptr<ACircuit>& component);
    /// Without `merge`, places `composite` as one component; with it, places each of its direct entries (shared) at
    /// `position` + its own position. A failing entry stops the loop; the entries placed before it stay.
    void add(int32_t position, const std::shared_ptr<CompositeCircuit>& composite, bool merge);

    const std::string& name() const { return name_; }
    const std::list<Entry>& components() const { return components_; }

    std::shared_ptr<ACircuit> clone() const override;
    /// The product of the placed unitaries. Throws std::invalid_argument when a component's matrix is not square of
    /// its mode count (a polarization unitary), and passes on the components' own errors.
    Backend::ComplexMatrix computeUnitary() const override;
    std::string describe() const override;
    void accept(ICircuitVisitor& visitor) override { visitor.visit(*this); }

private:
    void addLeaves(const CompositeCircuit& source, uint32_t offset);

    std::string name_;
    std::list<Entry> components_;
};

}  // namespace Circuit
