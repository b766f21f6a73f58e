import copy

import pytest

import corvalith as cz

F = cz.FockState
N = cz.NoisyFockState
A = cz.AnnotatedFockState
Ann = cz.Annotation


def texts(annotations):
    return [str(a) for a in annotations]


# --- construction -------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("state", "text"),
    [
        pytest.param(A(), "|>", id="empty"),
        pytest.param(A(0), "|>", id="vacuum-0"),
        pytest.param(A(3), "|0,0,0>", id="vacuum-3"),
        pytest.param(A([1, 0, 2]), "|1,0,2>", id="counts"),
        pytest.param(A(F([1, 0, 2])), "|1,0,2>", id="fockstate-as-sequence"),
        pytest.param(A([2, 0], {0: ["a:1"]}), "|{a:1}1,0>", id="partly-annotated"),
        pytest.param(A([3], {0: ["b:1", "a:1", "b:1"]}), "|{a:1}2{b:1}>", id="groups-by-text"),
        pytest.param(A([1, 0], {0: []}), "|1,0>", id="empty-list"),
        pytest.param(A("|0, {lambda:625.2}, {lambda:625.3}>"), "|0,{lambda:625.2},{lambda:625.3}>", id="docstring"),
        pytest.param(A("|2{a:1}1>"), "|2{a:1}1>", id="text-multiplier"),
        pytest.param(A("|0,0>"), "|0,0>", id="text-vacuum"),
        pytest.param(A(cz.ParsedBasicState("|{P:H,a:2}>")), "|{P:H,a:2}>", id="parsed"),
        pytest.param(A(str="|{a:1},0>"), "|{a:1},0>", id="keyword-str"),
        pytest.param(A(A("|{a:1}>")), "|{a:1}>", id="copy"),
    ],
)
def test_constructors_and_text(state, text):
    assert str(state) == repr(state) == text
    if state.has_annotations or state.n == 0:
        assert A(text) == state


def test_text_forms():
    a = A("|2{a:1}1,0,{b:(1,2)}>")
    assert a.__str__(False) == a.__repr__(show_annotations=False) == str(a.clear_annotations()) == "|3,0,1>"
    assert A(str(a)) == a


def test_from_a_noisy_state_groups_by_tag():
    a = A([0]) * N(F([3]), [1, 0, 1])
    assert str(a) == "|0,{_:0}2{_:1}>"
    assert a == A([0, 3], {1: ["_:1", "_:0", "_:1"]})
    assert hash(a) == hash(A([0, 3], {1: ["_:1", "_:0", "_:1"]}))


@pytest.mark.parametrize(
    ("args", "error", "message"),
    [
        pytest.param((3.0,), TypeError, "incompatible constructor arguments", id="float"),
        pytest.param((None,), TypeError, "incompatible constructor arguments", id="none"),
        pytest.param((2**31,), TypeError, "incompatible constructor arguments", id="int-beyond-32-bits"),
        pytest.param((257,), RuntimeError, "Fock state size is capped from 0 to 256 modes", id="257-modes"),
        pytest.param((-1,), RuntimeError, "Fock state size is capped from 0 to 256 modes", id="negative-modes"),
        pytest.param(("|1,0>",), RuntimeError, "Cannot initialise annotated FockState from simple or noisy",
                     id="text-plain"),
        pytest.param(("|{1}>",), RuntimeError, "Cannot initialise annotated FockState from simple or noisy",
                     id="text-noisy"),
        pytest.param(("|{a:1}",), ValueError, "Wrong termination of BasicState", id="text-syntax"),
        pytest.param(("|{a:x1}>",), ValueError, "invalid annotation", id="text-annotation"),
        pytest.param(([1, 0], {0: ["a:1", "b:2"]}), ValueError, "invalid mode annotations", id="too-many"),
        pytest.param(([1, 0], {1: ["a:1"]}), ValueError, "invalid mode annotations", id="empty-mode"),
        pytest.param(([1, 0], {2: ["a:1"]}), ValueError, "invalid mode index", id="mode-beyond"),
        pytest.param(([1, 0], {-1: ["a:1"]}), ValueError, "invalid mode index", id="mode-negative"),
        pytest.param(([1, 0], {0: ["a"]}), ValueError, "invalid annotation", id="bad-text"),
        pytest.param(([1, 257], {}), RuntimeError, "invalid photon count '257' for mode 1", id="count"),
    ],
)
def test_constructor_errors(args, error, message):
    with pytest.raises(error, match=message):
        A(*args)
    with pytest.raises(TypeError):
        A(m=3)


# --- annotation queries -------------------------------------------------------------------------------------


