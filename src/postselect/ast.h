#pragma once
// The syntax tree of a post-selection expression: conditions on the photon sum of a mode list, combined by
// AND, OR, XOR and NOT. A Node holds one node by value and owns its whole subtree; copies are deep.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace post_selection::ast {

struct Node;

/// Per-mode photon counts: entry i is the number of photons in mode i. A std::vector<int> converts to it.
using Counts = std::span<const int>;

/// What a partly built state still needs to satisfy an expression. photons > 0: the expression can still become
/// true with at least that many further photons (rejected is then not looked at). photons <= 0: rejected tells
/// whether no addition of photons can make it true (true) or whether it holds on the counts as they are (false).
struct PhotonNeed {
    bool rejected = false;
    std::int64_t photons = 0;
    bool operator==(const PhotonNeed&) const = default;
};

/// The operations of every node.
struct INode {
    virtual ~INode() = default;
    /// The value of the expression on `counts`, which must hold an entry for every mode the node names.
    virtual bool evaluate(Counts counts) const = 0;
    /// True when, in every condition, the given modes either all lie in its mode list or none of them does.
    virtual bool can_compose_with(const std::vector<int>& modes) const = 0;
    /// Inserts every mode named below this node.
    virtual void collectModes(std::set<int>& modes) const = 0;
    /// Adds `shift` to every mode, unchecked.
    virtual void shift_modes(int shift) = 0;
    /// Maps each mode m in [first_mode, first_mode + perm.size()) to first_mode + perm[m - first_mode], then
    /// sorts each mode list again. The caller has checked `perm`.
    virtual void apply_permutation(const std::vector<int>& perm, int first_mode) = 0;
    /// Sorts every mode list and checks the tree; throws std::runtime_error at the first offending node.
    virtual void validate() = 0;
    /// An equivalent tree without Not nodes.
    virtual Node eliminateNot() const = 0;
    /// The photons still needed on `counts` with `missing` photons still to come (possibly 0 or negative).
    virtual PhotonNeed neededPhotons(Counts counts, std::int64_t missing) const = 0;
    /// "==", ">", ... for conditions; "&", "|", "^", "!" for operators.
    virtual std::string operatorString() const = 0;
    /// The canonical text, for example "([0, 1] == 1 & [2] > 1)".
    virtual std::string toString() const = 0;
};

namespace LeafNodes {

/// A condition: the photon sum over `modes` compared with `count`. Each kind states its truth as bits: bit 0 for a
/// sum below the count, bit 1 for a sum equal to it, bit 2 for a sum above it (kTruth).
struct ANode : INode {
    std::vector<int> modes;
    int count = 0;

    ANode() = default;
    ANode(std::vector<int> modes_, int count_) : modes(std::move(modes_)), count(count_) {}

    /// The comparison of (sum, count).
    virtual std::function<bool(int, int)> comparator() const = 0;

    /// The photon sum over the modes, in 64 bits so that no count list can overflow it.
    std::int64_t sum(Counts counts) const noexcept {
        std::int64_t s = 0;
        for (const int mode : modes) {
            s += counts[static_cast<std::size_t>(mode)];
            // Mode lists are short: the empty asm keeps the compiler from vectorising this loop, whose set-up
            // costs more than the few loads it would spread.
            asm("" : "+r"(s));
        }
        return s;
    }

