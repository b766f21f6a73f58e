"""The binding layer's own promises (python/pybind_internals.h): Python subclasses of the bound classes, classes with
two bound bases, objects whose making meets a failed allocation, and the pybind11 release the bindings are written
for. corvalith_binding_probe, built and installed beside the module by the development build, holds the bindings
that reach the layer's wrappers the way the module itself does not."""
import importlib
import pathlib
import re
import sys
import tomllib

import pytest
from packaging.requirements import Requirement

import corvalith as cz
from child_process import run_with_address_room, run_with_failing_heap

ROOT = pathlib.Path(__file__).parents[2]


@pytest.fixture(scope="module")
def probe():
    try:
        return importlib.import_module("corvalith_binding_probe")
    except ImportError:
        pytest.fail("corvalith_binding_probe is missing: it is built and installed by `make build` and `make test`")


class Both(cz.FockState, cz.Annotation):
    def __init__(self, photons, annotation):
        cz.FockState.__init__(self, photons)
        cz.Annotation.__init__(self, annotation)


def test_a_class_with_two_bound_bases_is_made_and_reads_both():
    both = Both([1, 0], "P:H")
    assert str(both) == "|1,0>"
    assert cz.Annotation.__str__(both) == "P:H"
    assert both == cz.FockState([1, 0]) and both.n == 1
    assert cz.Annotation.get(both, "P", 0) == cz.Annotation("P:H").get("P", 0)


def test_a_subclass_object_is_its_base_value():
    class Tagged(cz.FockState):
        def __init__(self, photons, tag):
            super().__init__(photons)
            self.tag = tag

    state = Tagged([1, 2], "t")
    assert (type(state), state.tag, state, hash(state)) == (Tagged, "t", cz.FockState([1, 2]), hash(cz.FockState([1, 2])))
    assert len({state, cz.FockState([1, 2])}) == 1


SUBCLASSES_UNTIL_MEMORY_RUNS_OUT = """
    import sys
    import corvalith as cz

    SLOTS = tuple(f"s{i}" for i in range(100))

    class WithAttribute(cz.StateVector):
        def __init__(self, state):
            super().__init__(state)
            self.tag = 1

    class Both(cz.FockState, cz.Annotation):
        def __init__(self):
            cz.FockState.__init__(self, [1, 0])
            cz.Annotation.__init__(self, "P:H")

    class KeptBoth(cz.FSMap, cz.Annotation):
        def __init__(self, current, parent):
            cz.FSMap.__init__(self, current, parent)
            cz.Annotation.__init__(self, "P:H")

    arrays = (cz.FSArray(2, 2), cz.FSArray(2, 1))
    kinds = {
        "FSMap": (cz.FSMap, arrays),
        "FSMap subclass": (type("Sub", (cz.FSMap,), {"__slots__": SLOTS}), arrays),
        "FSMap two bases": (KeptBoth, arrays),
        "FockState": (type("Sub", (cz.FockState,), {"__slots__": SLOTS}), ([1, 0],)),
        "PostSelect": (type("Sub", (cz.PostSelect,), {"__slots__": SLOTS}), ("[0] == 1",)),
        "SLOS": (type("Sub", (cz.SLOS,), {"__slots__": SLOTS}), ()),
        "Source": (type("Sub", (cz.Source,), {"__slots__": SLOTS}), ()),
        "BSCount": (type("Sub", (cz.BSCount,), {"__slots__": SLOTS}), ()),
        "StateVector": (WithAttribute, (cz.FockState([1, 0]),)),
        "two bases": (Both, ()),
    }
    cls, args = kinds[sys.argv[1]]
    cls(*args)
    make_until_memory_runs_out(lambda: cls(*args), map(int, sys.argv[2:]))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limit and /proc")
@pytest.mark.parametrize("kind", ["FockState", "PostSelect", "SLOS", "Source", "BSCount", "StateVector", "two bases",
                                  "FSMap", "FSMap subclass", "FSMap two bases"])
def test_subclass_objects_made_until_memory_runs_out_end_in_a_memory_error(kind):
    # A Python subclass allocates through CPython's generic slot, which returns NULL when memory runs out; pybind11
    # wrote through it. An FSMap keeps its two arrays alive: pybind11 marked it before it recorded them, and an
    # object marked without a record aborted the process when it was freed.
    rooms = [room for room in (8, 16, 32, 64, 100) for _ in range(2)]
    out = run_with_address_room(SUBCLASSES_UNTIL_MEMORY_RUNS_OUT, kind, *rooms, timeout=300)
    assert out.returncode == 0, f"exit {out.returncode}: {out.stdout}{out.stderr}"
    assert out.stdout.splitlines() == [f"{room} MemoryError True" for room in rooms]


FIRST_OBJECTS_WITH_A_FAILED_ALLOCATION = """
    import gc
    import sys
    import corvalith as cz
    import corvalith_binding_probe as probe

    class Both(cz.FockState, cz.Annotation):
        def __init__(self, photons):
            cz.FockState.__init__(self, photons)
            cz.Annotation.__init__(self, "P:H")

    base = {"FockState": (cz.FockState,), "two bases": (Both,)}[sys.argv[1]]
    outcomes = set()
    for countdown in range(int(sys.argv[2])):
        # A new class each time: its first object caches its bound bases.
        Sub = type("Sub", base, {})
        probe.fail_allocation(countdown)
        try:
            Sub([1, 0])
            outcomes.add("made")
        except MemoryError:
            outcomes.add("MemoryError")
        finally:
            probe.fail_allocation(-1)
        assert Sub([1, 0]) == cz.FockState([1, 0])
        # A class of another base made next may take the freed class's address.
        del Sub
        gc.collect()
        Other = type("Other", (cz.PostSelect,), {})
        assert Other("[0] == 1")(cz.FockState([1, 0]))
    print(sorted(outcomes))