def test_annotation_queries():
    a = A([3, 0, 1], {0: ["b:1", "a:1"], 2: ["P:H"]})
    assert texts(a.get_mode_annotations(0)) == ["a:1", "b:1", ""]
    assert texts(a.get_mode_annotations(1)) == []
    assert [str(a.get_photon_annotation(i)) for i in range(4)] == ["a:1", "b:1", "", "P:H"]
    assert a.has_annotations and a.has_polarization
    assert not A([1]).has_annotations and not A([1], {0: ["a:1"]}).has_polarization
    assert isinstance(a.get_photon_annotation(0), Ann)


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        pytest.param(lambda a: a.get_mode_annotations(2), IndexError, "invalid mode", id="mode"),
        pytest.param(lambda a: a.get_mode_annotations(-1), IndexError, "invalid mode", id="mode-negative"),
        pytest.param(lambda a: a.get_photon_annotation(2), IndexError, "photon index out of range", id="photon"),
        pytest.param(lambda a: a.inject_annotation(3), TypeError, "incompatible function", id="inject-tag"),
    ],
)
def test_annotation_query_errors(call, error, message):
    with pytest.raises(error, match=message):
        call(A([2, 0], {0: ["a:1"]}))


def test_inject_annotation_in_place():
    a = A([2, 0, 1], {0: ["b:1"]})
    b = a
    assert a.inject_annotation(Ann("c:3")) is None
    assert a is b and str(a) == "|2{c:3},0,{c:3}>"
    assert a == F([2, 0, 1]).inject_annotation(Ann("c:3"))
    vacuum = A(2)
    vacuum.inject_annotation(Ann("c:3"))
    assert not vacuum.has_annotations


# --- equality and hash --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("left", "right", "equal"),
    [
        pytest.param(A([2], {0: ["a:1", "b:1"]}), A([2], {0: ["b:1", "a:1"]}), True, id="text-order"),
        pytest.param(A([2], {0: ["a:1"]}), A([2], {0: ["a:1", "b:1"]}), False, id="fewer-groups"),
        pytest.param(A([2], {0: ["a:1", "b:1"]}), A([2], {0: ["a:1"]}), False, id="more-groups"),
        pytest.param(A([2], {0: ["a:1"]}), A([2], {0: ["b:1"]}), False, id="other-text"),
        pytest.param(A([2], {0: ["a:1", "a:1"]}), A([2], {0: ["a:1"]}), False, id="other-count"),
        pytest.param(A([1, 0], {0: []}), A([1, 0]), True, id="empty-list"),
        pytest.param(A([1, 1], {0: ["a:1"]}), A([1, 1], {1: ["a:1"]}), False, id="other-mode"),
        pytest.param(A([1]), A([1, 0]), False, id="other-m"),
        pytest.param(A([1], {0: ["a:1"]}).merge(A([1], {0: ["b:1"]})),
                     A([1], {0: ["b:1"]}).merge(A([1], {0: ["a:1"]})), True, id="merge-order"),
        pytest.param(A([1], {0: ["a:0.5"]}), A([1], {0: ["a:.5"]}), True, id="same-value-other-spelling"),
        # Equality follows Annotation's, whose -0 equals 0 (and whose hash agrees).
        pytest.param(A("|{a:0}>"), A("|{a:-0}>"), True, id="signed-zero"),
        pytest.param(A([2], {0: ["a:0", "b:(0,-0)"]}), A([2], {0: ["b:0", "a:-0"]}), True, id="signed-zeros-in-groups"),
        pytest.param(A([2], {0: ["a:1", "a:1"]}), A([2], {0: ["a:1", "b:1"]}), False, id="repeated-group"),
    ],
)
def test_equality_ignores_group_order(left, right, equal):
    assert (left == right) is equal and (right == left) is equal and (left != right) is not equal
    if equal:
        assert left.__hash__() == right.__hash__()
        assert len({left, right}) == 1


def test_hash_ignores_the_order_of_modes_and_groups():
    groups = {k: [f"g:{k}", f"h:{k}"] for k in range(20)}
    a = A([2] * 30, groups)
    b = A([2] * 30, {k: list(reversed(v)) for k, v in reversed(list(groups.items()))})
    assert a == b and a.__hash__() == b.__hash__()
    assert a.__hash__() != A([2] * 30).__hash__()
    assert (A([1]) == F([1])) is False and (A([1]) != "x") is True


def test_copies_are_deep():
    a = A([1, 1], {0: ["a:1"]})
    b, c = copy.copy(a), copy.deepcopy(a)
    a.inject_annotation(Ann("z:1"))
    assert str(b) == str(c) == "|{a:1},1>"


