// A module for the tests of python/pybind_internals.h, built with the C++ tests: bindings that the module itself has
// no use for but that reach the same wrappers. Its counted classes count their values, so a test sees a value
// destroyed twice or never, and their set-up can be made to fail once as an allocation failing in pybind11's
// registry of instances would: before anything else, the value set and a holder perhaps handed in.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "python/pybind_internals.h"

namespace py = pybind11;

namespace {

struct Counts {
    int made = 0;
    int destroyed = 0;
};

template <int Kind>
struct Counted {
    static inline Counts counts;
    Counted() { ++counts.made; }
    ~Counted() { ++counts.destroyed; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
};

using Unique = Counted<0>;  // held by a std::unique_ptr
using Smart = Counted<1>;   // held by a smart holder

bool failNextSetUp = false;

template <typename T>
struct FailingSetUp {
    static inline void (*bound)(py::detail::instance*, const void*) = nullptr;

    static void call(py::detail::instance* inst, const void* holder) {
        if (failNextSetUp) {
            failNextSetUp = false;
            throw std::bad_alloc();
        }
        bound(inst, holder);
    }

    static void install(const py::handle& cls) {
        py::detail::type_info* info = py::detail::get_type_info(pybind_internals::typeOf(cls));
        bound = info->init_instance;
        info->init_instance = &call;
        pybind_internals::checkInstanceSetUp(pybind_internals::typeOf(cls));
    }
};

template <typename T, typename Holder>
void bindCounted(py::module_& m, const char* name) {
    py::class_<T, Holder> cls(m, name);
    cls.def(py::init<>())
        // A factory hands its holder to the set-up.
        .def(py::init([](const std::string&) { return std::make_unique<T>(); }))
        .def_static("cast_holder", [] { return std::make_unique<T>(); })
        .def_static("counts", [] { return py::make_tuple(T::counts.made, T::counts.destroyed); });
    FailingSetUp<T>::install(cls);
}

// A state whose hash and equality throw, as an allocation failing inside them would (annotated states match their
// groups in a scratch vector).
struct Refusing {
    std::uint64_t hash() const { throw std::bad_alloc(); }
    bool operator==(const Refusing&) const { throw std::bad_alloc(); }
    int m() const { return 2; }
};

void bindRefusing(py::module_& m) {
    py::class_<Refusing> cls(m, "Refusing");
    cls.def(py::init<>())
        .def("__hash__", &Refusing::hash)
        .def("__eq__", &Refusing::operator==)
        .def("__ne__", [](const Refusing& a, const Refusing& b) { return !(a == b); })
        .def("__len__", &Refusing::m);
    pybind_internals::installStateSlots<Refusing>(cls);
}

// Python's allocators (the object and memory domains) with one failure armed: the allocation `countdown` calls on
// returns NULL, as when memory runs out. pybind11 allocates through them when it lays out an object's value
// records and caches a Python class's bound bases, and CPython when it allocates an object.
struct FailingAllocator {
    static inline PyMemAllocatorEx objects{}, memory{};
    static inline long countdown = -1;

    static bool fails() { return countdown >= 0 && countdown-- == 0; }
    static void* allocate(void* ctx, std::size_t size) {
        auto* base = static_cast<PyMemAllocatorEx*>(ctx);
        return fails() ? nullptr : base->malloc(base->ctx, size);
    }
    static void* allocateZeroed(void* ctx, std::size_t count, std::size_t size) {
        auto* base = static_cast<PyMemAllocatorEx*>(ctx);
        return fails() ? nullptr : base->calloc(base->ctx, count, size);
    }
    static void* resize(void* ctx, void* block, std::size_t size) {
        auto* base = static_cast<PyMemAllocatorEx*>(ctx);
        return fails() ? nullptr : base->realloc(base->ctx, block, size);
    }
    static void release(void* ctx, void* block) {
        auto* base = static_cast<PyMemAllocatorEx*>(ctx);
        base->free(base->ctx, block);
    }

    // Called once, on first use: until a test arms a failure, the process allocates as usual.
    static void install() {
        if (objects.malloc != nullptr) return;
        PyMem_GetAllocator(PYMEM_DOMAIN_OBJ, &objects);
        PyMem_GetAllocator(PYMEM_DOMAIN_MEM, &memory);
        PyMemAllocatorEx failingObjects{&objects, &allocate, &allocateZeroed, &resize, &release};
        PyMemAllocatorEx failingMemory{&memory, &allocate, &allocateZeroed, &resize, &release};
        PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &failingObjects);
        PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &failingMemory);
    }
};

// guardEntries on a module whose one function pybind11 would dispatch with METH_VARARGS, as releases before 3.1 did:
// the message it refuses it with.
std::string refusalOfAnotherCallingConvention() {
    py::module_ other = py::reinterpret_steal<py::module_>(PyModule_New("corvalith_binding_probe_other"));
    if (!other) throw py::error_already_set();
    other.def("f", [] { return 1; });
    auto* def = const_cast<PyMethodDef*>(reinterpret_cast<PyCFunctionObject*>(other.attr("f").ptr())->m_ml);
    const int flags = def->ml_flags;
    def->ml_flags = METH_VARARGS | METH_KEYWORDS;
    std::string message;
    try {
        pybind_internals::guardEntries(other, {});
    } catch (const std::logic_error& e) {
        message = e.what();
    }
    def->ml_flags = flags;
    return message;
}

}  // namespace

PYBIND11_MODULE(corvalith_binding_probe, m) {
    bindCounted<Unique, std::unique_ptr<Unique>>(m, "Unique");
    bindCounted<Smart, py::smart_holder>(m, "Smart");
    bindRefusing(m);
    m.def("fail_next_set_up", [] { failNextSetUp = true; });
    m.def(
        "fail_allocation",
        [](long countdown) {
            FailingAllocator::install();
            FailingAllocator::countdown = countdown;
        },
        py::arg("countdown"),
        "Fails the Python allocation that many calls on (0: the next one); a negative count fails none.");
    m.def("refusal_of_another_calling_convention", &refusalOfAnotherCallingConvention);
    // pybind11 sets up a constructed object outside its dispatcher's handlers, as in the module.
    pybind_internals::guardEntries(
        m, {pybind_internals::typeOf(m.attr("Unique")), pybind_internals::typeOf(m.attr("Smart")),
            pybind_internals::typeOf(m.attr("Refusing"))});
}
