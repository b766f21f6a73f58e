import copy
import itertools
import pathlib
import random
import subprocess
import sys

import pytest

import corvalith as cz

PS = cz.PostSelect
F = cz.FockState
PARSE_ERROR = "Couldn't parse post selection expression: "
DOC_FILE = pathlib.Path(__file__).parents[2] / "python" / "postselect_doc.txt"


def parse_error(text):
    return PARSE_ERROR + text


def raises_exactly(error, message, fn, *args):
    with pytest.raises(error) as info:
        fn(*args)
    assert str(info.value) == message


def all_counts(max_modes=4, max_photons=4):
    for m in range(1, max_modes + 1):
        for n in range(max_photons + 1):
            for counts in itertools.product(range(n + 1), repeat=m):
                if sum(counts) == n:
                    yield list(counts)


# ---- a backtracking reader of the expression grammar, written from its rules, as an independent truth

WS = " \t\n\v\f\r"
COMPARISONS = ["==", "!=", ">", ">=", "<", "<="]
SPELLINGS = {"|": ["|", "OR", "or"], "&": ["&", "AND", "and"], "^": ["XOR", "xor", "^"]}


class ReferenceParser:
    def __init__(self, text):
        self.t = text

    def skip(self, i):
        while i < len(self.t) and self.t[i] in WS:
            i += 1
        return i

    def lit(self, i, word):
        i = self.skip(i)
        return i + len(word) if self.t.startswith(word, i) else None

    def number(self, i):
        i = self.skip(i)
        j = i
        while j < len(self.t) and self.t[j] in "0123456789":
            j += 1
        if j == i or int(self.t[i:j]) > 0xFFFFFFFF:
            return None
        v = int(self.t[i:j])
        return (v - 2**32 if v >= 2**31 else v), j

    def mode_list(self, i):
        i = self.lit(i, "[")
        r = None if i is None else self.number(i)
        if r is None:
            return None
        modes, i = [r[0]], r[1]
        while True:
            j = self.lit(i, ",")
            r = None if j is None else self.number(j)
            if r is None:
                break
            modes.append(r[0])
            i = r[1]
        i = self.lit(i, "]")
        return None if i is None else (modes, i)

    def condition(self, i):
        for op in COMPARISONS:
            r = self.mode_list(i)
            j = None if r is None else self.lit(r[1], op)
            n = None if j is None else self.number(j)
            if n is not None:
                return ("cond", op, r[0], n[0]), n[1]
        return None

    def not_node(self, i):
        for spelling in ["NOT", "!"]:
            j = self.lit(i, spelling)
            if j is not None:
                r = self.abstract(j)
                return None if r is None else (("!", [r[0]]), r[1])
        return None

    def bracket(self, i):
        j = self.lit(i, "(")
        r = None if j is None else self.abstract(j)
        k = None if r is None else self.lit(r[1], ")")
        return None if k is None else (r[0], k)

    def operand(self, i):
        return self.condition(i) or self.not_node(i) or self.bracket(i)

    def group(self, i, op):
        r = self.operand(i)
        if r is None:
            return None
        children, i = [r[0]], r[1]
        while True:
            j = next((k for k in (self.lit(i, s) for s in SPELLINGS[op]) if k is not None), None)
            r = None if j is None else self.operand(j)
            if r is None:
                break
            children.append(r[0])
            i = r[1]
        return ((op, children), i) if len(children) > 1 else None

    def abstract(self, i):
        return (self.not_node(i) or self.group(i, "|") or self.group(i, "&") or self.group(i, "^")
                or self.bracket(i) or self.condition(i))

    def parse(self):
        """('empty',), ('parse',), ('invalid', message) or ('ok', canonical text)."""
        if all(c == " " for c in self.t):
            return ("empty",)
        r = self.abstract(0)
        if r is None or self.skip(r[1]) != len(self.t):
            return ("parse",)
        try:
            return ("ok", text_of(validated(r[0])))
        except ValueError as error:
            return ("invalid", str(error))


def validated(node):
    if node[0] == "cond":
        modes = sorted(node[2])
        joined = ", ".join(map(str, modes))
        if len(set(modes)) != len(modes):
            raise ValueError(f"[{joined}] should be a set.")
        if modes[0] < 0:
            raise ValueError(f"[{joined}] should contains only positive value.")
        if node[3] < 0:
            raise ValueError(f"Expected photon number must be greater or equal to zero, instead is {node[3]}.")
        return ("cond", node[1], modes, node[3])
    return (node[0], [validated(c) for c in node[1]])


