/*
 * Implements the post-selection condition tree: leaves compare the photon sum over a set of modes
 * with a count, and And, Or, Xor and Not combine them inside a variant Node whose index() gives
 * the kind. eliminateNot rewrites a tree without Not by pushing negations down to the leaves
 * through negationOf. neededPhotons tells, for given counts and a budget of missing photons,
 * whether a condition holds, fails for good, or how many more photons would make it hold. Both
 * walks share one negation rule: a negated And becomes an Or of negated children and the reverse,
 * a negated Xor negates its first child only, and a negated leaf becomes the complementary
 * comparison. NeedSolver applies that rule in place, without building the rewritten tree.
 */
#include "postselect/ast.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <tuple>

namespace post_selection::ast {

namespace {

using LeafNodes::Equal;
using LeafNodes::GreaterOrEqual;
using LeafNodes::GreaterThan;
using LeafNodes::LessOrEqual;
using LeafNodes::LessThan;
using LeafNodes::NotEqual;
using OperatorNodes::And;
using OperatorNodes::Not;
using OperatorNodes::Or;
using OperatorNodes::Xor;

// Each constant is a position in the Node variant, compared with node.index() below; they are
// constants so that switch cases can use them.
constexpr std::size_t kEqual = kKind<Equal>;
constexpr std::size_t kNotEqual = kKind<NotEqual>;
constexpr std::size_t kGreaterThan = kKind<GreaterThan>;
constexpr std::size_t kGreaterOrEqual = kKind<GreaterOrEqual>;
constexpr std::size_t kLessThan = kKind<LessThan>;
constexpr std::size_t kLessOrEqual = kKind<LessOrEqual>;
constexpr std::size_t kOr = kKind<Or>;
constexpr std::size_t kAnd = kKind<And>;
constexpr std::size_t kXor = kKind<Xor>;

/// The condition kind that holds exactly where `kind` does not.
constexpr std::size_t complementOf(std::size_t kind) {
    // The pairs are == with !=, > with <=, and >= with <; the default covers LessOrEqual and
    // returns its complement, GreaterThan.
    switch (kind) {
        case kEqual: return kNotEqual;
        case kNotEqual: return kEqual;
        case kGreaterThan: return kLessOrEqual;
        case kGreaterOrEqual: return kLessThan;
        case kLessThan: return kGreaterOrEqual;
        default: return kGreaterThan;
    }
}

/// A condition of the given kind over `leaf`'s modes and count.
Node conditionOf(std::size_t kind, const LeafNodes::ANode& leaf) {
    switch (kind) {
        case kEqual: return Equal(leaf.modes, leaf.count);
        case kNotEqual: return NotEqual(leaf.modes, leaf.count);
        case kGreaterThan: return GreaterThan(leaf.modes, leaf.count);
        case kGreaterOrEqual: return GreaterOrEqual(leaf.modes, leaf.count);
        case kLessThan: return LessThan(leaf.modes, leaf.count);
        default: return LessOrEqual(leaf.modes, leaf.count);
    }
}

/// The photon need of one condition kind with sum `sum` and count `count`.
PhotonNeed leafNeed(std::size_t kind, std::int64_t sum, std::int64_t count, std::int64_t missing) {
    // The result reads this way: photons > 0 means that many more of the missing photons would
    // satisfy the condition; otherwise rejected tells whether it fails. Photons only add, so a
    // failing LessThan or LessOrEqual can never pass and gets 0. Example Equal, count 2: sum 1
    // with missing 3 gives {true, 1}; sum 3 gives b = -1, {true, -1}, failed for good; sum 0 with
    // missing 1 needs more than missing, so it gives {true, 0}.
    switch (kind) {
        case kEqual: {
            const std::int64_t b = count - sum;
            if (b > missing) return {true, 0};
            return {b != 0, b};
        }
        case kGreaterThan:
        case kGreaterOrEqual: {
            // GreaterThan needs one photon past count: with count 2, sum 1 gives b = 2, and sum 4
            // gives b = -1, which holds as {false, -1}.
            const std::int64_t b = count + (kind == kGreaterThan ? 1 : 0) - sum;
            if (b > missing) return {true, 0};
            return {b > 0, b};
        }
        case kLessThan: return {!(sum < count), 0};
        case kLessOrEqual: return {!(sum <= count), 0};
        default:  // NotEqual
            if (sum != count) return {false, missing == 0 ? -1 : 0};
            // An equal sum fails now, but one more photon would make it differ, so it asks for 1
            // when any photon is missing.
            return {true, missing != 0 ? 1 : 0};
    }
}

/// neededPhotons of a node, or of the Not-free form of its negation when `negated`, computed on the tree as it
/// stands: a negated And is an Or of negated children, a negated Xor negates its first child only, and so on.
/// An Xor asks each holding child about itself and its negation, so nested Xor nodes would repeat whole
/// subtrees at every level; the memo answers each (node, polarity, budget) once.
class NeedSolver {
public:
    explicit NeedSolver(Counts counts) : counts_(counts) {}

