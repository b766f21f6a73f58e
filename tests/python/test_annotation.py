import gc
import math
import sys

import numpy as np
import pytest

import corvalith as cz
from child_process import start_with_address_room

F = np.float32
PI = float(F(math.pi))


def c32(real, imag=0.0):
    """The complex that a single-precision pair of these decimals widens to."""
    return complex(float(F(real)), float(F(imag)))


@pytest.mark.parametrize(("text", "values", "printed"), [
    pytest.param("", {}, "", id="empty"),
    pytest.param("b:2,a:1", {"a": 1, "b": 2}, "a:1,b:2", id="sorted-names"),
    pytest.param("a:1,", {"a": 1}, "a:1", id="trailing-comma"),
    pytest.param("lambda:625.2", {"lambda": c32("625.2")}, "lambda:625.2", id="wavelength"),
    pytest.param("a:0,b:1+2j", {"a": 0, "b": 1 + 2j}, "a:0,b:(1,2)", id="complex"),
    pytest.param("b:1+0j", {"b": 1}, "b:1", id="complex-zero-imaginary"),
    pytest.param("b:(0,-1)", {"b": -1j}, "b:(0,-1)", id="two-floats"),
    pytest.param("b:(-1.5,+2e3)", {"b": -1.5 + 2000j}, "b:(-1.5,2000)", id="two-floats-signs"),
    pytest.param("a:-0.5-1e-3i", {"a": c32("-0.5", "-1e-3")}, "a:(-0.5,-0.001)", id="complex-i"),
    pytest.param("a:12j", {"a": 1 + 2j}, "a:(1,2)", id="complex-backtracks"),
    pytest.param("a:2j", {"a": 2j}, "a:(0,2)", id="imaginary-only"),
    pytest.param("a:1e5j", {"a": 1e5j}, "a:(0,100000)", id="imaginary-exponent"),
    pytest.param("a:(1,2)b:3", {"a": 1 + 2j, "b": 3}, "a:(1,2),b:3", id="no-comma-after-parenthesis"),
    pytest.param("a:1+2jb:3", {"a": 1 + 2j, "b": 3}, "a:(1,2),b:3", id="no-comma-after-complex"),
    pytest.param("a:-+1,b:+-2j", {"a": -1, "b": -2j}, "a:-1,b:(0,-2)", id="sign-folding"),
    pytest.param("a:.5,b:5.,c:1e-5", {"a": 0.5, "b": 5, "c": c32("1e-5")}, "a:0.5,b:5,c:1e-05", id="float-forms"),
    pytest.param("a:-0", {"a": 0}, "a:-0", id="negative-zero"),
    pytest.param("P:0", {"P": 0}, "P:H", id="polarization-from-number"),
    pytest.param("P:V", {"P": PI}, "P:V", id="polarization-V"),
    pytest.param("P:R", {"P": c32(math.pi / 2, 3 * math.pi / 2)}, "P:R", id="polarization-R"),
    pytest.param("P:(1.5707964,1.5707964)", {"P": c32(math.pi / 2, math.pi / 2)}, "P:L", id="polarization-pair"),
    pytest.param("a:A", {"a": c32(math.pi / 2, math.pi)}, "a:(1.5707964,3.1415927)", id="letter-under-other-name"),
    pytest.param("_1:2,1a:3", {"_1": 2, "1a": 3}, "1a:3,_1:2", id="names-with-digits"),
    pytest.param("x:" + "0" * 4093 + "1", {"x": 1}, "x:1", id="longest-text"),
])
def test_annotation_reads_values_and_prints(text, values, printed):
    a = cz.Annotation(text)
    assert dict(a) == {k: complex(v) for k, v in values.items()}
    assert str(a) == printed
    assert cz.Annotation(str(a)) == a  # the text reads back to the same values