def text_of(node):
    if node[0] == "cond":
        return f"[{', '.join(map(str, node[2]))}] {node[1]} {node[3]}"
    if node[0] == "!":
        return "! " + text_of(node[1][0])
    return "(" + f" {node[0]} ".join(text_of(c) for c in node[1]) + ")"


def value_of(node, counts):
    if node[0] == "cond":
        s = sum(counts[m] for m in node[2])
        return {"==": s == node[3], "!=": s != node[3], ">": s > node[3], ">=": s >= node[3], "<": s < node[3],
                "<=": s <= node[3]}[node[1]]
    values = [value_of(c, counts) for c in node[1]]
    return {"!": lambda: not values[0], "&": lambda: all(values), "|": lambda: any(values),
            "^": lambda: sum(values) % 2 == 1}[node[0]]()


def random_tree(rnd, depth, modes=4):
    if depth == 0 or rnd.random() < 0.35:
        chosen = sorted(rnd.sample(range(modes), rnd.randint(1, min(3, modes))))
        return ("cond", rnd.choice(COMPARISONS), chosen, rnd.randint(0, 3))
    if rnd.random() < 0.2:
        return ("!", [random_tree(rnd, depth - 1, modes)])
    return (rnd.choice("&|^"), [random_tree(rnd, depth - 1, modes) for _ in range(rnd.randint(2, 3))])


def written(rnd, node, repeats=0.0):
    """A text of the tree with random spellings, spacing and redundant brackets, and with a mode written twice in
    a fraction `repeats` of the conditions."""
    blank = lambda: rnd.choice(["", " ", "  ", "\t", "\n"])
    if node[0] == "cond":
        modes = node[2][:] + (node[2][:1] if rnd.random() < repeats else [])
        rnd.shuffle(modes)
        text = f"[{blank()}{(blank() + ',' + blank()).join(map(str, modes))}{blank()}]{blank()}{node[1]}{blank()}" \
               f"{rnd.choice(['', '0', '00'])}{node[3]}"
    elif node[0] == "!":
        text = f"({rnd.choice(['!', 'NOT'])}{blank()}{written(rnd, node[1][0], repeats)})"
    else:
        spelled = [f" {rnd.choice(SPELLINGS[node[0]])} " for _ in node[1][1:]]
        text = "(" + written(rnd, node[1][0], repeats) + "".join(
            s + written(rnd, c, repeats) for s, c in zip(spelled, node[1][1:])) + ")"
    return f"({text})" if rnd.random() < 0.1 else text


# ---- parsing


@pytest.mark.parametrize("text", [
    pytest.param("\t", id="tab"),
    pytest.param("\n", id="line-feed"),
    pytest.param("[0] = = 1", id="split-equal"),
    pytest.param("[0] > = 1", id="split-greater-equal"),
    pytest.param("[0] == 4294967296", id="count-too-large"),
    pytest.param("[4294967296] == 1", id="mode-too-large"),
    pytest.param("[-1] == 1", id="sign"),
    pytest.param("[0] == +1", id="plus-sign"),
    pytest.param("[0] == 1.0", id="decimal-point"),
    pytest.param("[] == 1", id="empty-mode-list"),
    pytest.param("[0,] == 1", id="trailing-comma"),
    pytest.param("[0] == ", id="no-count"),
    pytest.param("[0]==1 And [1]==1", id="mixed-case-and"),
    pytest.param("[0]==1 && [1]==1", id="doubled-ampersand"),
    pytest.param("[0]==1 || [1]==1", id="doubled-bar"),
    pytest.param("not [0]==1", id="lower-case-not"),
    pytest.param("Not [0]==1", id="mixed-case-not"),
    pytest.param("[0]==1 | [1]==1 & [2]==1", id="mixed-operators"),
    pytest.param("[0]==1 )", id="closing-bracket"),
    pytest.param("([0]==1", id="missing-bracket"),
    pytest.param("[0]==1 [1]==1", id="no-operator"),
    pytest.param("[0]==1 &", id="dangling-operator"),
    pytest.param("& [0]==1", id="leading-operator"),
    pytest.param("()", id="empty-brackets"),
    pytest.param("!", id="lone-not"),
    pytest.param("[0] =< 1", id="unknown-operator"),
    pytest.param(" [0] == 1 x ", id="trailing-garbage"),
])
def test_parse_errors_carry_the_whole_text(text):
    raises_exactly(RuntimeError, parse_error(text), PS, text)