    PhotonNeed need(const Node& node, bool negated, std::int64_t missing) {
        const std::size_t kind = node.index();
        // Leaves are never memoised; they are answered straight from the counts, and negation
        // becomes the complementary kind.
        if (node.isCondition()) {
            const auto& leaf = node.condition();
            return leafNeed(negated ? complementOf(kind) : kind, leaf.sum(counts_), leaf.count, missing);
        }
        // The key is the node's address, so the memo is valid only while the tree stays alive and
        // unchanged; each NeedSolver here lives for one neededPhotons call.
        const auto key = std::make_tuple(static_cast<const void*>(&node), negated, missing);
        if (const auto found = memo_.find(key); found != memo_.end()) return found->second;
        const auto& children = node.operatorNode().children;
        PhotonNeed result;
        switch (kind) {
            case kAnd: result = negated ? anyOf(children, true, missing) : allOf(children, false, missing); break;
            case kOr: result = negated ? allOf(children, true, missing) : anyOf(children, false, missing); break;
            case kXor: result = oddOf(children, negated, missing); break;
            // The default is Not, which flips the polarity of its only child, so Not(Not(x)) is
            // answered as x.
            default: result = need(children.front(), !negated, missing); break;
        }
        memo_.emplace(key, result);
        return result;
    }

private:
    // And: children over disjoint modes add their needs, overlapping ones share the larger.
    PhotonNeed allOf(const std::vector<Node>& children, bool negated, std::int64_t missing) {
        std::set<int> taken;
        std::int64_t b = 0;
        for (const Node& child : children) {
            std::set<int> modes;
            child.collectModes(modes);
            const bool overlaps = std::any_of(modes.begin(), modes.end(), [&](int m) { return taken.count(m) > 0; });
            // A child whose modes are disjoint from those already asked for competes for the rest
            // of the budget, so the needs add. A child that shares a mode can use the same
            // photons, so only the larger need counts. Example with empty counts and missing 3:
            // [0] == 1 and [1] == 1 need 1 + 1 = 2, while [0] == 1 and [0, 1] >= 1 need max(1, 1)
            // = 1.
            const PhotonNeed r = need(child, negated, overlaps ? missing : missing - b);
            if (r.photons > 0) {
                taken.insert(modes.begin(), modes.end());
                b = overlaps ? std::max(b, r.photons) : b + r.photons;
                if (b > missing) return {true, 0};
            } else if (r.rejected) {
                return {true, 0};
            }
        }
        return {false, b};
    }

    // Or: holds at once when a child holds, else the smallest need of the children that can still pass.
    PhotonNeed anyOf(const std::vector<Node>& children, bool negated, std::int64_t missing) {
        bool found = false;
        std::int64_t best = 0;
        for (const Node& child : children) {
            const PhotonNeed r = need(child, negated, missing);
            if (r.photons <= 0) {
                // A child that holds with no photons needed makes the Or hold and ends the scan;
                // children that failed for good are skipped. Example: children needing 2 and 1
                // photons give 1.
                if (!r.rejected) return {false, 0};
                continue;
            }
            best = found ? std::min(best, r.photons) : r.photons;
            found = true;
        }
        // Every child failed for good.
        if (!found) return {true, 0};
        return {false, best};
    }