@pytest.mark.parametrize(("text", "error", "message"), [
    pytest.param(",a:1", ValueError, "invalid annotation (a part of the string is not detected as [name:value]. a:1)",
                 id="leading-comma"),
    pytest.param("a:1,,b:2", ValueError,
                 "invalid annotation (a part of the string is not detected as [name:value]. a:1,,b:2)", id="two-commas"),
    pytest.param("a:1 ", ValueError, "invalid annotation (a part of the string is not detected as [name:value]. a:1)",
                 id="trailing-blank"),
    pytest.param("a:1,b:2 c:3", ValueError,
                 "invalid annotation (a part of the string is not detected as [name:value]. a:1,,b:2,c:3)",
                 id="blank-between-pairs"),
    pytest.param("a:1b:2", ValueError,
                 "invalid annotation (a part of the string is not detected as [name:value]. a:1b)", id="glued-pairs"),
    pytest.param("a: 1", ValueError, "invalid annotation (cannot parse value)", id="blank-after-colon"),
    pytest.param("a:(1, 2)", ValueError, "invalid annotation (cannot parse value)", id="blank-in-pair"),
    pytest.param("é:1", ValueError, "invalid annotation (cannot parse value)", id="non-ascii-name"),
    pytest.param("a:1b", ValueError, "invalid annotation (the value is invalid: 1b)", id="word-value"),
    pytest.param("a:inf", ValueError, "invalid annotation (the value is invalid: inf)", id="inf"),
    pytest.param("P:h", ValueError, "invalid annotation (unknown polarization value: h)", id="lower-case-letter"),
    pytest.param("P:x", ValueError, "invalid annotation (unknown polarization value: x)", id="unknown-letter"),
    pytest.param("1:2", ValueError, "invalid annotation (digit only name is forbidden: 1)", id="digit-name"),
    pytest.param("a:1,a:2", ValueError, "invalid annotation (duplicate tag)", id="duplicate"),
    pytest.param("a:--1", ValueError, "invalid stof argument", id="double-minus"),
    pytest.param("a:++1", ValueError, "invalid stof argument", id="double-plus"),
    pytest.param("a:--1j", ValueError, "invalid stof argument", id="double-minus-imaginary"),
    pytest.param("a:1e50", ValueError, "invalid annotation (value out of single-precision range: 1e50)",
                 id="overflow"),
    pytest.param("a:(1,1e39)", ValueError, "invalid annotation (value out of single-precision range: 1e39)",
                 id="overflow-imaginary"),
    # The grammar's search is quadratic in a run of digits or letters: long texts are refused up front.
    pytest.param("x:" + "0" * 4094 + "1", ValueError, "invalid annotation (text longer than 4096 characters)",
                 id="text-too-long"),
    pytest.param("a" * 100000 + ":(", ValueError, "invalid annotation (text longer than 4096 characters)",
                 id="long-name-run"),
])
def test_annotation_rejects(text, error, message):
    with pytest.raises(error) as info:
        cz.Annotation(text)
    assert str(info.value) == message


def test_mapping_api():
    a = cz.Annotation("b:2,a:1")
    assert len(a) == 2
    assert list(a) == [("a", 1 + 0j), ("b", 2 + 0j)]
    assert a["a"] == 1 + 0j and a[b"b"] == 2 + 0j
    assert a["c"] is None
    assert "a" in a and "c" not in a
    assert a.get("c", 5) == 5 + 0j and a.get(k="a", default=7) == 1 + 0j
    assert a.get("c", 0.1) == complex(float(F(0.1)))  # the default is rounded to single precision
    assert a.str_value("b") == "2" and a.str_value(tag="a") == "1"
    with pytest.raises(KeyError, match=r"^'c'$"):
        a.str_value("c")
    with pytest.raises(TypeError):
        a.get("c", None)
    with pytest.raises(TypeError):
        a[1]
    assert cz.Annotation("P:V").str_value("P") == "V"
    assert cz.Annotation("P:V")["P"] == complex(PI)