@pytest.mark.parametrize(("text", "message"), [
    pytest.param("[0, 0] == 1", "[0, 0] should be a set.", id="duplicate"),
    pytest.param("[0, 3, 0] == 1", "[0, 0, 3] should be a set.", id="duplicate-sorted"),
    pytest.param("[2147483648] == 1", "[-2147483648] should contains only positive value.", id="negative-mode"),
    pytest.param("[0] == 4294967295", "Expected photon number must be greater or equal to zero, instead is -1.",
                 id="negative-count"),
    pytest.param("[4294967295, 4294967295] == 4294967295", "[-1, -1] should be a set.", id="set-checked-first"),
    pytest.param("[4294967295] == 4294967295", "[-1] should contains only positive value.", id="modes-before-count"),
    pytest.param("[0] == 1 & [1, 1] == 1 & [4294967295] == 1", "[1, 1] should be a set.", id="first-in-walk"),
    pytest.param("!([0] == 4294967295)", "Expected photon number must be greater or equal to zero, instead is -1.",
                 id="under-not"),
])
def test_validation_errors(text, message):
    raises_exactly(RuntimeError, message, PS, text)


@pytest.mark.parametrize(("text", "canonical"), [
    pytest.param("[0,1] == 1 & [2] > 1", "([0, 1] == 1 & [2] > 1)", id="docstring"),
    pytest.param("([0,1] == 1 & [2] > 1) | [2] == 0", "(([0, 1] == 1 & [2] > 1) | [2] == 0)", id="nested"),
    pytest.param("[1, 0] == 1", "[0, 1] == 1", id="sorted-modes"),
    pytest.param("[0] == 007", "[0] == 7", id="leading-zeros"),
    pytest.param("[000] == 0", "[0] == 0", id="zeros"),
    pytest.param("[0]==1and[1]==1", "([0] == 1 & [1] == 1)", id="no-word-boundary"),
    pytest.param("[0]==1 & [1]==1 AND [2]==1 and [3]==1", "([0] == 1 & [1] == 1 & [2] == 1 & [3] == 1)",
                 id="mixed-and-spellings"),
    pytest.param("[0]==1 XOR [1]==1 ^ [2]==1 xor [3]==1", "([0] == 1 ^ [1] == 1 ^ [2] == 1 ^ [3] == 1)", id="xor"),
    pytest.param("[0]==1 OR [1]==1 or [2]==1", "([0] == 1 | [1] == 1 | [2] == 1)", id="or"),
    pytest.param("([0]==1 | [1]==1) & [2]==1", "(([0] == 1 | [1] == 1) & [2] == 1)", id="bracketed-or"),
    pytest.param("[0]==1 | ([1]==1 | [2]==1)", "([0] == 1 | ([1] == 1 | [2] == 1))", id="same-operator-nested"),
    pytest.param("! [0]==1 | [1]==1", "! ([0] == 1 | [1] == 1)", id="not-takes-group"),
    pytest.param("!![0]==1", "! ! [0] == 1", id="double-not"),
    pytest.param("NOT([0]==1)", "! [0] == 1", id="not-word"),
    pytest.param("[0]==1 & ! [1]==1 & [2]==1", "([0] == 1 & ! ([1] == 1 & [2] == 1))", id="not-inside-group"),
    pytest.param("((([0] == 1)))", "[0] == 1", id="brackets-make-no-node"),
    pytest.param("[0] != 1 & [1] >= 2 & [2] <= 3 & [3] < 4", "([0] != 1 & [1] >= 2 & [2] <= 3 & [3] < 4)",
                 id="comparisons"),
    pytest.param(" \t[ 0 , 1 ]\n==\r1\v\f ", "[0, 1] == 1", id="all-whitespace-bytes"),
    pytest.param("[2147483647] == 2147483647", "[2147483647] == 2147483647", id="largest"),
    pytest.param(b"[0] == 1", "[0] == 1", id="bytes"),
    pytest.param(bytearray(b"[0] == 1 | [1] == 1"), "([0] == 1 | [1] == 1)", id="bytearray"),
])
def test_canonical_text_and_round_trip(text, canonical):
    ps = PS(text)
    assert str(ps) == repr(ps) == canonical
    assert PS(canonical) == ps and str(PS(canonical)) == canonical