    bool can_compose_with(const std::vector<int>& given) const override;
    void collectModes(std::set<int>& out) const override { out.insert(modes.begin(), modes.end()); }
    void shift_modes(int shift) override {
        for (int& mode : modes) mode += shift;
    }
    void apply_permutation(const std::vector<int>& perm, int first_mode) override;
    void validate() override;
    PhotonNeed neededPhotons(Counts, std::int64_t) const override { return {false, 0}; }
    std::string toString() const override;
};

struct Equal final : ANode {
    using ANode::ANode;
    static constexpr unsigned char kTruth = 0b010;  // the sum equals the count
    bool evaluate(Counts c) const override { return sum(c) == count; }
    Node eliminateNot() const override;
    PhotonNeed neededPhotons(Counts c, std::int64_t missing) const override;
    std::string operatorString() const override { return "=="; }
    std::function<bool(int, int)> comparator() const override { return std::equal_to<int>(); }
};

struct NotEqual final : ANode {
    using ANode::ANode;
    static constexpr unsigned char kTruth = 0b101;  // the sum differs from the count
    bool evaluate(Counts c) const override { return sum(c) != count; }
    Node eliminateNot() const override;
    PhotonNeed neededPhotons(Counts c, std::int64_t missing) const override;
    std::string operatorString() const override { return "!="; }
    std::function<bool(int, int)> comparator() const override { return std::not_equal_to<int>(); }
};

struct GreaterThan final : ANode {
    using ANode::ANode;
    static constexpr unsigned char kTruth = 0b100;  // the sum is above the count
    bool evaluate(Counts c) const override { return sum(c) > count; }
    Node eliminateNot() const override;
    PhotonNeed neededPhotons(Counts c, std::int64_t missing) const override;
    std::string operatorString() const override { return ">"; }
    std::function<bool(int, int)> comparator() const override { return std::greater<int>(); }
};

struct GreaterOrEqual final : ANode {
    using ANode::ANode;
    static constexpr unsigned char kTruth = 0b110;  // the sum is not below the count
    bool evaluate(Counts c) const override { return sum(c) >= count; }
    Node eliminateNot() const override;
    PhotonNeed neededPhotons(Counts c, std::int64_t missing) const override;
    std::string operatorString() const override { return ">="; }
    std::function<bool(int, int)> comparator() const override { return std::greater_equal<int>(); }
};

struct LessThan final : ANode {
    using ANode::ANode;
    static constexpr unsigned char kTruth = 0b001;  // the sum is below the count
    bool evaluate(Counts c) const override { return sum(c) < count; }
    Node eliminateNot() const override;
    PhotonNeed neededPhotons(Counts c, std::int64_t missing) const override;
    std::string operatorString() const override { return "<"; }
    std::function<bool(int, int)> comparator() const override { return std::less<int>(); }
};

struct LessOrEqual final : ANode {
    using ANode::ANode;
    static constexpr unsigned char kTruth = 0b011;  // the sum is not above the count
    bool evaluate(Counts c) const override { return sum(c) <= count; }
    Node eliminateNot() const override;
    PhotonNeed neededPhotons(Counts c, std::int64_t missing) const override;
    std::string operatorString() const override { return "<="; }
    std::function<bool(int, int)> comparator() const override { return std::less_equal<int>(); }
};

}  // namespace LeafNodes

namespace OperatorNodes {

/// A logical operator over its children, in their order.
struct ANode : INode {
    std::vector<Node> children;

    ANode() = default;
    explicit ANode(std::vector<Node> children_);
    ANode(const ANode&);
    ANode(ANode&&) noexcept;
    ANode& operator=(const ANode&);
    ANode& operator=(ANode&&) noexcept;
    ~ANode() override;

    bool can_compose_with(const std::vector<int>& modes) const override;
    void collectModes(std::set<int>& modes) const override;
    void shift_modes(int shift) override;
    void apply_permutation(const std::vector<int>& perm, int first_mode) override;
    void validate() override;
    PhotonNeed neededPhotons(Counts, std::int64_t) const override { return {false, 0}; }
    std::string toString() const override;
};

struct Or final : ANode {
    using ANode::ANode;
    inline bool evaluate(Counts c) const override;
    Node eliminateNot() const override;
    PhotonNeed neededPhotons(Counts c, std::int64_t missing) const override;
    std::string operatorString() const override { return "|"; }
};

struct And final : ANode {
    using ANode::ANode;
    inline bool evaluate(Counts c) const override;
    Node eliminateNot() const override;
    PhotonNeed neededPhotons(Counts c, std::int64_t missing) const override;
    std::string operatorString() const override { return "&"; }
};

struct Xor final : ANode {
    using ANode::ANode;
    inline bool evaluate(Counts c) const override;
    Node eliminateNot() const override;
    PhotonNeed neededPhotons(Counts c, std::int64_t missing) const override;
    std::string operatorString() const override { return "^"; }
};

struct Not final : ANode {
    /// Throws std::runtime_error "Can't create a not node with more than one node" unless given one child.
    explicit Not(std::vector<Node> children_);
    explicit Not(Node child);
    inline bool evaluate(Counts c) const override;
    Node eliminateNot() const override;
    PhotonNeed neededPhotons(Counts c, std::int64_t missing) const override;
    std::string operatorString() const override { return "!"; }
    void validate() override;
    std::string toString() const override;
};

}  // namespace OperatorNodes