def test_empty_annotations_are_equal_and_empty():
    for a in (cz.Annotation(), cz.Annotation("")):
        assert a == cz.Annotation() and len(a) == 0 and str(a) == "" and list(a) == []


def test_equality_and_hash():
    assert cz.Annotation("a:1") == cz.Annotation("a:1.0")
    assert cz.Annotation("a:1") != cz.Annotation("a:2")
    assert not (cz.Annotation("a:1") != cz.Annotation("a:1.0"))
    assert cz.Annotation("a:1") != cz.Annotation("a:1,b:1")
    assert cz.Annotation("a:1") != cz.Annotation("b:1")
    assert (cz.Annotation("a:1") == "a:1") is False
    assert cz.Annotation("a:-0") == cz.Annotation("a:0")
    assert hash(cz.Annotation("a:-0")) == hash(cz.Annotation("a:0"))
    assert hash(cz.Annotation("a:1,b:2")) == hash(cz.Annotation("b:2,a:1"))
    assert len({cz.Annotation("a:1"), cz.Annotation("a:1.0"), cz.Annotation("a:2")}) == 2


def test_text_forms_of_the_argument():
    assert cz.Annotation(b"a:1") == cz.Annotation("a:1")
    assert cz.Annotation(s="a:1") == cz.Annotation("a:1")
    for text in ("a:1\0garbage", "a:1\0,b:zzz"):  # a NUL would silently cut the text short
        with pytest.raises(ValueError, match=r"^invalid annotation \(NUL character at position 3\)$"):
            cz.Annotation(text)
    for bad in (None, 1, 1.5, ["a:1"]):
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            cz.Annotation(bad)


def test_iterator_keeps_annotation_alive():
    it = iter(cz.Annotation("x:1,y:2j"))
    gc.collect()
    assert list(it) == [("x", 1 + 0j), ("y", 2j)]
    with pytest.raises(StopIteration):
        next(it)


def test_class_shape():
    a = cz.Annotation("a:1")
    with pytest.raises(AttributeError):
        a.x = 1
    assert repr(a).startswith("<corvalith.Annotation object at ")
    doc = cz.Annotation.__doc__
    assert doc.count("\n") == 13 and "|{a:0,b:(1,2)},{a:0,b:(1,2)}>\n" in doc
    assert doc.endswith("Values are kept in single precision (complex64): a value reads back rounded to the nearest "
                        "float.\n")
    assert doc.startswith("An Annotation is a mapping between string keys")
    assert cz.Annotation.__init__.__doc__.count("constructor from string") == 1


# Annotations made and kept until memory runs out, each room in turn in one child: PCRE2's search takes its
# backtracking frames from the heap, and that allocation failing must be a MemoryError, not a refused text.
ANNOTATIONS_UNTIL_MEMORY_RUNS_OUT = """
    import sys
    import corvalith as cz

    make = {"Annotation": lambda: cz.Annotation("P:H"),
            "AnnotatedFockState": lambda: cz.AnnotatedFockState("|{P:H},0>"),
            "StateVector": lambda: cz.StateVector("|{P:H},0>")}[sys.argv[1]]
    make_until_memory_runs_out(make, map(int, sys.argv[2:]))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limit and /proc")
@pytest.mark.parametrize("kind", ["Annotation", "AnnotatedFockState", "StateVector"])
def test_annotations_made_until_memory_runs_out_end_in_a_memory_error(kind):
    rooms = list(range(16, 65, 8))
    # Which allocation finds memory gone varies from run to run: two children.
    children = [start_with_address_room(ANNOTATIONS_UNTIL_MEMORY_RUNS_OUT, kind, *rooms) for _ in range(2)]
    for child in children:
        out, err = child.communicate(timeout=300)
        assert child.returncode == 0, f"exit {child.returncode}: {out}{err}"
        assert out.splitlines() == [f"{room} MemoryError True" for room in rooms]
