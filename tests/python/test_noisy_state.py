import copy

import pytest

import corvalith as cz

F = cz.FockState
N = cz.NoisyFockState
A = cz.AnnotatedFockState


def noisy(counts, tags):
    return N(F(counts), tags)


def photon_tags(s):
    """(mode, tag) of every photon, read through the public accessors."""
    return [(s.photon2mode(i), s.get_photon_annotation(i)) for i in range(s.n)]


# --- construction -------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("state", "text"),
    [
        pytest.param(N(), "|>", id="empty"),
        pytest.param(N(F([1, 1])), "|{0},{0}>", id="from-fockstate"),
        pytest.param(noisy([1, 0, 2], [0, 0, 1]), "|{0},0,{0}{1}>", id="docstring"),
        pytest.param(noisy([1, 2], [0, 1, 0]), "|{0},{0}{1}>", id="tags-sorted-in-mode"),
        pytest.param(noisy([1, 2], [1, 0, 0]), "|{1},2{0}>", id="tags-stay-per-mode"),
        pytest.param(noisy([3], [0, 3, 0]), "|2{0}{3}>", id="run-length"),
        pytest.param(noisy([0, 3], [1, 1, 1]), "|0,3{1}>", id="run-only"),
        pytest.param(N(noisy([1], [9])), "|{9}>", id="copy"),
        pytest.param(N("|{2}{0},1>"), "|{0}{2},{0}>", id="text-untagged-photons-tag-0"),
        pytest.param(N("|{1}1>"), "|{0}{1}>", id="text-count-after-block"),
        pytest.param(N("|0,0>"), "|0,0>", id="text-vacuum"),
        pytest.param(N("|0{1}>"), "|0>", id="text-no-photon-with-block"),
        pytest.param(N(cz.ParsedBasicState("|2{255}>")), "|2{255}>", id="parsed"),
        pytest.param(N(str="|{4}>"), "|{4}>", id="keyword-str"),
        pytest.param(N(fs=F([2]), noise=(5, 5)), "|2{5}>", id="keyword-tags-tuple"),
    ],
)
def test_constructors_and_text(state, text):
    assert str(state) == repr(state) == state.__str__(True) == text


def test_ket_round_trip_and_plain_text():
    s = noisy([2, 0, 3, 1], [7, 0, 255, 1, 1, 0])
    assert N(str(s)) == s
    assert s.__str__(False) == s.__repr__(show_annotations=False) == str(s.clear_annotations()) == "|2,0,3,1>"


@pytest.mark.parametrize(
    ("args", "error", "message"),
    [
        pytest.param((F([1, 1]), [0]), ValueError, r"Wrong noise size \(expected 2\)", id="short-tags"),
        pytest.param((F([1]), [256]), TypeError, "incompatible constructor arguments", id="tag-256"),
        pytest.param((F([1]), [-1]), TypeError, "incompatible constructor arguments", id="tag-negative"),
        pytest.param((F([1]), [0.0]), TypeError, "incompatible constructor arguments", id="tag-float"),
        pytest.param((F([1]), "a"), TypeError, "incompatible constructor arguments", id="tags-str"),
        pytest.param((None,), TypeError, "incompatible constructor arguments", id="none"),
        pytest.param((A([1]),), TypeError, "incompatible constructor arguments", id="annotated"),
        pytest.param(("|1,0>",), RuntimeError, "Cannot initialise noisy FockState from simple or annotated",
                     id="text-without-tags"),
        pytest.param(("|{a:1}>",), RuntimeError, "Cannot initialise noisy FockState from simple or annotated",
                     id="text-annotated"),
        pytest.param(("|{256}>",), ValueError, "Noise tag outside 0 to 255", id="text-tag-256"),
        pytest.param(("|{-1}>",), ValueError, "Noise tag outside 0 to 255", id="text-tag-negative"),
        pytest.param(("|1,x>",), ValueError, "Invalid character. Should be a digit.\n\\|1,x>\n  \\^", id="syntax"),
        pytest.param(("|257{0}>",), RuntimeError, "invalid photon count '257' for mode 0", id="count"),
    ],
)
def test_constructor_errors(args, error, message):
    with pytest.raises(error, match=message):
        N(*args)


def test_tags_of_vacuum_and_constructor_order():
    assert N(F([0, 0]), []).n == 0
    assert N(F([1, 1])) == noisy([1, 1], [0, 0])
    # The overloads are tried in their registration order.
    doc = N.__init__.__doc__
    order = ["nfs: corvalith.NoisyFockState", "fs: corvalith.FockState)", "noise:", "parsed_bs:", "str: str"]
    positions = [doc.index(p) for p in order]
    assert positions == sorted(positions)


# --- hash and equality --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("state", "expected"),
    [
        pytest.param(noisy([1, 0, 2], [0, 0, 1]), 7754816122129619203, id="tagged"),
        pytest.param(N(), 17501324148319233186, id="empty"),
        pytest.param(N(F(3)), 11920329290861259429, id="vacuum-3"),
    ],
)
def test_hash_check_values(state, expected):
    assert state.__hash__() == expected