"""


@pytest.mark.parametrize("base", ["FockState", "two bases"])
def test_the_first_object_of_a_subclass_survives_any_failed_allocation(probe, base):
    # Each Python allocation in turn fails while the first object of a new subclass is made: CPython's allocation of
    # the object (pybind11 wrote through NULL), the caching of the class's bound bases (pybind11 left the entry
    # without the weak reference that removes it with the class, so a later class at its address took its bases),
    # the value records of a class with two bound bases (the object leaked).
    out = run_with_address_room(FIRST_OBJECTS_WITH_A_FAILED_ALLOCATION, base, 60, timeout=300)
    assert out.returncode == 0, f"exit {out.returncode}: {out.stdout}{out.stderr}"
    assert out.stdout.strip() == "['MemoryError', 'made']"


SET_UP_FAILING = """
    import gc
    import sys
    import corvalith_binding_probe as probe

    cls = getattr(probe, sys.argv[1])
    make = {"constructor": lambda: cls(), "factory": lambda: cls("factory"), "holder cast": cls.cast_holder}[sys.argv[2]]
    probe.fail_next_set_up()
    try:
        make()
    except MemoryError:
        print("MemoryError")
    gc.collect()
    made, destroyed = cls.counts()
    print(made, destroyed)
    kept = make()
    print(*cls.counts())