using NodeVariant = std::variant<LeafNodes::Equal, LeafNodes::NotEqual, LeafNodes::GreaterThan,
                                 LeafNodes::GreaterOrEqual, LeafNodes::LessThan, LeafNodes::LessOrEqual,
                                 OperatorNodes::Or, OperatorNodes::And, OperatorNodes::Xor, OperatorNodes::Not>;

namespace detail {

template <class Variant>
struct KindTable;

// What the hot paths read from a node's index, derived from the list of kinds so that adding or moving a kind
// cannot leave a stale number behind.
template <class... Kinds>
struct KindTable<std::variant<Kinds...>> {
    template <class T>
    static constexpr bool isCondition = std::is_base_of_v<LeafNodes::ANode, T>;

    template <class T>
    static constexpr std::size_t indexOf() {
        static_assert((std::is_same_v<T, Kinds> + ...) == 1, "not a node kind");
        constexpr bool same[] = {std::is_same_v<T, Kinds>...};
        std::size_t i = 0;
        while (!same[i]) ++i;
        return i;
    }

    template <class T>
    static constexpr unsigned char truthOf() {
        if constexpr (isCondition<T>) return T::kTruth;
        else return 0;
    }

    static constexpr std::size_t conditions = (std::size_t{isCondition<Kinds>} + ...);
    /// Each kind's truth bits (LeafNodes::ANode), 0 for operators; indexed by Node::index().
    static constexpr unsigned char truth[] = {truthOf<Kinds>()...};

    static constexpr bool conditionsFirst() {
        constexpr bool condition[] = {isCondition<Kinds>...};
        for (std::size_t i = 0; i < sizeof...(Kinds); ++i)
            if (condition[i] != (i < conditions)) return false;
        return true;
    }
    static_assert(((isCondition<Kinds> != std::is_base_of_v<OperatorNodes::ANode, Kinds>)&&...),
                  "every node kind is a condition or an operator");
    // Node::isCondition compares the index with the number of conditions.
    static_assert(conditionsFirst(), "the condition kinds come before the operators");
};

using Kinds = KindTable<NodeVariant>;

}  // namespace detail

/// The index of the node kind T in NodeVariant, for switches on Node::index() that name their cases.
template <class T>
inline constexpr std::size_t kKind = detail::Kinds::indexOf<T>();

/// One node of any kind, by value. The default is an Equal with no mode and count 0 (true on any counts).
struct Node : NodeVariant {
    using NodeVariant::NodeVariant;
    Node() = default;

    /// The node held, through its interface.
    const INode& get() const noexcept {
        return std::visit([](const INode& n) -> const INode& { return n; }, static_cast<const NodeVariant&>(*this));
    }
    INode& get() noexcept {
        return std::visit([](INode& n) -> INode& { return n; }, static_cast<NodeVariant&>(*this));
    }
    bool isCondition() const noexcept { return index() < detail::Kinds::conditions; }
    /// The condition held; only valid when isCondition().
    const LeafNodes::ANode& condition() const noexcept;
    /// The operator held; only valid when !isCondition().
    const OperatorNodes::ANode& operatorNode() const noexcept;

    /// The value of the expression on `counts`, which must hold an entry for every mode the tree names. Only
    /// reads, allocates nothing: many threads may evaluate one tree at once.
    inline bool evaluate(Counts counts) const noexcept;
    bool can_compose_with(const std::vector<int>& modes) const { return get().can_compose_with(modes); }
    void collectModes(std::set<int>& modes) const { get().collectModes(modes); }
    void shift_modes(int shift) { get().shift_modes(shift); }
    void apply_permutation(const std::vector<int>& perm, int first_mode) { get().apply_permutation(perm, first_mode); }
    void validate() { get().validate(); }
    Node eliminateNot() const { return get().eliminateNot(); }
    PhotonNeed neededPhotons(Counts counts, std::int64_t missing) const;
    std::string toString() const { return get().toString(); }
    /// The largest mode named in the tree, -1 when it names none.
    int maxMode() const noexcept;

    /// Same kind; conditions with equal counts and mode lists; operators whose children match one to one in
    /// any order.
    bool operator==(const Node& other) const;
};

/// AND-composition in place: `target` becomes an And of its children (or itself) followed by `other`'s children
/// (or `other`); when both are And nodes, children of `other` equal to one of `target`'s are left out. `other`
/// may be `target` itself.
void mergeAnd(Node& target, const Node& other);