def test_equivalent_spellings_give_equal_trees():
    assert PS("[ 0 , 1 ]==1") == PS("[0,1]==1") == PS("  [0, 1] ==   1  ")
    assert PS("[0]==1and[1]==1") == PS("[0]==1 AND [1]==1") == PS("[0]==1 & [1]==1")


def test_text_of_a_not_inside_a_group_reads_back_differently():
    ps = PS("[0]==1 & (![1]==1) & [2]==1")
    assert str(ps) == "([0] == 1 & ! [1] == 1 & [2] == 1)"
    assert str(PS(str(ps))) == "([0] == 1 & ! ([1] == 1 & [2] == 1))"


@pytest.mark.parametrize("text", ["", "   "])
def test_no_condition(text):
    ps = PS(text)
    assert ps == PS() and str(ps) == "" and not ps.has_condition and ps.modes == set()
    assert ps(F([3, 0])) and ps(F([3, 0]), 0) and ps(cz.NoisyFockState(F([1]), [0]), -5)
    assert ps.can_compose_with([0, 1]) and ps.is_independent_with(PS("[0]==1"))
    ps.apply_permutation([0, 0], -1)
    ps.shift_modes(-10)
    assert ps == PS()


def test_random_texts_match_the_reference_reader():
    rnd = random.Random(5)
    tokens = ["[", "]", ",", "(", ")", "0", "1", "2", "4294967295", "==", "!=", ">", ">=", "<", "<=", "&", "AND",
              "and", "|", "OR", "or", "^", "XOR", "xor", "!", "NOT", " ", "\t", "x"]
    texts = []
    for _ in range(500):
        text = written(rnd, random_tree(rnd, 3), repeats=0.05)
        chunks = [text[i:i + rnd.randint(1, 4)] for i in range(0, len(text), 3)]
        for _ in range(rnd.randint(0, 2)):
            k = rnd.randrange(len(chunks) + 1)
            chunks[k:k + rnd.randint(0, 1)] = [rnd.choice(tokens)] if rnd.random() < 0.7 else []
        texts.append(text)
        texts.append("".join(chunks))
    for _ in range(1000):
        texts.append(" ".join(rnd.choice(tokens) for _ in range(rnd.randint(1, 12))))
    outcomes = set()
    for text in texts:
        expected = ReferenceParser(text).parse()
        outcomes.add(expected[0])
        try:
            ps = PS(text)
            got = ("empty",) if not ps.has_condition else ("ok", str(ps))
        except RuntimeError as error:
            message = str(error)
            got = ("parse",) if message == parse_error(text) else ("invalid", message)
        assert got == expected, text
    assert outcomes == {"empty", "parse", "invalid", "ok"}


# ---- evaluation


@pytest.mark.parametrize(("text", "truth"), [
    pytest.param("[0,1] == 1 & [2] > 1", lambda c: c[0] + c[1] == 1 and c[2] > 1, id="docstring"),
    pytest.param("([0,1] == 1 & [2] > 1) | [2] == 0", lambda c: (c[0] + c[1] == 1 and c[2] > 1) or c[2] == 0,
                 id="docstring-or"),
    pytest.param("[0] != 1 ^ [1] >= 2 ^ [2] <= 1", lambda c: (c[0] != 1) ^ (c[1] >= 2) ^ (c[2] <= 1), id="xor"),
    pytest.param("! ([0] < 1 | [0, 2] == 3)", lambda c: not (c[0] < 1 or c[0] + c[2] == 3), id="not-or"),
    pytest.param("[0, 1, 2] > 0 & ! [1] == 0 & [2] == 0", lambda c: sum(c[:3]) > 0 and not (c[1] == 0 and c[2] == 0),
                 id="not-in-and"),
    pytest.param("[0]==0", lambda c: c[0] == 0, id="first-mode"),
])
def test_evaluation_matches_a_lambda_on_every_small_state(text, truth):
    ps = PS(text)
    needed = max(ps.modes) + 1
    for counts in all_counts():
        if len(counts) < needed:
            continue
        state = F(counts)
        expected = truth(counts)
        assert ps(state) is expected, counts
        assert ps(state=state) is expected
        assert ps(cz.NoisyFockState(state, [k % 2 for k in range(sum(counts))])) is expected
        assert ps(cz.AnnotatedFockState(state)) is expected
        # with no photon still to come, a state can pass exactly when it passes
        assert ps(state, sum(counts)) is expected