def test_equality_and_hash_follow_the_tags():
    a, b = noisy([2], [1, 0]), noisy([2], [0, 1])
    assert a == b and hash(a) == hash(b) and len({a, b}) == 1
    assert noisy([2], [0, 0]) != noisy([2], [0, 1])
    assert N(F(3)).__hash__() != F(3).__hash__()
    assert (N(F([1])) == F([1])) is False and (N(F([1])) != F([1])) is True
    c = copy.deepcopy(a)
    assert c == a and c is not a
    with pytest.raises(TypeError):
        a.__deepcopy__([])


# --- tag queries --------------------------------------------------------------------------------------------


def test_tag_queries():
    s = noisy([1, 0, 3], [4, 2, 0, 2])
    assert [s.get_mode_annotations(k) for k in (0, 1, 2, 3, 255)] == [[4], [], [0, 2, 2], [], []]
    assert [s.get_photon_annotation(i) for i in range(4)] == [4, 0, 2, 2]
    assert s.has_annotations and not N(F(2)).has_annotations and not s.has_polarization


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        pytest.param(lambda s: s.get_photon_annotation(2), ValueError, "Photon mode index out of range", id="photon"),
        pytest.param(lambda s: s.get_photon_annotation(256), TypeError, "incompatible function", id="photon-256"),
        pytest.param(lambda s: s.get_mode_annotations(256), TypeError, "incompatible function", id="mode-256"),
        pytest.param(lambda s: s.inject_annotation(), RuntimeError, "Can't inject annotation in a NoisyFockState",
                     id="inject"),
        pytest.param(lambda s: s.inject_annotation(3, x=1), RuntimeError, "Can't inject annotation", id="inject-args"),
    ],
)
def test_tag_query_errors(call, error, message):
    with pytest.raises(error, match=message):
        call(noisy([1, 1], [3, 4]))


# --- splitting ----------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("state", "expected"),
    [
        pytest.param(noisy([1, 2], [0, 0, 1]), {0: [1, 1], 1: [0, 1]}, id="docstring"),
        pytest.param(noisy([2, 1, 3], [9, 3, 9, 0, 3, 9]), {0: [0, 0, 1], 3: [1, 0, 1], 9: [1, 1, 1]}, id="three"),
        pytest.param(N(F([4])), {0: [4]}, id="one-tag"),
    ],
)
def test_separate_and_split(state, expected):
    split = state.split_state()
    assert list(split) == sorted(expected)
    assert {tag: list(s) for tag, s in split.items()} == expected
    separated = state.separate_state()
    assert isinstance(separated, cz.BSSamples)
    assert [list(s) for s in separated] == [expected[t] for t in sorted(expected)]
    # The parts add up to the photons of the state.
    total = [0] * state.m
    for s in separated:
        total = [a + b for a, b in zip(total, s)]
    assert total == list(state)


def test_separate_and_split_without_photons():
    assert list(N(F(2)).separate_state()) == [F(2)]
    assert list(N().separate_state()) == [F()]
    assert N(F(2)).split_state() == {}


def test_separate_many_tags_and_photons():
    counts = [3] * 40
    tags = [(7 * i) % 256 for i in range(120)]
    s = noisy(counts, tags)
    parts = s.split_state()
    assert sum(p.n for p in parts.values()) == 120
    for tag, part in parts.items():
        assert [k for k in range(40) for _ in range(part[k])] == sorted(
            mode for mode, t in photon_tags(s) if t == tag
        )


# --- operations ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("call", "expected"),
    [
        pytest.param(lambda: noisy([1], [3]) * noisy([0, 1], [5]), "|{3},0,{5}>", id="product"),
        pytest.param(lambda: noisy([1], [3]) * F([2]), "|{3},2{0}>", id="product-fockstate"),
        pytest.param(lambda: F([1]) * noisy([1], [3]), "|{0},{3}>", id="fockstate-product"),
        pytest.param(lambda: noisy([1], [3]) ** 2, "|{3},{3}>", id="power-2"),
        pytest.param(lambda: noisy([1, 0], [3]) ** 3, "|{3},0,{3},0,{3},0>", id="power-3"),
        pytest.param(lambda: noisy([1], [3]) ** 0, "|>", id="power-0"),
        pytest.param(lambda: noisy([1, 1], [0, 1]).merge(noisy([1, 1], [1, 0])), "|{0}{1},{0}{1}>", id="merge"),
        pytest.param(lambda: noisy([1, 0], [2]).merge(F([1, 1])), "|{0}{2},{0}>", id="merge-fockstate"),
        pytest.param(lambda: noisy([1, 1, 2], [0, 3, 1, 1]).remove_modes([1]), "|{0},2{1}>", id="remove"),
        pytest.param(lambda: noisy([1, 1], [0, 3]).remove_modes([0, 0]), "|{3}>", id="remove-twice"),
        pytest.param(lambda: noisy([1, 1], [0, 3]).remove_modes([]), "|{0},{3}>", id="remove-none"),
        pytest.param(lambda: noisy([1, 2, 1], [4, 5, 6, 7])[1:], "|{5}{6},{7}>", id="slice"),
        pytest.param(lambda: noisy([1, 2, 1], [4, 5, 6, 7])[::2], "|{4},{7}>", id="slice-step"),
        pytest.param(lambda: noisy([1, 2, 1], [4, 5, 6, 7]).slice(2, 1, 5), "|>", id="slice-inverted"),
        pytest.param(lambda: noisy([1, 2, 1], [4, 5, 6, 7])[0:0], "|>", id="slice-empty"),
        pytest.param(lambda: noisy([1, 2], [4, 5, 6]).set_slice(noisy([1], [9]), 1, 2), "|{4},{9}>", id="set-slice"),
        pytest.param(lambda: noisy([1, 2], [4, 5, 6]).set_slice(slice(0, 1), F([2])), "|2{0},{5}{6}>",
                     id="set-slice-fockstate"),
        pytest.param(lambda: noisy([2], [4, 5]).set_slice(N(F([0])), 0, 1), "|0>", id="set-slice-to-vacuum"),
    ],
)
def test_operations(call, expected):
    result = call()
    assert isinstance(result, N)
    assert str(result) == expected


