/*
 * Keeps an ordered list of (position, component) entries and combines them into one circuit. Every
 * insertion goes through the checked add, which also merges the component's variable groups into
 * this circuit's. The copy constructor and the non-flattening constructor clone each entry, while
 * flattening recursively replaces nested composites with clones of their leaves. computeUnitary
 * applies the entries in list order to the rows they cover, and describe lists them one per line.
 */
#include "circuit/composite_circuit.h"

#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace Circuit {

CompositeCircuit::CompositeCircuit(uint32_t n_modes, const std::string& name) : ACircuit(n_modes), name_(name) {}

CompositeCircuit::CompositeCircuit(const CompositeCircuit& other) : ACircuit(other.nModes()), name_(other.name_) {
    // Each entry is cloned, so the copy gets new parameter objects; a nested composite clones its
    // own entries in turn.
    for (const auto& [position, component] : other.components_) add(position, component->clone());
}

CompositeCircuit::CompositeCircuit(const std::shared_ptr<CompositeCircuit>& source, bool flatten)
    : ACircuit(source->nModes()) {
    if (flatten) {
        // Offsets accumulate through nesting: a leaf at 1 inside a composite at 2 lands on mode 3.
        addLeaves(*source, 0);
        return;
    }
    for (const auto& [position, component] : source->components_) add(position, component->clone());
}

void CompositeCircuit::addLeaves(const CompositeCircuit& source, uint32_t offset) {
    for (const auto& [position, component] : source.components_) {
        // Positions fit within their composite, so offset + position stays below this circuit's mode count.
        if (const auto* nested = dynamic_cast<const CompositeCircuit*>(component.get()))
            addLeaves(*nested, offset + position);
        else add(offset + position, component->clone());
    }
}

void CompositeCircuit::add(uint32_t position, const std::shared_ptr<ACircuit>& component) {
    // Widening to 64 bits keeps the sum from wrapping. For example, a 2-mode component on mode 3
    // of a 4-mode circuit gives 5 > 4 and throws, before anything changes.
    if (uint64_t{position} + component->nModes() > nModes())
        throw std::out_of_range(
            fmt::format("Cannot add a {}-mode component on mode {}", component->nModes(), position));
    mergeVariables(component);
    components_.emplace_back(position, component);
}

void CompositeCircuit::add(int32_t position, const std::shared_ptr<CompositeCircuit>& composite, bool merge) {
    // Without merge, the composite becomes one entry and is shared, not cloned.
    if (!merge) {
        if (position < 0)
            throw std::out_of_range(
                fmt::format("Cannot add a {}-mode component on mode {}", composite->nModes(), position));
        add(static_cast<uint32_t>(position), std::static_pointer_cast<ACircuit>(composite));
        return;
    }
    // A copy of the entry list, so that merging a composite into itself ends.
    const auto entries = composite->components_;
    for (const auto& [own_position, component] : entries) {
        // 64 bits let a negative position be offset by the entry's own position: -1 with an entry
        // at 1 gives target 0, which is accepted. Entries added before a failing one stay added,
        // and they are shared, not cloned.
        const int64_t target = int64_t{position} + own_position;
        if (target < 0 || target > UINT32_MAX)
            throw std::out_of_range(
                fmt::format("Cannot add a {}-mode component on mode {}", component->nModes(), target));
        add(static_cast<uint32_t>(target), component);
    }
}

std::shared_ptr<ACircuit> CompositeCircuit::clone() const { return std::make_shared<CompositeCircuit>(*this); }

Backend::ComplexMatrix CompositeCircuit::computeUnitary() const {
    const Eigen::Index n = nModes();
    Backend::ComplexMatrix u = Backend::ComplexMatrix::Identity(n, n);
    for (const auto& [position, component] : components_) {
        const Backend::ComplexMatrix m = component->computeUnitary();
        const Eigen::Index k = component->nModes();
        // middleRows takes exactly k rows, so only a k×k matrix fits the product.
        if (m.rows() != k || m.cols() != k)
            throw std::invalid_argument(
                fmt::format("A {}x{} component matrix cannot act on {} modes of a circuit", m.rows(), m.cols(), k));
        // Left-multiplying means later entries act after earlier ones. eval() is needed because
        // the right side reads the rows being overwritten.
        u.middleRows(position, k) = (m * u.middleRows(position, k)).eval();
    }
    return u;
}

std::string CompositeCircuit::describe() const {
    std::ostringstream os = descriptionStream();
    os << "[ modes: " << nModes();
    if (!name_.empty()) os << ", name: " << name_;
    os << "\n";
    for (const auto& [position, component] : components_)
        os << component->describe() << ", h pos: " << position << "\n";
    os << "]";
    return os.str();
}

}  // namespace Circuit