    // Xor: holds when an odd number of children hold; otherwise the smallest need that flips one child.
    PhotonNeed oddOf(const std::vector<Node>& children, bool negated, std::int64_t missing) {
        bool even = true;
        bool found = false;
        std::int64_t best = 0;
        const auto candidate = [&](std::int64_t photons) {
            best = found ? std::min(best, photons) : photons;
            found = true;
        };
        for (std::size_t i = 0; i < children.size(); ++i) {
            // A negated Xor negates only its first child, the same rewrite negationOf makes.
            const bool childNegated = negated && i == 0;
            const PhotonNeed r = need(children[i], childNegated, missing);
            if (r.photons > 0) {
                candidate(r.photons);
            } else if (!r.rejected) {
                // A holding child counts toward the parity, and the photons that would make it
                // stop holding are another way to flip the parity.
                const PhotonNeed flip = need(children[i], !childNegated, missing);
                if (flip.photons >= 1) candidate(flip.photons);
                even = !even;
            }
        }
        if (!even) return {false, 0};
        // Example: an Xor of two holding children, each of which stops holding after one more
        // photon, has even parity with both flips costing 1, so the need is 1.
        if (!found) return {true, 0};
        return {false, best};
    }

    Counts counts_;
    std::map<std::tuple<const void*, bool, std::int64_t>, PhotonNeed> memo_;
};

/// eliminateNot of Not(node).
Node negationOf(const Node& node) {
    const std::size_t kind = node.index();
    if (node.isCondition()) return conditionOf(complementOf(kind), node.condition());
    const auto& children = node.operatorNode().children;
    std::vector<Node> out;
    out.reserve(children.size());
    switch (kind) {
        case kAnd:
            for (const Node& c : children) out.push_back(negationOf(c));
            return Or(std::move(out));
        case kOr:
            for (const Node& c : children) out.push_back(negationOf(c));
            return And(std::move(out));
        case kXor:
            for (std::size_t i = 0; i < children.size(); ++i)
                out.push_back(i == 0 ? negationOf(children[i]) : children[i].eliminateNot());
            return Xor(std::move(out));
        // For Not, the two negations cancel, so the child is only cleaned of its own Not nodes.
        default: return children.front().eliminateNot();
    }
}

std::vector<Node> eliminatedChildren(const std::vector<Node>& children) {
    std::vector<Node> out;
    out.reserve(children.size());
    for (const Node& c : children) out.push_back(c.eliminateNot());
    return out;
}

// Joins the modes with ", ", so {0, 2} gives "0, 2", for error messages and toString.
std::string joined(const std::vector<int>& modes) { return fmt::format("{}", fmt::join(modes, ", ")); }

}  // namespace

// ---- conditions

namespace LeafNodes {

bool ANode::can_compose_with(const std::vector<int>& given) const {
    std::size_t inside = 0;
    for (const int mode : given)
        if (std::find(modes.begin(), modes.end(), mode) != modes.end()) ++inside;
    // True when the given modes lie all inside or all outside this condition's modes. Example with
    // modes {1, 2}: given {1, 2} or {3} passes, given {2, 3} does not, and an empty given always
    // passes.
    return inside == 0 || inside == given.size();
}

void ANode::apply_permutation(const std::vector<int>& perm, int first_mode) {
    const auto first = static_cast<std::int64_t>(first_mode);
    const auto last = first + static_cast<std::int64_t>(perm.size());
    for (int& mode : modes)
        if (mode >= first && mode < last) mode = static_cast<int>(first + perm[static_cast<std::size_t>(mode - first)]);
    // Re-sorted so the list stays ordered the way validate leaves it, since operator== compares
    // mode lists element by element.
    std::sort(modes.begin(), modes.end());
}

void ANode::validate() {
    // Sorting puts duplicates side by side for adjacent_find and the smallest mode first, so
    // checking front() covers every mode.
    std::sort(modes.begin(), modes.end());
    if (std::adjacent_find(modes.begin(), modes.end()) != modes.end())
        throw std::runtime_error(fmt::format("[{}] should be a set.", joined(modes)));
    if (!modes.empty() && modes.front() < 0)
        throw std::runtime_error(fmt::format("[{}] should contains only positive value.", joined(modes)));
    if (count < 0)
        throw std::runtime_error(
            fmt::format("Expected photon number must be greater or equal to zero, instead is {}.", count));
}

std::string ANode::toString() const { return fmt::format("[{}] {} {}", joined(modes), operatorString(), count); }

// Conditions hold no Not, so each returns a copy of itself.
Node Equal::eliminateNot() const { return *this; }
Node NotEqual::eliminateNot() const { return *this; }
Node GreaterThan::eliminateNot() const { return *this; }
Node GreaterOrEqual::eliminateNot() const { return *this; }
Node LessThan::eliminateNot() const { return *this; }
Node LessOrEqual::eliminateNot() const { return *this; }

PhotonNeed Equal::neededPhotons(Counts c, std::int64_t missing) const {
    return leafNeed(kEqual, sum(c), count, missing);
}
PhotonNeed NotEqual::neededPhotons(Counts c, std::int64_t missing) const {
    return leafNeed(kNotEqual, sum(c), count, missing);
}
PhotonNeed GreaterThan::neededPhotons(Counts c, std::int64_t missing) const {
    return leafNeed(kGreaterThan, sum(c), count, missing);
}
PhotonNeed GreaterOrEqual::neededPhotons(Counts c, std::int64_t missing) const {
    return leafNeed(kGreaterOrEqual, sum(c), count, missing);
}
PhotonNeed LessThan::neededPhotons(Counts c, std::int64_t missing) const {
    return leafNeed(kLessThan, sum(c), count, missing);
}
PhotonNeed LessOrEqual::neededPhotons(Counts c, std::int64_t missing) const {
    return leafNeed(kLessOrEqual, sum(c), count, missing);
}

}  // namespace LeafNodes

// ---- operators

namespace OperatorNodes {

ANode::ANode(std::vector<Node> children_) : children(std::move(children_)) {}
ANode::ANode(const ANode&) = default;
ANode::ANode(ANode&&) noexcept = default;
ANode& ANode::operator=(const ANode&) = default;
ANode& ANode::operator=(ANode&&) noexcept = default;
ANode::~ANode() = default;

bool ANode::can_compose_with(const std::vector<int>& modes) const {
    // An operator composes only when every child does, so an operator with no children always
    // does.
    return std::all_of(children.begin(), children.end(), [&](const Node& c) { return c.can_compose_with(modes); });
}

void ANode::collectModes(std::set<int>& modes) const {
    for (const Node& c : children) c.collectModes(modes);
}

void ANode::shift_modes(int shift) {
    for (Node& c : children) c.shift_modes(shift);
}

void ANode::apply_permutation(const std::vector<int>& perm, int first_mode) {
    for (Node& c : children) c.apply_permutation(perm, first_mode);
}

void ANode::validate() {
    for (Node& c : children) c.validate();
}

std::string ANode::toString() const {
    std::string out = "(";
    const std::string separator = fmt::format(" {} ", operatorString());
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (i > 0) out += separator;
        out += children[i].toString();
    }
    out += ')';
    return out;
}

// Or, And and Xor keep their kind and rewrite each child; only Not nodes change shape.
Node Or::eliminateNot() const { return Or(eliminatedChildren(children)); }
Node And::eliminateNot() const { return And(eliminatedChildren(children)); }
Node Xor::eliminateNot() const { return Xor(eliminatedChildren(children)); }
Node Not::eliminateNot() const { return negationOf(children.front()); }

PhotonNeed Or::neededPhotons(Counts c, std::int64_t missing) const {
    // Wraps this node in a temporary Node that outlives the whole solve, so its address can key
    // the memo.
    return NeedSolver(c).need(Node(*this), false, missing);
}
PhotonNeed And::neededPhotons(Counts c, std::int64_t missing) const {
    return NeedSolver(c).need(Node(*this), false, missing);
}
PhotonNeed Xor::neededPhotons(Counts c, std::int64_t missing) const {
    return NeedSolver(c).need(Node(*this), false, missing);
}
PhotonNeed Not::neededPhotons(Counts c, std::int64_t missing) const {
    // Not starts at its child with negated polarity, so the Not node itself never enters the memo.
    return NeedSolver(c).need(children.front(), true, missing);
}

Not::Not(std::vector<Node> children_) : ANode(std::move(children_)) {
    if (children.size() != 1) throw std::runtime_error("Can't create a not node with more than one node");
}

Not::Not(Node child) { children.push_back(std::move(child)); }

void Not::validate() {
    if (children.size() > 1) throw std::runtime_error("Not node can have only one node.");
    children.front().validate();
}

std::string Not::toString() const { return fmt::format("! {}", children.front().toString()); }

}  // namespace OperatorNodes