"""


@pytest.mark.parametrize("holder", ["Unique", "Smart"])
@pytest.mark.parametrize("path", ["constructor", "factory", "holder cast"])
def test_a_set_up_that_fails_destroys_the_value_once(probe, holder, path):
    # A factory or a cast hands the set-up a holder that owns the value: when the set-up failed, the object freed the
    # value too. A constructor's value is the object's own, which pybind11 freed without its destructor.
    out = run_with_address_room(SET_UP_FAILING, holder, path)
    assert out.returncode == 0, f"exit {out.returncode}: {out.stdout}{out.stderr}"
    assert out.stdout.splitlines() == ["MemoryError", "1 1", "2 1"]


def test_every_function_of_the_module_takes_the_entry_check(probe):
    # Property accessors made as methods (py::cpp_function with py::is_method) are instance methods, which the
    # guard did not look into.
    functions = [value for value in vars(cz).values() if callable(value) and not isinstance(value, type)]
    for cls in (value for value in vars(cz).values() if isinstance(value, type)):
        for value in vars(cls).values():
            if isinstance(value, property):
                functions += [f for f in (value.fget, value.fset, value.fdel) if f is not None]
            elif isinstance(value, (staticmethod, classmethod)):
                functions.append(value.__func__)
            else:
                functions.append(value)
    dispatchers = {probe.dispatcher_of(f) for f in functions} - {None}
    assert len(dispatchers) == 1


def test_the_entry_guard_refuses_a_dispatcher_with_another_calling_convention(probe):
    assert probe.refusal_of_another_calling_convention() == (
        "guardEntries: pybind11 dispatches f with flags 3, not METH_FASTCALL | METH_KEYWORDS (130): the module is "
        "built against another pybind11")


def test_the_entry_guard_refuses_a_getter_that_pybind11_would_keep_alive(probe):
    assert probe.refusal_of_pybind_keep_alive() == (
        "guardEntries: Whole.part returns corvalith_binding_probe_whole.Part under "
        "return_value_policy::reference_internal, which pybind11 keeps alive by its own keep-alive: return a reference "
        "through referenceInto, a value with return_value_policy::move")


def test_a_result_keeps_its_argument_alive_until_it_is_freed(probe):
    kept = cz.FockState([1])
    before = sys.getrefcount(kept)
    first = probe.kept_by_result(kept)
    second = probe.kept_by_result(kept)
    assert sys.getrefcount(kept) == before + 2
    del first
    assert sys.getrefcount(kept) == before + 1
    del second
    assert sys.getrefcount(kept) == before


def test_binding_files_keep_objects_alive_through_the_binding_layer():
    # pybind11's own keep-alive marks the keeping object before it records what it keeps (see keepAlive).
    sources = sorted((ROOT / "python").glob("*.[ch]*"))
    assert [path.name for path in sources if re.search(r"\bkeep_alive\s*<", path.read_text())] == []


def test_the_build_admits_only_the_pybind11_release_the_bindings_wrap():
    pyproject = tomllib.loads((ROOT / "pyproject.toml").read_text())
    development = (ROOT / "requirements-dev.txt").read_text().splitlines()
    requirements = [Requirement(r) for r in pyproject["build-system"]["requires"] + development]
    ranges = [r.specifier for r in requirements if r.name == "pybind11"]
    assert len(ranges) == 2
    for allowed in ranges:
        assert [v for v in ["2.13.6", "3.0.0", "3.0.1", "3.1.0", "3.1.4", "3.2.0", "4.0.0"] if allowed.contains(v)] == [
            "3.1.0", "3.1.4"]
    cmake = (ROOT / "CMakeLists.txt").read_text()
    assert re.search(r"find_package\(pybind11 3\.1\.\.\.<3\.2 CONFIG REQUIRED\)", cmake)
    header = (ROOT / "python" / "pybind_internals.h").read_text()
    assert "#if PYBIND11_VERSION_MAJOR != 3 || PYBIND11_VERSION_MINOR != 1\n#error" in header


STATE_SLOTS_THAT_THROW = """
    import corvalith_binding_probe as probe

    a, b = probe.Refusing(), probe.Refusing()
    for name, call in [("hash", lambda: hash(a)), ("==", lambda: a == b), ("!=", lambda: a != b)]:
        try:
            call()
        except MemoryError:
            print(name, "MemoryError")
    print("len", len(a))
"""


def test_the_state_slots_raise_what_the_value_throws(probe):
    # An exception escaping a slot crossed CPython's frames and ended the process.
    out = run_with_address_room(STATE_SLOTS_THAT_THROW)
    assert out.returncode == 0, f"exit {out.returncode}: {out.stdout}{out.stderr}"
    assert out.stdout.splitlines() == ["hash MemoryError", "== MemoryError", "!= MemoryError", "len 2"]


CALLS_UNDER_A_FAILING_HEAP = """
    import sys
    import numpy as np
    from circuit_writer import circuit, free, phase_shifter

    namespace = {"cz": cz, "np": np, "F": cz.FockState, "circuit": circuit, "free": free, "ps": phase_shifter}
    given = set(namespace)
    exec(sys.argv[1], namespace)
    made = [value for name, value in namespace.items() if name not in given]
    classes = [value for value in vars(cz).values() if isinstance(value, type)]
    make = eval("lambda: " + sys.argv[2], namespace)
    digest = eval("lambda result: " + sys.argv[3], namespace)
    sweep(make, digest, made + classes + [type(make())], globals()["refusing_" + sys.argv[4]])
