#pragma once
// Symbolic parameters of circuit components, and the groups of free parameters that share a name.
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace Symb {

/// A real number of a component: fixed (it holds a value) or free (a named variable set later). Always handled
/// through std::shared_ptr, so that components and variable groups share one object.
class Parameter {
public:
    /// A fixed parameter holding `value`, with an empty name; no automatic name is drawn.
    explicit Parameter(double value);
    /// A free parameter named `name`, or with an automatic name when `name` is empty.
    explicit Parameter(const std::string& name);
    /// A free parameter with an automatic name.
    Parameter();
    /// Copies value and fixed flag; an automatically named source gives the copy a fresh automatic name.
    Parameter(const Parameter& other);
    Parameter& operator=(const Parameter&) = delete;

    std::string name() const { return name_; }
    bool isFixed() const { return fixed_; }
    /// True when the name was drawn from the process-wide counter ("__" and a number).
    bool isAutomatic() const { return automatic_; }
    /// The value; throws std::runtime_error "Parameter has no value" while the parameter is free.
    double value() const;
    /// Stores `value` and fixes the parameter for good.
    void setValue(double value);

private:
    void setName(const std::string& name);

    double value_ = 0.0;
    bool fixed_ = false;
    std::string name_;
    bool automatic_ = false;
};

/// A fixed parameter writes its value with the stream's formatting, a free one its name between double quotes,
/// and a free one with an automatic name nothing at all.
std::ostream& operator<<(std::ostream& os, const Parameter& parameter);

/// The free parameters of one or more components, grouped by name: one value sets a whole group. Groups are
/// numbered in the order they were created and never removed.
class VariableManager {
public:
    using Group = std::vector<std::shared_ptr<Parameter>>;

    /// Appends a free parameter to the group of its name, creating the group at the end for a new name; a fixed
    /// parameter is ignored. Adding one parameter twice puts it twice into its group.
    void add(const std::shared_ptr<Parameter>& parameter);
    /// Walks `other` in ascending name order: entries of a known name join the local group, a new name gets a new
    /// group at the end sharing the same parameters (fixed ones included).
    void merge(const VariableManager& other);
    /// The number of groups holding at least one free parameter.
    int32_t countFreeVariables() const;
    std::vector<Group>& groups() { return groups_; }
    const std::vector<Group>& groups() const { return groups_; }

private:
    std::map<std::string, uint64_t> index_;  // std::string compares byte by byte, as unsigned chars
    std::vector<Group> groups_;
};

}  // namespace Symb
