#pragma once
// PostSelect: a predicate over photon states given by a post-selection expression such as
// "[0,1] == 1 & [2] > 1".
#include <set>
#include <string>
#include <vector>

#include "postselect/ast.h"

class FockState;
class AnnotatedFockState;

/// The root of an expression's syntax tree and a flag for "no condition" (every state passes).
///
/// A value: copies are deep. The const operations write nothing, so many threads may test states against one
/// PostSelect at once; the four mutating operations need exclusive access. Code that evaluates many states
/// tests `empty`, checks once that its counts cover `root.maxMode()`, then calls `root.evaluate` on a reused
/// counts buffer.
class PostSelect {
public:
    post_selection::ast::Node root;
    bool empty = true;

    /// No condition.
    PostSelect() = default;
    /// The expression's validated tree; an empty text or one of spaces only gives no condition. Throws
    /// std::runtime_error for a text that does not parse and for a tree that fails validation.
    explicit PostSelect(const std::string& expression);

    /// Whether the state passes. Throws std::invalid_argument when the expression names a mode the state lacks.
    bool operator()(const FockState& state) const;
    /// Whether the state can still pass once it holds `total_photon_count` photons in all. Throws as above.
    bool operator()(const FockState& state, int total_photon_count) const;
    bool operator()(const AnnotatedFockState& state) const;
    bool operator()(const AnnotatedFockState& state, int total_photon_count) const;

    /// Renumbers the modes first_mode + i to first_mode + perm[i]. Throws std::runtime_error for a negative
    /// first mode, a list that is not a permutation of 0..n-1, or a mode carried past the largest int; nothing
    /// changes then. An empty list changes nothing.
    void applyPermutation(const std::vector<int>& perm, int first_mode);
    /// Adds `shift` to every mode. Throws std::runtime_error, changing nothing, when a mode would leave
    /// 0..2147483647.
    void shiftModes(int shift);
    /// Every mode named by a condition.
    std::set<int> modes() const;
    /// True when, in every condition, the given modes all lie in its modes or none of them does.
    bool canComposeWith(const std::vector<int>& modes) const;
    /// True when the two share no mode.
    bool isIndependentWith(const PostSelect& other) const;
    /// AND-composition in place; `other` may be this object.
    void merge(const PostSelect& other);
    /// Back to no condition.
    void clear();
    bool hasCondition() const noexcept { return !empty; }
    bool operator==(const PostSelect& other) const;
    /// The canonical text, empty without condition.
    std::string toString() const;
};
