// Python classes Annotation and ParsedBasicState: the annotation value type and the record of a read ket text.
#include <pybind11/complex.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <optional>
#include <string>
#include <string_view>

#include "python/bindings.h"
#include "python/iterator_binding.h"
#include "states/annotation.h"
#include "states/ket_reader.h"

namespace {

constexpr const char* annotation_doc =
    "An Annotation is a mapping between string keys representing annotation names, and (complex) values that can "
    "be any number.\n"
    "\n"
    "They are primarily used to annotate photons in AnnotatedStates.\n"
    "\n"
    "Usage example:\n"
    "\n"
    ">>> import corvalith as cz\n"
    ">>> annot = cz.Annotation(\"a:0,b:1+2j\")\n"
    ">>> state = cz.FockState([1, 1])\n"
    ">>> print(state.inject_annotation(a))\n"
    "|{a:0,b:(1,2)},{a:0,b:(1,2)}>\n"
    "\n"
    "Values are kept in single precision (complex64): a value reads back rounded to the nearest float.\n";

std::complex<double> widen(std::complex<float> v) { return {v.real(), v.imag()}; }

/// An iteration over the (name, value) pairs of an annotation, in name order. It holds the annotation's Python
/// object: an annotation never changes, so its map iterators stay valid while the object lives.
struct AnnotationIterator {
    py::object annotation;
    Annotation::const_iterator it;
    Annotation::const_iterator end;
};

py::object nextPair(AnnotationIterator& self) {
    if (self.it == self.end) return {};
    const auto& [name, value] = *self.it++;
    return py::make_tuple(name, widen(value));
}

AnnotationIterator iterateAnnotation(py::handle self) {
    const auto& a = self.cast<const Annotation&>();
    return {py::reinterpret_borrow<py::object>(self), a.begin(), a.end()};
}

}  // namespace

void registerAnnotation(py::module_& m) {
    py::classh<Annotation> cls(m, "Annotation");
    cls.def(py::init<>(), "empty annotation constructor");
    // none(false): None would reach the constructor as a null text; refusing it makes the call not match.
    cls.def(py::init([](std::string_view s) { return Annotation(s); }), py::arg("s").none(false),
            "constructor from string");
    cls.def("__getitem__", [](const Annotation& a, const std::string& name) -> std::optional<std::complex<double>> {
        if (const auto value = a.find(name)) return widen(*value);
        return std::nullopt;
    });
    py::class_<AnnotationIterator> iterator(py::handle(), "iterator", py::module_local());
    iterator_binding::defineNext<&nextPair>(iterator);
    iterator_binding::defineIter<&iterateAnnotation>(cls);
    cls.def("__str__", &Annotation::str);
    cls.def("__len__", &Annotation::size);
    // An absent name is a missing key, as in a dict: KeyError naming it.
    cls.def(
        "str_value",
        [](const Annotation& a, const std::string& tag) {
            if (!a.contains(tag)) throw py::key_error(tag);
            return a.str_value(tag);
        },
        py::arg("tag"), "give string representation of the tag value");
    cls.def(
        "__eq__", [](const Annotation& a, const Annotation& b) { return a == b; }, py::is_operator());
    cls.def(
        "__ne__", [](const Annotation& a, const Annotation& b) { return a != b; }, py::is_operator());
    cls.def("__contains__", &Annotation::contains, py::arg("k"), "check if element is part of annotation");
    cls.def(
        "get",
        [](const Annotation& a, const std::string& k, std::complex<float> fallback) {
            return widen(a.get(k, fallback));
        },
        py::arg("k"), py::arg("default"), "retrieve an annotation or a default value");
    cls.def("__hash__", &Annotation::hash);
    cls.attr("__doc__") = annotation_doc;
}

void registerParsedBasicState(py::module_& m) {
    py::class_<ParsedBasicState> cls(m, "ParsedBasicState");
    cls.def(py::init([](std::string_view text) { return ParsedBasicState(text); }), py::arg().none(false))
        .def("get_fs_vect", [](const ParsedBasicState& p) { return p.get_fs_vect(); })
        .def("get_noisy_modes", [](const ParsedBasicState& p) { return p.get_noisy_modes(); })
        .def("get_annotated_modes", [](const ParsedBasicState& p) { return p.get_annotated_modes(); })
        .def("is_noisy", &ParsedBasicState::is_noisy)
        .def("is_annotated", &ParsedBasicState::is_annotated);
}
