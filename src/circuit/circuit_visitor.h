#pragma once
// Double dispatch over the component classes.

namespace Circuit {

class Barrier;
class Permutation;
class Unitary;
class CompositeCircuit;
class PhaseShifter;
class BeamSplitter_H;
class BeamSplitter_Ry;
class BeamSplitter_Rx;

/// One operation per component class; ACircuit::accept calls the one of the component's own class (a permutation
/// reaches its own, never the unitary's). A composite's accept does not walk its entries.
class ICircuitVisitor {
public:
    virtual ~ICircuitVisitor() = default;
    virtual void visit(Barrier& component) = 0;
    virtual void visit(Permutation& component) = 0;
    virtual void visit(Unitary& component) = 0;
    virtual void visit(CompositeCircuit& component) = 0;
    virtual void visit(PhaseShifter& component) = 0;
    virtual void visit(BeamSplitter_H& component) = 0;
    virtual void visit(BeamSplitter_Ry& component) = 0;
    virtual void visit(BeamSplitter_Rx& component) = 0;
};

}  // namespace Circuit