def test_random_trees_evaluate_like_their_definition():
    rnd = random.Random(11)
    states = [c for c in all_counts(4, 3) if len(c) == 4]
    for _ in range(150):
        tree = random_tree(rnd, 4)
        ps = PS(written(rnd, tree))
        for counts in states:
            assert ps(F(counts)) is value_of(tree, counts)
            assert ps(F(counts), sum(counts)) is value_of(tree, counts)


@pytest.mark.parametrize(("text", "counts", "total", "expected"), [
    pytest.param("[0] == 2", [1, 0], 2, True, id="equal-one-missing"),
    pytest.param("[0] == 2", [1, 0], 1, False, id="equal-none-missing"),
    pytest.param("[0] == 2", [3, 0], 4, False, id="equal-too-many"),
    pytest.param("[0] < 2", [2, 0], 9, False, id="less-never-helped"),
    pytest.param("[0] < 2", [1, 0], 9, True, id="less-holds"),
    pytest.param("[0] != 1", [1, 0], 2, True, id="not-equal-missing"),
    pytest.param("[0] != 1", [1, 0], 1, False, id="not-equal-complete"),
    pytest.param("[0] == 1 & [1] == 1", [0, 0], 2, True, id="and-adds-needs"),
    pytest.param("[0] == 1 & [1] == 1", [0, 0], 1, False, id="and-short"),
    pytest.param("[0] == 1 & [0, 1] == 1", [0, 0], 1, True, id="and-overlap-shares"),
    pytest.param("[0] == 2 | [1] == 1", [0, 0], 1, True, id="or-smaller-need"),
    pytest.param("[0] == 1", [0, 1], 2, True, id="part-example"),
    pytest.param("[0] == 1", [0, 1], 1, False, id="part-example-complete"),
    pytest.param("[0] > 2147483647", [0, 0], 2147483647, False, id="greater-than-largest"),
    pytest.param("[0] == 1", [0, 0], -2147483648, False, id="smallest-total"),
    pytest.param("[0] >= 2147483647", [1, 0], 2147483647, True, id="largest-need"),
    pytest.param("! ([0] == 1 ^ [1] == 1)", [1, 0], 2, True, id="not-xor"),
    pytest.param("[0] == 1 ^ [1] == 1", [1, 1], 2, False, id="xor-even"),
    pytest.param("[0] == 1 ^ [1] == 1", [1, 0], 1, True, id="xor-odd"),
])
def test_total_photon_count(text, counts, total, expected):
    ps = PS(text)
    assert ps(F(counts), total) is expected
    assert ps(F(counts), total_photon_count=total) is expected
    assert ps(cz.AnnotatedFockState(F(counts)), total) is expected


def test_nested_xor_with_total_answers_promptly():
    text = "[0] == 0"
    for _ in range(60):
        text = f"[0] == 0 ^ ({text})"
    ps = PS(text)
    assert ps(F([0, 0]), 3) is ps(F([0, 0]), 3)
    assert ps(F([0, 0]), 0) is ps(F([0, 0]))


@pytest.mark.parametrize("call", [
    pytest.param(lambda ps, s: ps(s), id="state"),
    pytest.param(lambda ps, s: ps(s, 5), id="total"),
    pytest.param(lambda ps, s: ps(cz.NoisyFockState(s)), id="noisy"),
    pytest.param(lambda ps, s: ps(cz.AnnotatedFockState(s), 1), id="annotated"),
])
def test_state_without_the_named_mode_is_refused(call):
    raises_exactly(ValueError, "Post selection expression names mode 3 but the state has only 2 modes", call,
                   PS("[0] == 1 | [3] == 1"), F([1, 0]))


# ---- mode operations


@pytest.mark.parametrize(("text", "perm", "first", "expected"), [
    pytest.param("[0, 2] == 1", [1, 0], 0, "[1, 2] == 1", id="outside-range"),
    pytest.param("[0, 1] == 1", [1, 0], 0, "[0, 1] == 1", id="sorted-again"),
    pytest.param("[2] == 1 & [4] > 0", [1, 0], 2, "([3] == 1 & [4] > 0)", id="first-mode"),
    pytest.param("[0] == 1", [], 0, "[0] == 1", id="empty-is-identity"),
    pytest.param("[2147483647] == 1", [0], 2147483647, "[2147483647] == 1", id="at-largest"),
])
def test_apply_permutation(text, perm, first, expected):
    ps = PS(text)
    if first:
        ps.apply_permutation(perm, first)
    else:
        ps.apply_permutation(perm)
    assert str(ps) == expected