# --- operations ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("call", "expected"),
    [
        pytest.param(lambda: A("|{a:1},0>") * A("|0,{b:1},0>"), "|{a:1},0,0,{b:1},0>", id="product"),
        pytest.param(lambda: A("|{a:1},0>") * F([1]), "|{a:1},0,1>", id="product-fockstate"),
        pytest.param(lambda: A("|{a:1},0>") * N(F([1]), [3]), "|{a:1},0,{_:3}>", id="product-noisy"),
        pytest.param(lambda: A("|0,{a:1}>") ** 3, "|0,{a:1},0,{a:1},0,{a:1}>", id="power"),
        pytest.param(lambda: A("|0,{a:1}>") ** 0, "|>", id="power-0"),
        pytest.param(lambda: A("|{b:1}>").merge(A("|{a:1}>")), "|{a:1}{b:1}>", id="merge-inserts-by-text"),
        pytest.param(lambda: A("|{a:1}>").merge(A("|2{a:1}>")), "|3{a:1}>", id="merge-adds-counts"),
        pytest.param(lambda: A("|{a:1}1>").merge(A("|{c:1}{b:1}>")), "|{a:1}{b:1}{c:1}1>", id="merge-each-group"),
        pytest.param(lambda: A("|{a:1},0>").merge(A("|0,{b:1}>")), "|{a:1},{b:1}>", id="merge-new-mode"),
        pytest.param(lambda: A("|{a:1},1,{c:1},0>").remove_modes([0]), "|1,{c:1},0>", id="remove"),
        pytest.param(lambda: A("|{a:1},1,{c:1},0>").remove_modes([2, 0, 2]), "|1,0>", id="remove-set"),
        pytest.param(lambda: A("|1,0,{a:1}>").remove_modes([0]), "|0,{a:1}>", id="remove-shifts"),
        pytest.param(lambda: A("|1,0,{a:1}>").remove_modes([2]), "|1,0>", id="remove-last"),
        pytest.param(lambda: A("|0,0,0,{a:1},0>")[1:4:2], "|0,{a:1}>", id="slice-step"),
        pytest.param(lambda: A("|{a:1},1,{c:1}>")[1:], "|1,{c:1}>", id="slice"),
        pytest.param(lambda: A("|{a:1},1,{c:1}>")[1:2], "|1>", id="slice-unannotated"),
        pytest.param(lambda: A("|{a:1},1,{c:1}>").slice(2, 1, 5), "|>", id="slice-inverted"),
        pytest.param(lambda: A("|{a:1},1,{c:1}>").set_slice(A("|{z:1}>"), 1, 2), "|{a:1},{z:1},{c:1}>",
                     id="set-slice"),
        pytest.param(lambda: A("|{a:1},1,{c:1}>").set_slice(slice(0, 1), F([2])), "|2,1,{c:1}>",
                     id="set-slice-fockstate"),
        pytest.param(lambda: A("|{a:1},1>").set_slice(N(F([1]), [4]), -1, 2), "|{a:1},{_:4}>",
                     id="set-slice-noisy"),
        pytest.param(lambda: A("|{a:1},0>").set_slice(F([0]), 0, 1), "|0,0>", id="set-slice-vacuum"),
        pytest.param(lambda: A("|{a:1},0>").set_slice(A(), 2, 1), "|{a:1},0>", id="set-slice-inverted"),
    ],
)
def test_operations(call, expected):
    result = call()
    assert isinstance(result, A)
    assert str(result) == expected


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        pytest.param(lambda a: a.merge(A(3)), RuntimeError, "Cannot merge fock states of different length",
                     id="merge"),
        pytest.param(lambda a: a.remove_modes([2]), RuntimeError, "Mode index to remove out of bound", id="remove"),
        pytest.param(lambda a: a.set_slice(A(2), 0, 1), ValueError, "invalid FockState to replace in slice",
                     id="set-slice"),
        pytest.param(lambda a: a.set_slice(slice(0, 2, 2), A(1)), RuntimeError, "does not support step!=1",
                     id="set-slice-step"),
        pytest.param(lambda a: a.slice(0, 2, 0), ValueError, "slice step must be at least 1", id="slice-step"),
        pytest.param(lambda a: a ** 4097, ValueError, "a state holds at most 8191 photons", id="power"),
        pytest.param(lambda a: (A([200]) * A([200]) * A([0])).remove_modes([2]), RuntimeError,
                     "Fock state number of photons is capped to 256", id="remove-caps"),
    ],
)
def test_operation_errors(call, error, message):
    a = A([1, 1], {0: ["a:1"]})
    with pytest.raises(error, match=message):
        call(a)
    assert a == A([1, 1], {0: ["a:1"]})


def test_in_place_products_keep_identity_and_are_safe_on_themselves():
    a = A("|{a:1},0>")
    b = a
    a *= a
    assert a is b and str(a) == "|{a:1},0,{a:1},0>"
    a *= N(F([1]), [2])
    a *= F([1])
    assert a is b and str(a) == "|{a:1},0,{a:1},0,{_:2},1>"
    a *= A()
    assert a is b and a.m == 6


def test_failed_in_place_product_leaves_the_state_unchanged():
    a = A([256], {0: ["a:1"]}) ** 31
    before = A(a)
    with pytest.raises(ValueError, match="a state holds at most 8191 photons"):
        a *= a
    assert a == before and str(a) == str(before)


def test_class_has_no_instance_dict_and_its_docstring():
    with pytest.raises(AttributeError):
        A().x = 1
    assert A.__doc__.startswith("\nAn annotated Fock state aims at being a general descriptor of a state.\n")
    assert A.__doc__.endswith('>>> state = AnnotatedFockState("|0, {lambda:625.2}, {lambda:625.3}>")\n')
