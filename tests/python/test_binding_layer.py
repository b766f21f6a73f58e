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
from child_process import run_with_address_room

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

    kinds = {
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
@pytest.mark.parametrize("kind", ["FockState", "PostSelect", "SLOS", "Source", "BSCount", "StateVector", "two bases"])
def test_subclass_objects_made_until_memory_runs_out_end_in_a_memory_error(kind):
    # A Python subclass allocates through CPython's generic slot, which returns NULL when memory runs out; pybind11
    # wrote through it.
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
def test_a_set_up_that_fails_frees_the_value_at_most_once(probe, holder, path):
    # A factory or a cast hands the set-up a holder that owns the value: when the set-up failed, the object freed the
    # value too. A constructor's value is the object's own, and pybind11 frees it without its destructor.
    out = run_with_address_room(SET_UP_FAILING, holder, path)
    assert out.returncode == 0, f"exit {out.returncode}: {out.stdout}{out.stderr}"
    lines = out.stdout.splitlines()
    assert lines[0] == "MemoryError"
    destroyed_after_failure = 0 if path == "constructor" else 1
    assert lines[1:] == [f"1 {destroyed_after_failure}", f"2 {destroyed_after_failure}"]


def test_the_entry_guard_refuses_a_dispatcher_with_another_calling_convention(probe):
    assert probe.refusal_of_another_calling_convention() == (
        "guardEntries: pybind11 dispatches f with flags 3, not METH_FASTCALL | METH_KEYWORDS (130): the module is "
        "built against another pybind11")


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