@pytest.mark.parametrize(("perm", "first", "message"), [
    pytest.param([0, 0], 0, "In applyPermutation: [0, 0] is not a permutation", id="twice"),
    pytest.param([0, 2], 0, "In applyPermutation: [0, 2] is not a permutation", id="gap"),
    pytest.param([-1, 1], 0, "In applyPermutation: [-1, 1] is not a permutation", id="negative"),
    pytest.param([0, 0], -1, "In applyPermutation: first mode can't be negative (here is -1)", id="first-mode"),
    pytest.param([], -1, "In applyPermutation: first mode can't be negative (here is -1)", id="empty-first-mode"),
    pytest.param([1, 0], 2147483647, "In applyPermutation: mode 2147483647 would become 2147483648 (above the "
                 "largest mode 2147483647)", id="past-largest"),
])
def test_apply_permutation_errors_change_nothing(perm, first, message):
    ps = PS("[0, 2147483647] == 1")
    raises_exactly(RuntimeError, message, ps.apply_permutation, perm, first)
    assert str(ps) == "[0, 2147483647] == 1"


def test_shift_modes():
    ps = PS("[2, 3] == 1 | [5] > 0")
    ps.shift_modes(-2)
    assert str(ps) == "([0, 1] == 1 | [3] > 0)"
    raises_exactly(RuntimeError, "Cannot shift modes: min is 0, offset is -1 (would result in a negative value)",
                   ps.shift_modes, -1)
    raises_exactly(RuntimeError, "Cannot shift modes: max is 3, offset is 2147483645 (would result in a value above "
                   "2147483647)", ps.shift_modes, 2147483645)
    assert str(ps) == "([0, 1] == 1 | [3] > 0)"
    ps.shift_modes(2147483644)
    assert ps.modes == {2147483644, 2147483645, 2147483647}


def test_modes_can_compose_and_independence():
    ps = PS("[0, 1, 2] == 1")
    assert ps.modes == {0, 1, 2}
    ps.modes.add(7)
    assert ps.modes == {0, 1, 2}
    assert ps.can_compose_with([0, 1]) and ps.can_compose_with([3, 4]) and ps.can_compose_with([])
    assert not ps.can_compose_with([2, 3])
    assert not PS("[0] == 1 | [1] == 1").can_compose_with([0, 1])
    assert not PS("[0, 1] == 1").is_independent_with(PS("[1] > 0"))
    assert PS("[0] == 1").is_independent_with(PS("[1] == 1"))
    with pytest.raises(AttributeError):
        ps.modes = {1}
    with pytest.raises(AttributeError):
        ps.has_condition = False


def test_merge():
    ps = PS("[0] == 1")
    ps.merge(PS("[1] == 1"))
    assert str(ps) == "([0] == 1 & [1] == 1)"
    ps.merge(PS("[1] == 1 & [2] == 1"))
    assert str(ps) == "([0] == 1 & [1] == 1 & [2] == 1)"
    ps.merge(PS("[0] == 1"))
    assert str(ps) == "([0] == 1 & [1] == 1 & [2] == 1 & [0] == 1)"
    other = PS("[1] == 1 | [2] == 1")
    ps = PS("[0] == 1")
    ps.merge(other)
    assert str(ps) == "([0] == 1 & ([1] == 1 | [2] == 1))"
    ps = PS("[0] == 1 | [1] == 1")
    ps.merge(PS("[2] == 1 & [2] == 1"))
    assert str(ps) == "(([0] == 1 | [1] == 1) & [2] == 1 & [2] == 1)"


@pytest.mark.parametrize(("text", "expected"), [
    pytest.param("[0] == 1 & [1] == 1", "([0] == 1 & [1] == 1)", id="and-unchanged"),
    pytest.param("[0] == 1", "([0] == 1 & [0] == 1)", id="condition-doubled"),
    pytest.param("[0] == 1 | [1] == 1", "(([0] == 1 | [1] == 1) & ([0] == 1 | [1] == 1))", id="or-doubled"),
])
def test_merge_with_itself(text, expected):
    ps = PS(text)
    ps.merge(ps)
    assert str(ps) == expected


def test_merge_into_empty_copies_and_clear_empties():
    ps, other = PS(), PS("[0] == 1")
    ps.merge(other)
    other.shift_modes(3)
    assert str(ps) == "[0] == 1" and ps.has_condition
    other.merge(PS())
    assert str(other) == "[3] == 1"
    ps.clear()
    assert ps == PS() and str(ps) == "" and ps(F([5]))


