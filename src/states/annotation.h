#pragma once
// Annotation: the label of an annotated photon, a small map from names to single-precision complex values,
// with its name:value text syntax and the table of polarization letters.
#include <complex>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

/// One polarization letter and its angle pair in radians (theta, phi).
struct PolarizationEntry {
    unsigned char letter;
    float theta;
    float phi;
};

/// The angle pair of a polarization letter (H, V, D, A, R, L; case-sensitive), or nothing.
std::optional<std::complex<float>> polarizationAngles(unsigned char letter);

/// The letter whose angle pair equals (theta, phi) under float equality (-0 equals 0, NaN equals nothing).
std::optional<unsigned char> polarizationLetter(float theta, float phi);

/// A map from annotation names to complex values, read from and written as "name:value" pairs joined by ",".
/// The name "P" holds a polarization; its value is printed as a letter when it is one of the table's pairs.
class Annotation {
public:
    using Map = std::map<std::string, std::complex<float>>;
    using const_iterator = Map::const_iterator;

    /// The empty annotation.
    Annotation() = default;

    /// Reads the annotation text `text`. Throws std::invalid_argument for text outside the syntax (or a
    /// digit-only name, a duplicate name, an unknown polarization letter), std::out_of_range for a number
    /// beyond single precision. Safe to call from several threads at once.
    explicit Annotation(std::string_view text);

    /// The number of names.
    std::size_t size() const { return values_.size(); }

    /// Whether `name` is present.
    bool contains(const std::string& name) const { return values_.count(name) != 0; }

    /// The value of `name`, or nothing.
    std::optional<std::complex<float>> find(const std::string& name) const;

    /// The value of `name`, or `fallback` when it is absent.
    std::complex<float> get(const std::string& name, std::complex<float> fallback) const;

    /// The text of the value of `name`. Throws std::out_of_range "invalid map<K, T> key" when it is absent.
    std::string str_value(const std::string& name) const;

    /// The name:value pairs in ascending name order, joined by ","; empty for the empty annotation.
    std::string str() const;

    bool operator==(const Annotation& other) const;
    bool operator!=(const Annotation& other) const { return !(*this == other); }

    /// Boost's hash of the (name, value) pairs in name order; equal annotations hash alike.
    std::uint64_t hash() const;

    const_iterator begin() const { return values_.begin(); }
    const_iterator end() const { return values_.end(); }

    /// Adds (name, value) without any check. For conversions that build annotations from other data.
    void insert(std::string name, std::complex<float> value) { values_.insert_or_assign(std::move(name), value); }

private:
    void parse(std::string_view text);

    Map values_;
};