"""


# Python's allocators are refused only where neither CPython 3.11 nor pybind11's dispatcher uses a small object
# unchecked (see run_with_failing_heap): not for calls with keyword arguments, dict arguments, or views that Python
# iterates through the slot it derives from __iter__.
def under_failing_heap(setup, make, digest="str(result)", *, id, python_allocator=True):
    refusers = ["heap", "python_allocator"] if python_allocator else ["heap"]
    return [pytest.param(setup, make, digest, refusing, id=f"{refusing}-{id}") for refusing in refusers]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the failing heap replaces glibc's malloc")
@pytest.mark.parametrize(("setup", "make", "digest", "refusing"), [row for rows in [
    # the constructors of the bound classes
    under_failing_heap("", 'cz.Annotation("P:H,a:1.5")', id="Annotation"),
    under_failing_heap("", 'cz.AnnotatedFockState("|{P:H},0,{a:1}>")', id="AnnotatedFockState"),
    under_failing_heap("", "F([1, 0, 2])", id="FockState"),
    under_failing_heap("", 'cz.NoisyFockState("|{0},0,{1}{2}>")', id="NoisyFockState"),
    under_failing_heap("", 'cz.ParsedBasicState("|{P:H},1>")', "(result.get_fs_vect(), result.is_annotated())",
                       id="ParsedBasicState"),
    under_failing_heap("", "cz.StateVector(F([1, 0])) + cz.StateVector(F([0, 1]))", id="StateVector"),
    under_failing_heap("", 'cz.FSMask(3, 2, ["*0*"])', "result.match(F([1, 0, 1]))", id="FSMask"),
    under_failing_heap("", "cz.FSArray(3, 2)", "result.count()", id="FSArray"),
    under_failing_heap("a, b = cz.FSArray(3, 2), cz.FSArray(3, 1)", "cz.FSMap(a, b, True)",
                       "(result.m, result.n, result.count(), result.get(0, 0))", id="FSMap"),
    under_failing_heap("a, b = cz.FSArray(3, 2), cz.FSArray(3, 1)\nclass Sub(cz.FSMap): pass", "Sub(a, b, True)",
                       "(result.m, result.n, result.count(), result.get(0, 0))", id="FSMap-subclass"),
    under_failing_heap("a, b = cz.FSArray(3, 2), cz.FSArray(3, 1)\n"
                       "class Both(cz.FSMap, cz.Annotation):\n"
                       "    def __init__(self, current, parent):\n"
                       "        cz.FSMap.__init__(self, current, parent, True)\n"
                       '        cz.Annotation.__init__(self, "P:H")',
                       "Both(a, b)", "(result.count(), result.get(0, 0), cz.Annotation.__str__(result))",
                       id="FSMap-two-bases"),
    under_failing_heap("", "cz.FSDistribution({F([1, 0]): 0.25, F([0, 1]): 0.75})", id="FSDistribution",
                       python_allocator=False),
    under_failing_heap("", "cz.FSFunction({F([1, 0]): 0.5})", id="FSFunction", python_allocator=False),
    under_failing_heap("sv = cz.StateVector(F([1, 0])) + cz.StateVector(F([0, 1]))", "cz.SVDistribution(sv)",
                       id="SVDistribution"),
    under_failing_heap("", "cz.BSCount({F([1, 0]): 2, F([0, 1]): 1})", id="BSCount"),
    under_failing_heap("", "cz.BSSamples([F([1, 0]), F([0, 1])])", id="BSSamples"),
    under_failing_heap("", 'cz.PostSelect("[0] == 1 & [1] < 2")', id="PostSelect"),
    under_failing_heap("target = np.diag(np.exp(1j * np.array([0.3, 0.0])))\n"
                       'template = circuit(2, [ps(0, free("p"))])',
                       "cz.CircuitOptimizer(target, template, random_seed=3)", "result.fidelity",
                       id="CircuitOptimizer", python_allocator=False),
    under_failing_heap("", "cz.RectangularDecomposer(1e-6)", "type(result)", id="RectangularDecomposer"),
    under_failing_heap("", "cz.SLOS()", "type(result)", id="SLOS"),
    under_failing_heap("", "cz.SLOS_V2()", "type(result)", id="SLOS_V2"),
    under_failing_heap("", "cz.SLOS_V3()", "type(result)", id="SLOS_V3"),
    under_failing_heap("", "cz.SLAP()", "type(result)", id="SLAP"),
    under_failing_heap("", "cz.SLAPSampler()", "type(result)", id="SLAPSampler"),
    under_failing_heap("", "cz.Clifford2017()", "type(result)", id="Clifford2017"),
    under_failing_heap("", "cz.ConfiguratorMap(0, 0, 1, {(1,): np.array([[1j]])}, np.array([[1.0]]))",
                       "(result[(1,)][0, 0], result.last_measured_mode)", id="ConfiguratorMap"),
    under_failing_heap("backend = cz.Clifford2017()", "cz.SamplingSimulator(backend)", "type(result)",
                       id="SamplingSimulator"),
    under_failing_heap("backend = cz.SLOS()", "cz.StrongSimulator(backend)", "type(result)", id="StrongSimulator"),
    under_failing_heap("", "cz.Source(emission_probability=0.9, indistinguishability=0.8)",
                       "(result.emission_probability, result.indistinguishability)", id="Source",
                       python_allocator=False),
    under_failing_heap("source = cz.Source(emission_probability=0.9)", "source.create_sampler(F([1, 0, 1]))",
                       "(str(result.expected_input), result.zpp)", id="SourceSampler"),
    under_failing_heap("source = cz.Source(emission_probability=0.9)", "source.create_simple_iterator(F([1, 1]))",
                       "(str(result.expected_input), result.max_p)", id="SimpleSourceIterator"),
    # iterations and views, which hold their container
    under_failing_heap('annotation = cz.Annotation("P:H,a:1.5")', "list(annotation)", id="Annotation-iteration"),
    under_failing_heap("fs = F([1, 0, 2])", "list(fs)", id="FockState-iteration"),
    under_failing_heap('fs = cz.NoisyFockState("|{0},0,{1}{2}>")', "list(fs)", id="NoisyFockState-iteration"),
    under_failing_heap('fs = cz.AnnotatedFockState("|{P:H},0,{a:1}>")', "list(fs)",
                       id="AnnotatedFockState-iteration"),
    under_failing_heap("array = cz.FSArray(3, 2)", "list(array)", id="FSArray-iteration"),
    *(under_failing_heap("sv = cz.StateVector(F([1, 0])) + cz.StateVector(F([0, 1]))", f"list({iterated})",
                         id=f"StateVector-{name}") for iterated, name in [("sv.keys()", "keys"), ("sv", "iteration")]),
    under_failing_heap("d = cz.FSDistribution({F([1, 0]): 0.25, F([0, 1]): 0.75})", "list(d.items())",
                       id="FSDistribution-items"),
    under_failing_heap("f = cz.FSFunction({F([1, 0]): 0.5})", "list(f.items())", id="FSFunction-items"),
    under_failing_heap("d = cz.SVDistribution(cz.StateVector(F([1, 0])))", "list(d.items())",
                       id="SVDistribution-items"),
    *(under_failing_heap("c = cz.BSCount({F([1, 0]): 2, F([0, 1]): 1})", f"list(c.{view}())", id=f"BSCount-{view}",
                         python_allocator=False) for view in ["keys", "values", "items"]),
    under_failing_heap("samples = cz.BSSamples([F([1, 0]), F([0, 1])])", "list(samples)", id="BSSamples-iteration"),
    under_failing_heap("it = cz.Source(emission_probability=0.9).create_simple_iterator(F([1, 1]))", "list(it)",
                       id="SimpleSourceIterator-iteration"),
    # getters whose result is a part of their object
    under_failing_heap("sim = cz.SamplingSimulator(cz.Clifford2017())", "sim.postselect",
                       id="SamplingSimulator.postselect"),
    under_failing_heap("sim = cz.StrongSimulator(cz.SLOS())", "sim.postselect", id="StrongSimulator.postselect"),
    under_failing_heap("cm = cz.ConfiguratorMap(0, 0, 1, {}, np.array([[1j]]))", "cm.default_unitary",
                       "result.tolist()", id="ConfiguratorMap.default_unitary"),
    # a result that keeps an argument alive
    under_failing_heap("import corvalith_binding_probe as probe\nkept = F([1])", "probe.kept_by_result(kept)",
                       "type(result).__name__", id="KeepAlive-of-the-result"),
] for row in rows])
def test_calls_under_a_failing_heap_raise_memory_error_and_keep_nothing(probe, setup, make, digest, refusing):
    # Each allocation of the call fails in turn. An object that keeps another alive was left marked without a
    # record and aborted the process when it was freed ("Invalid clear_patients() call"), or kept a reference to its
    # argument for good; an iterator whose set-up failed was freed without its destructor and kept its container;
    # an object whose value records could not be laid out leaked with a reference to its class.
    out = run_with_failing_heap(CALLS_UNDER_A_FAILING_HEAP, setup, make, digest, refusing)
    assert out.returncode == 0, f"exit {out.returncode}: {out.stdout}{out.stderr}"
    assert out.stdout.splitlines() == ["outcomes | MemoryError | made"]