// ---- whole trees

PhotonNeed Node::neededPhotons(Counts counts, std::int64_t missing) const {
    return NeedSolver(counts).need(*this, false, missing);
}

// Returns -1 for a condition with no modes or an operator with no children, which is below any
// mode validate accepts.
int Node::maxMode() const noexcept {
    if (isCondition()) {
        const auto& modes = condition().modes;
        return modes.empty() ? -1 : *std::max_element(modes.begin(), modes.end());
    }
    int top = -1;
    for (const Node& c : operatorNode().children) top = std::max(top, c.maxMode());
    return top;
}

bool Node::operator==(const Node& other) const {
    // Different kinds never compare equal, even when they hold on the same counts, as [0] > 1 and
    // [0] >= 2 do.
    if (index() != other.index()) return false;
    if (isCondition()) {
        const auto& a = condition();
        const auto& b = other.condition();
        return a.count == b.count && a.modes == b.modes;
    }
    const auto& a = operatorNode().children;
    const auto& b = other.operatorNode().children;
    if (a.size() != b.size()) return false;
    // Equality of children is an equivalence, so matching each left child to the first unused equal right
    // child finds a one-to-one matching whenever one exists.
    std::vector<bool> used(b.size(), false);
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Trying the same position first means identical child orders cost one comparison per
        // child; the scan from 0 handles reordered children, so And(A, B) == And(B, A).
        std::size_t j = i;
        if (used[j] || !(a[i] == b[j])) {
            j = 0;
            while (j < b.size() && (used[j] || !(a[i] == b[j]))) ++j;
            if (j == b.size()) return false;
        }
        used[j] = true;
    }
    return true;
}

void mergeAnd(Node& target, const Node& other) {
    // Flattens target and other into one And: an And adds its children, anything else adds itself
    // as one child. Example: And(A, B) merged with And(B, C) gives And(A, B, C).
    const bool targetAnd = std::holds_alternative<And>(target);
    const bool otherAnd = std::holds_alternative<And>(other);
    std::vector<Node> children;
    if (targetAnd) {
        children = std::get<And>(target).children;
    } else {
        children.push_back(target);
    }
    if (otherAnd) {
        const std::size_t before = children.size();
        for (const Node& c : std::get<And>(other).children) {
            // Only those of other's children that equal one of target's own And children are
            // dropped, and only when target was an And: merging A with And(A, B) gives And(A, A,
            // B), and repeats inside other are all kept.
            const bool known =
                targetAnd && std::any_of(children.begin(), children.begin() + static_cast<std::ptrdiff_t>(before),
                                         [&](const Node& t) { return t == c; });
            if (!known) children.push_back(c);
        }
    } else {
        children.push_back(other);
    }
    target = And(std::move(children));
}

}  // namespace post_selection::ast