// Each kind named once: the static_asserts fail when a kind is added, rather than leaving it to a default case.
inline const LeafNodes::ANode& Node::condition() const noexcept {
    using namespace LeafNodes;
    static_assert(detail::Kinds::conditions == 6, "condition() names every condition kind");
    switch (index()) {
        case kKind<Equal>: return *std::get_if<Equal>(this);
        case kKind<NotEqual>: return *std::get_if<NotEqual>(this);
        case kKind<GreaterThan>: return *std::get_if<GreaterThan>(this);
        case kKind<GreaterOrEqual>: return *std::get_if<GreaterOrEqual>(this);
        case kKind<LessThan>: return *std::get_if<LessThan>(this);
        default: return *std::get_if<LessOrEqual>(this);
    }
}

inline const OperatorNodes::ANode& Node::operatorNode() const noexcept {
    using namespace OperatorNodes;
    static_assert(std::variant_size_v<NodeVariant> - detail::Kinds::conditions == 4,
                  "operatorNode() names every operator kind");
    switch (index()) {
        case kKind<Or>: return *std::get_if<Or>(this);
        case kKind<And>: return *std::get_if<And>(this);
        case kKind<Xor>: return *std::get_if<Xor>(this);
        default: return *std::get_if<Not>(this);
    }
}

namespace detail {

/// A condition's value without a branch on the counts, so that states in a row do not mispredict.
inline bool conditionValue(const Node& n, Counts counts) noexcept {
    const LeafNodes::ANode& leaf = n.condition();
    const std::int64_t s = leaf.sum(counts);
    const unsigned bit = static_cast<unsigned>(s == leaf.count) | (static_cast<unsigned>(s > leaf.count) << 1);
    return ((Kinds::truth[n.index()] >> bit) & 1u) != 0;
}

/// A node's value, the operators of the next `Depth` levels expanded in place (no call per node), deeper
/// ones through Node::evaluate. Conditions under an operator are combined without branching on their values
/// (they read a few counts each); only whole subtrees are skipped once the operator's value is decided.
template <int Depth>
inline bool nodeValue(const Node& node, Counts counts) noexcept {
    const auto child = [counts](const Node& c) {
        if (c.isCondition()) return conditionValue(c, counts);
        if constexpr (Depth == 0) return c.evaluate(counts);
        else return nodeValue<Depth - 1>(c, counts);
    };
    switch (node.index()) {
        case kKind<OperatorNodes::Or>: {
            bool value = false;
            for (const Node& c : std::get_if<OperatorNodes::Or>(&node)->children) {
                if (c.isCondition()) {
                    value |= conditionValue(c, counts);
                } else {
                    if (value) return true;
                    value = child(c);
                }
            }
            return value;
        }
        case kKind<OperatorNodes::And>: {
            bool value = true;
            for (const Node& c : std::get_if<OperatorNodes::And>(&node)->children) {
                if (c.isCondition()) {
                    value &= conditionValue(c, counts);
                } else {
                    if (!value) return false;
                    value = child(c);
                }
            }
            return value;
        }
        case kKind<OperatorNodes::Xor>: {
            bool value = false;
            for (const Node& c : std::get_if<OperatorNodes::Xor>(&node)->children) value ^= child(c);
            return value;
        }
        case kKind<OperatorNodes::Not>: return !child(std::get_if<OperatorNodes::Not>(&node)->children.front());
        default: return conditionValue(node, counts);
    }
}

}  // namespace detail

inline bool Node::evaluate(Counts counts) const noexcept {
    // A switch on the kind rather than a virtual call: this runs once per output state of a simulation.
    return detail::nodeValue<2>(*this, counts);
}

namespace OperatorNodes {
inline bool Or::evaluate(Counts c) const {
    for (const Node& child : children)
        if (child.evaluate(c)) return true;
    return false;
}
inline bool And::evaluate(Counts c) const {
    for (const Node& child : children)
        if (!child.evaluate(c)) return false;
    return true;
}
inline bool Xor::evaluate(Counts c) const {
    bool value = false;
    for (const Node& child : children) value = value != child.evaluate(c);
    return value;
}
inline bool Not::evaluate(Counts c) const { return !children.front().evaluate(c); }
}  // namespace OperatorNodes

}  // namespace post_selection::ast

template <>
struct fmt::formatter<post_selection::ast::Node> : fmt::formatter<std::string> {
    template <typename Context>
    auto format(const post_selection::ast::Node& node, Context& ctx) const {
        return fmt::formatter<std::string>::format(node.toString(), ctx);
    }
};
