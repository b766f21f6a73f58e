// A module for the tests of python/pybind_internals.h, built with the C++ tests: bindings that the module itself has
// no use for but that reach the same wrappers. Its counted classes count their values, so a test sees a value
// destroyed twice or never, and their set-up can be made to fail once as an allocation failing in pybind11's
// registry of instances would: before anything else, the value set and a holder perhaps handed in.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <dlfcn.h>

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "python/pybind_internals.h"
#include "tests/cpp/failing_heap.h"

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

// The controls of the failing heap (tests/cpp/failing_heap.h), when the process preloads it.
struct FailingHeap {
    decltype(&corvalith_heap_refuse) refuse = nullptr;
    decltype(&corvalith_heap_restore) restore = nullptr;

    static const FailingHeap& preloaded() {
        static const FailingHeap heap{
            reinterpret_cast<decltype(&corvalith_heap_refuse)>(dlsym(RTLD_DEFAULT, "corvalith_heap_refuse")),
            reinterpret_cast<decltype(&corvalith_heap_restore)>(dlsym(RTLD_DEFAULT, "corvalith_heap_restore"))};
        if (heap.refuse == nullptr || heap.restore == nullptr)
            throw std::runtime_error("the failing heap is not preloaded (LD_PRELOAD=libcorvalith_failing_heap.so)");
        return heap;
    }
};

// The outcome of a call: the tuple (result, exception, refusals), with None for the part that did not happen.
py::tuple outcome(PyObject* result, long long refusals) {
    py::object error = py::none();
    if (result == nullptr) error = py::error_already_set().value();
    return py::make_tuple(result == nullptr ? py::none() : py::reinterpret_steal<py::object>(result), error, refusals);
}

// call() with the heap granting `grants` allocations, then refusing as `refusal` says, until call returns. The
// heap gives out around the call alone, not while its arguments are read or its outcome is packed.
py::tuple callWithHeapRefusing(long long grants, int refusal, const py::object& call) {
    const FailingHeap& heap = FailingHeap::preloaded();
    heap.refuse(grants, refusal);
    PyObject* result = PyObject_CallNoArgs(call.ptr());
    return outcome(result, heap.restore());
}

// call() with Python's allocators granting `grants` allocations and refusing the next one.
py::tuple callWithPythonAllocatorRefusing(long grants, const py::object& call) {
    FailingAllocator::install();
    FailingAllocator::countdown = grants;
    PyObject* result = PyObject_CallNoArgs(call.ptr());
    const long long refusals = FailingAllocator::countdown < 0 ? 1 : 0;
    FailingAllocator::countdown = -1;
    return outcome(result, refusals);
}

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

// guardEntries on a module whose getter hands out a part of its object under reference_internal, as def_readonly
// does unasked: the message it refuses it with.
struct Part {};
struct Whole {
    Part part;
};

std::string refusalOfPybindKeepAlive() {
    py::module_ other = py::reinterpret_steal<py::module_>(PyModule_New("corvalith_binding_probe_whole"));
    if (!other) throw py::error_already_set();
    py::class_<Part> part(other, "Part", py::module_local());
    py::class_<Whole> whole(other, "Whole", py::module_local());
    whole.def_readonly("part", &Whole::part);
    std::string message;
    try {
        pybind_internals::guardEntries(other, {pybind_internals::typeOf(part), pybind_internals::typeOf(whole)});
    } catch (const std::logic_error& e) {
        message = e.what();
    }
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
    m.def(
        "dispatcher_of",
        [](py::handle f) -> std::optional<std::uintptr_t> {
            if (PyInstanceMethod_Check(f.ptr())) f = PyInstanceMethod_GET_FUNCTION(f.ptr());
            if (!PyCFunction_Check(f.ptr())) return std::nullopt;
            const auto dispatch = reinterpret_cast<PyCFunctionObject*>(f.ptr())->m_ml->ml_meth;
            return reinterpret_cast<std::uintptr_t>(reinterpret_cast<void*>(dispatch));
        },
        py::arg("f"), "The address of the C function that a built-in function or instance method calls.");
    m.def("refusal_of_pybind_keep_alive", [] {
        static const std::string message = refusalOfPybindKeepAlive();  // the classes register once
        return message;
    });
    m.def(
        "kept_by_result", [](const py::object&) { return Refusing{}; }, py::arg("kept"),
        pybind_internals::KeepAlive<0, 1>(), "A new object that keeps `kept` alive.");
    m.def("call_with_heap_refusing", &callWithHeapRefusing, py::arg("grants"), py::arg("refusal"), py::arg("call"),
          "call() under the preloaded failing heap: (result, exception, allocations refused).");
    m.def("call_with_python_allocator_refusing", &callWithPythonAllocatorRefusing, py::arg("grants"), py::arg("call"),
          "call() with Python's allocation `grants` on refused: (result, exception, refusals).");
    m.def(
        "patient_records", [] { return py::detail::get_internals().patients.size(); },
        "The objects that pybind11's registry of kept objects holds a record for, all modules together.");
    // The classes are made, set up and entered as the module's are.
    const std::vector<PyTypeObject*> types{pybind_internals::typeOf(m.attr("Unique")),
                                           pybind_internals::typeOf(m.attr("Smart")),
                                           pybind_internals::typeOf(m.attr("Refusing"))};
    for (PyTypeObject* type : types) {
        pybind_internals::refuseBareNew(type);
        pybind_internals::checkAllocation(type);
        pybind_internals::checkInstanceSetUp(type);
    }
    pybind_internals::guardEntries(m, types);
}