@pytest.mark.parametrize(("left", "right", "equal"), [
    pytest.param("[0] == 1 & [1] == 1", "[1] == 1 & [0] == 1", True, id="any-order"),
    pytest.param("[0] == 1 & [1] == 1", "[0] == 1 | [1] == 1", False, id="other-operator"),
    pytest.param("[0] == 1", "[0] >= 1", False, id="other-comparison"),
    pytest.param("[0] == 1", "[0] == 2", False, id="other-count"),
    pytest.param("[0, 1] == 1", "[1, 0] == 1", True, id="modes-sorted"),
    pytest.param("[0] == 1 & [0] == 1 & [1] == 1", "[0] == 1 & [1] == 1 & [2] == 1", False, id="repeated-child"),
    pytest.param("[0] == 1 & [0] == 1 & [1] == 1", "[1] == 1 & [0] == 1 & [0] == 1", True, id="repeated-both"),
    pytest.param("([0] == 1 | [1] == 1) & [2] == 1", "[2] == 1 & ([1] == 1 | [0] == 1)", True, id="nested"),
    pytest.param("", "[0] == 0", False, id="empty-and-condition"),
    pytest.param("!([0] == 1)", "[0] != 1", False, id="not-is-its-own-kind"),
])
def test_equality_is_symmetric(left, right, equal):
    a, b = PS(left), PS(right)
    assert (a == b) is equal and (b == a) is equal
    assert (a != b) is not equal and (b != a) is not equal


def test_comparison_with_other_objects_and_hash():
    ps = PS("[0] == 1")
    assert (ps == 3) is False and (ps != 3) is True and (ps == None) is False  # noqa: E711
    with pytest.raises(TypeError):
        hash(ps)
    with pytest.raises(TypeError):
        {ps}


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy, lambda ps: ps.__deepcopy__({})])
def test_copies_are_independent(copier):
    ps = PS("[0] == 1 & [1] == 1")
    dup = copier(ps)
    assert dup == ps and dup is not ps
    dup.merge(PS("[2] == 1"))
    dup.apply_permutation([1, 0])
    ps.shift_modes(1)
    assert str(ps) == "([1] == 1 & [2] == 1)"
    assert str(dup) == "([1] == 1 & [0] == 1 & [2] == 1)"


@pytest.mark.parametrize("call", [
    pytest.param(lambda ps: ps([0, 1]), id="list-state"),
    pytest.param(lambda ps: ps(None), id="none-state"),
    pytest.param(lambda ps: ps(F([1, 0]), 1.0), id="float-total"),
    pytest.param(lambda ps: ps(F([1, 0]), 2**31), id="total-too-large"),
    pytest.param(lambda ps: ps(), id="no-state"),
    pytest.param(lambda ps: ps(F([1, 0]), count=1), id="wrong-keyword"),
    pytest.param(lambda ps: ps.apply_permutation("10"), id="str-permutation"),
    pytest.param(lambda ps: ps.apply_permutation([0], 1.5), id="float-first-mode"),
    pytest.param(lambda ps: ps.shift_modes(2**31), id="shift-too-large"),
    pytest.param(lambda ps: ps.can_compose_with([0.5]), id="float-modes"),
    pytest.param(lambda ps: ps.merge("[0] == 1"), id="str-merge"),
    pytest.param(lambda ps: ps.is_independent_with(None), id="none-other"),
    pytest.param(lambda ps: PS(1), id="int-expression"),
    pytest.param(lambda ps: PS(None), id="none-expression"),
])
def test_type_errors(call):
    with pytest.raises(TypeError):
        call(PS("[0] == 1"))


# ---- robustness


@pytest.mark.parametrize(("text", "shown"), [
    pytest.param(b"[0]\xff == 1", "[0]\\xff == 1", id="invalid-byte"),
    pytest.param(b"[0] == 1\x00 & [1] == 1", "[0] == 1\\x00 & [1] == 1", id="nul"),
    pytest.param("[0] == 1 & é", "[0] == 1 & é", id="utf8-kept"),
    pytest.param(b"\xed\xa0\x80 \xc3\xa9 \xf0\x9f\x98\x80 \xc0\xaf", "\\xed\\xa0\\x80 é 😀 \\xc0\\xaf", id="surrogate-overlong"),
    pytest.param(b"\\x41 \xe2\x82", "\\x41 \\xe2\\x82", id="truncated-sequence"),
])
def test_parse_error_shows_unprintable_bytes(text, shown):
    raises_exactly(RuntimeError, parse_error(shown), PS, text)