def test_remove_modes_is_not_capped_at_256_photons():
    big = N(F([200])) * N(F([200]))
    assert big.remove_modes([0]).n == 200
    assert (big * N(F([0]))).remove_modes([2]).n == 400


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        pytest.param(lambda s: s.merge(N(F(3))), RuntimeError, "Cannot merge fock states of different length",
                     id="merge-length"),
        pytest.param(lambda s: s.remove_modes([2]), RuntimeError, "Mode index to remove out of bound", id="remove"),
        pytest.param(lambda s: s.remove_modes([256]), TypeError, "incompatible function", id="remove-256"),
        pytest.param(lambda s: s.set_slice(N(), 2, 1), ValueError, "invalid NoisyFockState to replace in slice",
                     id="set-slice-inverted"),
        pytest.param(lambda s: s.set_slice(F([1]), 0, 2), ValueError, "invalid NoisyFockState to replace in slice",
                     id="set-slice-width"),
        pytest.param(lambda s: s.set_slice(slice(0, 2, 2), N(F(1))), RuntimeError, "does not support step!=1",
                     id="set-slice-step"),
        pytest.param(lambda s: s.slice(0, 2, 0), ValueError, "slice step must be at least 1", id="slice-step-0"),
        pytest.param(lambda s: s[0:2:-1], ValueError, "slice step must be at least 1", id="slice-reverse"),
        pytest.param(lambda s: s ** -1, TypeError, "unsupported operand|incompatible", id="power-negative"),
        pytest.param(lambda s: s[2], IndexError, "invalid mode", id="index"),
    ],
)
def test_operation_errors(call, error, message):
    s = noisy([1, 1], [3, 4])
    with pytest.raises(error, match=message):
        call(s)
    assert s == noisy([1, 1], [3, 4])


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        pytest.param(lambda: N(F([256])) ** 32, ValueError, "a state holds at most 8191 photons", id="power"),
        pytest.param(lambda: (N(F([256])) ** 16).merge(N(F([256])) ** 16), ValueError,
                     "a state holds at most 8191 photons", id="merge"),
        pytest.param(lambda: N(F(200)) * N(F([0] * 60 + [1])), OverflowError,
                     "FockState photons can only occupy modes 0 to 255", id="photon-beyond-255"),
        pytest.param(lambda: N(F([0] * 200 + [1])) ** 2, OverflowError,
                     "FockState photons can only occupy modes 0 to 255", id="power-beyond-255"),
        pytest.param(lambda: (N(F(200)) * N(F(100))).set_slice(N(F([0] * 60 + [1])), 200, 261), OverflowError,
                     "FockState photons can only occupy modes 0 to 255", id="set-slice-beyond-255"),
    ],
)
def test_products_refuse_what_the_code_cannot_hold(call, error, message):
    with pytest.raises(error, match=message):
        call()


# --- in-place products --------------------------------------------------------------------------------------


def test_in_place_product_keeps_identity_and_is_safe_on_itself():
    a = noisy([1, 0], [3])
    b = a
    a *= a
    assert a is b and str(a) == "|{3},0,{3},0>"
    a *= F([2])
    assert a is b and str(a) == "|{3},0,{3},0,2{0}>"


def test_in_place_product_declines_other_operands():
    a = noisy([1], [3])
    keep = a
    a *= A([1])
    assert isinstance(a, A) and str(keep) == "|{3}>"


def test_failed_in_place_product_leaves_the_state_unchanged():
    a = N(F([256])) ** 31  # 7936 photons
    before = N(a)
    with pytest.raises(ValueError, match="a state holds at most 8191 photons"):
        a *= a
    assert a == before


# --- the class itself ---------------------------------------------------------------------------------------


def test_class_has_no_instance_dict_and_its_docstring():
    with pytest.raises(AttributeError):
        N().x = 1
    assert N.__doc__.startswith("\nA ``NoisyFockState`` is a collection")
    assert N.__doc__.endswith(">>> print(nfs)\n|{0},0,{0}{1}>\n") and len(N.__doc__) == 658
    assert "indistinguishable photons from the original state\n" in N.separate_state.__doc__
