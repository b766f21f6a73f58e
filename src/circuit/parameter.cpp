/*
 * Fixed and free parameters whose automatic names come from a process-wide atomic counter, and the
 * groups that VariableManager builds from shared parameters of the same name. add and merge share
 * the same two structures: index_ maps a name to a group number, and groups_ holds the groups,
 * with new ones always appended at the end.
 */
#include "circuit/parameter.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace Symb {
namespace {

/// The counter behind automatic names; it starts at 0 when the module loads and wraps after 2^32 - 1.
std::atomic<uint32_t> automaticNameCounter{0};

}  // namespace

// A fixed parameter keeps an empty name, and automatic_ stays false.
Parameter::Parameter(double value) : value_(value), fixed_(true) {}

Parameter::Parameter(const std::string& name) { setName(name); }

Parameter::Parameter() { setName({}); }

Parameter::Parameter(const Parameter& other) : value_(other.value_), fixed_(other.fixed_) {
    automatic_ = other.automatic_;
    // A fresh automatic name keeps the copy out of the source's group, since groups are keyed by
    // name.
    if (other.automatic_) setName({});
    else name_ = other.name_;
}

double Parameter::value() const {
    if (!fixed_) throw std::runtime_error("Parameter has no value");
    return value_;
}

void Parameter::setValue(double value) {
    value_ = value;
    fixed_ = true;
}

void Parameter::setName(const std::string& name) {
    if (!name.empty()) {
        name_ = name;
        automatic_ = false;
        return;
    }
    // Each call takes a distinct number until the counter wraps, so the first name drawn is "__0".
    // Relaxed ordering is enough because only that distinctness is used.
    name_ = "__" + std::to_string(automaticNameCounter.fetch_add(1, std::memory_order_relaxed));
    automatic_ = true;
}

std::ostream& operator<<(std::ostream& os, const Parameter& parameter) {
    if (parameter.isFixed()) os << parameter.value();
    else if (!parameter.isAutomatic()) os << '"' << parameter.name() << '"';
    return os;
}

void VariableManager::add(const std::shared_ptr<Parameter>& parameter) {
    // Null and fixed parameters add nothing.
    if (!parameter || parameter->isFixed()) return;
    const auto name = parameter->name();
    const auto found = index_.find(name);
    if (found != index_.end()) {
        groups_[found->second].push_back(parameter);
        return;
    }
    // A new group's number is the current group count, so the third distinct name gets group 2.
    index_.emplace(name, groups_.size());
    groups_.push_back(Group{parameter});
}

void VariableManager::merge(const VariableManager& other) {
    for (const auto& [name, number] : other.index_) {
        // A copy, so that merging a manager into itself never appends to the group being read.
        const Group entries = other.groups_[number];
        const auto found = index_.find(name);
        if (found != index_.end()) {
            auto& group = groups_[found->second];
            group.insert(group.end(), entries.begin(), entries.end());
        } else {
            index_.emplace(name, groups_.size());
            groups_.push_back(entries);
        }
    }
}

int32_t VariableManager::countFreeVariables() const {
    // A group may hold fixed parameters brought in by merge or fixed later by setValue. It counts
    // only if one member is still free.
    return static_cast<int32_t>(std::count_if(groups_.begin(), groups_.end(), [](const Group& group) {
        return std::any_of(group.begin(), group.end(), [](const auto& p) { return !p->isFixed(); });
    }));
}

}  // namespace Symb