def test_nesting_cap():
    inner = "[0] == 1 & [1] == 1"
    assert str(PS("(" * 256 + inner + ")" * 256)) == "([0] == 1 & [1] == 1)"
    assert str(PS("!" * 256 + "[0] == 1")) == "! " * 256 + "[0] == 1"
    assert str(PS("!(" * 128 + inner + ")" * 128)) == "! " * 128 + "([0] == 1 & [1] == 1)"
    for text in ["(" * 257 + inner + ")" * 257, "!" * 257 + "[0] == 1", "(!" * 129 + inner + ")" * 129]:
        raises_exactly(RuntimeError, parse_error(text), PS, text)
    for text in ["(" * 100000, "!" * 100000, "[0] == 1 & " * 20000 + "(" * 5000]:
        with pytest.raises(RuntimeError):
            PS(text)


def test_deep_nesting_parses_promptly():
    text = "[0] == 1"
    for k in range(40):
        text = f"(([{k}] == 1 & ({text})) | [1] > 0)" if k % 2 else f"(! ({text}) ^ [2] == {k})"
    script = f"import corvalith as cz; ps = cz.PostSelect({text!r}); print(len(str(ps)))"
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) > 400


def test_fuzzed_texts_parse_or_raise():
    rnd = random.Random(3)
    valid = ["[0,1] == 1 & [2] > 1", "([0,1] == 1 & [2] > 1) | [2] == 0", "!([0]==1 ^ [1]!=2) | [3]<=4"]
    for _ in range(3000):
        choice = rnd.random()
        if choice < 0.3:
            text = bytes(rnd.randrange(256) for _ in range(rnd.randint(0, 30)))
        else:
            data = bytearray(rnd.choice(valid).encode())
            if choice < 0.6:
                data = data[:rnd.randint(0, len(data))]
            for _ in range(rnd.randint(1, 4)):
                k = rnd.randrange(len(data) + 1)
                data[k:k + rnd.randint(0, 2)] = bytes(rnd.randrange(256) for _ in range(rnd.randint(0, 2)))
            text = bytes(data)
        try:
            ps = PS(text)
        except RuntimeError:
            continue
        assert isinstance(str(ps), str)


# ---- docstrings


def test_docstrings():
    doc = DOC_FILE.read_text(encoding="utf-8")
    assert PS.__doc__ == doc
    lines = doc.split("\n")
    assert len(lines) == 85 and lines[0].startswith("PostSelect is a callable") and lines[-1] == "False "
    assert lines[22] == '            - Equal: "=="'

    def text(member):
        return member.__doc__.split("\n\n", 1)[1]

    assert text(PS.clear) == "Clear all existing conditions\n"
    assert text(PS.apply_permutation) == (
        "Apply a given permutation on the conditions. Updates the current instance.\n\n:param perm_vector: "
        "Permutation vector to apply (as returned by ``PERM.perm_vector``)\n:param first_mode: First mode to apply the "
        "permutation on (default 0)\n \n")
    assert text(PS.shift_modes) == (
        "Shift all mode indexes on all conditions. Updates the current instance.\n\n:param shift: Value to shift all "
        "mode indexes with\n \n")
    assert text(PS.can_compose_with) == (
        "Check if all conditions are compatible with a composition on given modes.\n\nCompatible means that modes "
        "list is either a subset, or doesn't intersect with any mode list of any conditions.\n\n:param modes: Mode "
        "list to check compatibility\n:return: `True` if the mode list is compatible, `False` otherwise\n \n")
    assert text(PS.merge) == (
        "Merge other PostSelect with an AND operator. Updates the current instance.\n\n:param other: Another "
        "PostSelect instance\n \n")
    assert PS.has_condition.__doc__ == "Returns True if at least one condition is defined"
    assert text(PS.is_independent_with) == (
        "Check if other PostSelect instance is independent with current one.\n\nIndependent means that current and "
        "other instances does not share any modes within their conditions.\n\n:param other: Another PostSelect "
        "instance\n:return: ``True`` if current and other instances are independent, ``False`` otherwise\n \n")
    call = PS.__call__.__doc__
    assert call.count(
        "Return whether a state validates the defined post-selection logic.\n\n:param state: Basic state to post "
        "select\n:return: Returns ``True`` if the input state validates the defined post-selection logic, returns "
        "``False`` otherwise.\n \n") == 1
    assert call.index("state: corvalith.FockState) -> bool\n\nReturn whether") > 0
