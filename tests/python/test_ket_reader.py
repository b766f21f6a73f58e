import pytest

import corvalith as cz


def record(text):
    p = cz.ParsedBasicState(text)
    annotated = {mode: [str(a) for a in annotations] for mode, annotations in p.get_annotated_modes().items()}
    return p.get_fs_vect(), p.get_noisy_modes(), annotated


@pytest.mark.parametrize(("text", "counts", "noisy", "annotated"), [
    pytest.param("|1,0,2>", [1, 0, 2], {}, {}, id="plain"),
    pytest.param(" | 1 , 2 > ", [1, 2], {}, {}, id="blanks"),
    pytest.param("\t|1>\n", [1], {}, {}, id="other-blanks"),
    pytest.param("|>", [], {}, {}, id="zero-modes"),
    pytest.param("|1 2>", [2], {}, {}, id="later-number-replaces"),
    pytest.param("|2147483647>", [2147483647], {}, {}, id="plain-number-at-the-bound"),
    pytest.param("|{0},0,{0}{1}>", [1, 0, 2], {0: [0], 2: [0, 1]}, {}, id="tags"),
    pytest.param("|2{1}3>", [5], {0: [1, 1]}, {}, id="multiplier-then-number"),
    pytest.param("|{0}2{1}>", [3], {0: [0, 1, 1]}, {}, id="tag-then-multiplier"),
    pytest.param("|2 {1}>", [2], {0: [1, 1]}, {}, id="blank-before-block"),
    pytest.param("|0{1}>", [0], {0: []}, {}, id="zero-multiplier"),
    pytest.param("|{ 7 }>", [1], {0: [7]}, {}, id="tag-with-blanks"),
    pytest.param("|{+7}{-0}{255}>", [3], {0: [7, 0, 255]}, {}, id="tag-signs-and-bounds"),
    pytest.param("|0, {lambda:625.2}, {lambda:625.3}>", [0, 1, 1], {},
                 {1: ["lambda:625.2"], 2: ["lambda:625.3"]}, id="annotations"),
    pytest.param("|2{a:1}1>", [3], {}, {0: ["a:1", "a:1"]}, id="annotation-multiplier"),
    pytest.param("|{ P:H,lambda:625.2}>", [1], {}, {0: ["P:H,lambda:625.2"]}, id="annotation-pairs"),
    pytest.param("|0{a:zz}>", [0], {}, {0: []}, id="zero-multiplier-skips-annotation"),
    pytest.param("|{a:1}{0}>", [2], {0: [0]}, {0: ["a:1"]}, id="tag-and-annotation"),
    pytest.param(b"|1>", [1], {}, {}, id="bytes"),
    pytest.param(bytearray(b"|1>"), [1], {}, {}, id="bytearray"),
])
def test_parse_records(text, counts, noisy, annotated):
    assert record(text) == (counts, noisy, annotated)
    p = cz.ParsedBasicState(text)
    assert p.is_noisy() == bool(noisy) and p.is_annotated() == bool(annotated)


def test_getters_return_fresh_copies():
    p = cz.ParsedBasicState("|1,{0},{a:1}>")
    p.get_fs_vect().append(9)
    p.get_noisy_modes()[1].append(3)
    first, second = p.get_annotated_modes()[2][0], p.get_annotated_modes()[2][0]
    assert first is not second and first == second
    assert p.get_fs_vect() == [1, 1, 1] and p.get_noisy_modes() == {1: [0]}


@pytest.mark.parametrize(("text", "message"), [
    pytest.param("|1,x>", "Invalid character. Should be a digit.\n|1,x>\n  ^", id="letter"),
    pytest.param("x|1>", "BasicState should start with the character '|'.\nx|1>\n^", id="no-bar"),
    pytest.param("   ", "BasicState should start with the character '|'.\n   \n  ^", id="blanks-only"),
    pytest.param("|1>x", "BasicState is already closed by '>'.\n|1>x\n  ^", id="after-close"),
    pytest.param("|1> x", "BasicState is already closed by '>'.\n|1> x\n   ^", id="after-close-blank"),
    pytest.param("|{1.5}>", "Error while parsing digit:1.5\n1.5}>\n  ^", id="float-tag"),
    pytest.param("|{1 2}>", "Error while parsing digit:1 2\n1 2}>\n  ^", id="two-numbers-tag"),
    pytest.param("|{-}>", "Error while parsing digit:-\n-}>\n^", id="sign-only-tag"),
    pytest.param("|1", "Wrong termination of BasicState. Reached EOS without catching '>'.\n|1\n^", id="unterminated"),
    pytest.param("", "Wrong termination of BasicState. Reached EOS without catching '>'.\n\n^", id="empty"),
    pytest.param("|1,", "Wrong termination of BasicState. Reached EOS without catching '>'.\n|1,\n^",
                 id="unterminated-comma"),
    pytest.param("|1 ", "Invalid character. Should be a digit.\n|1 \n  ^", id="end-after-blank"),
    pytest.param("|,>", "Invalid character. Should be a digit.\n|,>\n^", id="empty-first-mode"),
    pytest.param("|1,>", "Invalid character. Should be a digit.\n|1,>\n  ^", id="empty-last-mode"),
    pytest.param("|1,,2>", "Invalid character. Should be a digit.\n|1,,2>\n  ^", id="empty-middle-mode"),
    pytest.param("|1:2>", "Invalid character.\n|1:2>\n ^", id="colon-in-body"),
    pytest.param("|}>", "Invalid character.\n|}>\n^", id="close-brace-in-body"),
    pytest.param("||>", "Invalid character.\n||>\n^", id="bar-in-body"),
    pytest.param("|\xe9>", "Invalid character. Should be a digit.\n|\xe9>\n^", id="non-ascii"),
    pytest.param(b"|1,\xff\xc3>", "Invalid character. Should be a digit.\n|1,??>\n  ^", id="invalid-utf8-shown-as-?"),
    pytest.param(b"|{\xed\xa0\x80}>", "Error while parsing digit:???\n???}>\n  ^", id="surrogate-bytes"),
    pytest.param("|{}>", "Invalid character. Should be a digit.\n|{}>\n ^", id="empty-block"),
    pytest.param("|{  }>", "Invalid character. Should be a digit.\n|{  }>\n   ^", id="blank-block"),
    pytest.param("|{:1}>", "Invalid annotation label.\n|{:1}>\n ^", id="no-label"),
    pytest.param("|{a|b}>", "Unauthorised character in annotation.\n|{a|b}>\n  ^", id="bar-in-block"),
    pytest.param("|{a:1}{>", "Unauthorised character in annotation.\n|{a:1}{>\n      ^", id="gt-in-block"),
    pytest.param("|{{}>", "Unauthorised character in annotation.\n|{{}>\n ^", id="brace-in-block"),
])
def test_reader_errors(text, message):
    with pytest.raises(ValueError) as info:
        cz.ParsedBasicState(text)
    assert str(info.value) == message


@pytest.mark.parametrize(("text", "error", "message"), [
    pytest.param("|{a:1b}>", ValueError, "invalid annotation (the value is invalid: 1b)", id="bad-value"),
    pytest.param("|{a:1 }>", ValueError,
                 "invalid annotation (a part of the string is not detected as [name:value]. a:1)", id="trailing-blank"),
    pytest.param("|{a:1e50}>", ValueError, "invalid annotation (value out of single-precision range: 1e50)",
                 id="overflow"),
    pytest.param("|{a:" + "1" * 100000 + "}>", ValueError, "invalid annotation (text longer than 4096 characters)",
                 id="long-annotation"),
])
def test_annotation_errors_pass_through(text, error, message):
    with pytest.raises(error) as info:
        cz.ParsedBasicState(text)
    assert str(info.value) == message


TERMINATION = "Wrong termination of BasicState. Reached EOS without catching '>'."
TOO_MANY = "Too many photons: a block multiplier, a mode or all blocks exceed 8191."
TAG_RANGE = "Noise tag outside 0 to 255."
NUL = "Invalid character NUL."
NUMBER_RANGE = "Number out of range: "


@pytest.mark.parametrize(("text", "message"), [
    # A NUL after blanks inside braces ends the text instead of being stepped over.
    pytest.param("|{1 ", f"{TERMINATION}\n|{{1 \n^", id="nul-after-blank-in-tag"),
    pytest.param("|{a:1 ", f"{TERMINATION}\n|{{a:1 \n^", id="nul-after-blank-in-annotation"),
    pytest.param("|{ ", f"{TERMINATION}\n|{{ \n^", id="nul-after-blank-in-empty-block"),
    # A NUL inside the text would cut it short: it is refused where it stands.
    pytest.param("|{1 \0 2}>", f"{NUL}\n|{{1 \n    ^", id="embedded-nul-after-blank"),
    pytest.param("|1,0>\0garbage", f"{NUL}\n|1,0>\n     ^", id="nul-after-the-ket"),
    # A count beyond the 32-bit range is named as written.
    pytest.param("|99999999999>", f"{NUMBER_RANGE}99999999999\n|99999999999>\n           ^", id="count-beyond-int"),
    # Photons given by blocks are bounded while reading, before anything is stored for them.
    pytest.param("|2147483647{0}>", f"{TOO_MANY}\n|2147483647{{0}}>\n          ^", id="huge-multiplier"),
    pytest.param("|8192{a:1}>", f"{TOO_MANY}\n|8192{{a:1}}>\n    ^", id="multiplier-over-limit"),
    pytest.param("|8191{0}1>", f"{TOO_MANY}\n|8191{{0}}1>\n        ^", id="mode-total-over-limit"),
    pytest.param("|{0}2147483647>", f"{TOO_MANY}\n|{{0}}2147483647>\n             ^", id="mode-total-overflow"),
    pytest.param("|8000{0}8000{1}>", f"{TOO_MANY}\n|8000{{0}}8000{{1}}>\n             ^", id="blocks-of-a-mode"),
    pytest.param("|5000{0},5000{0}>", f"{TOO_MANY}\n|5000{{0}},5000{{0}}>\n              ^", id="blocks-of-the-text"),
    # Tags must fit the 8-bit tag of a photon.
    pytest.param("|{256}>", f"{TAG_RANGE}\n|{{256}}>\n    ^", id="tag-256"),
    pytest.param("|{-1}>", f"{TAG_RANGE}\n|{{-1}}>\n   ^", id="tag-negative"),
    pytest.param("|{ 300 }>", f"{TAG_RANGE}\n|{{ 300 }}>\n     ^", id="tag-with-blanks"),
    pytest.param("|{99999999999}>", f"{TAG_RANGE}\n|{{99999999999}}>\n            ^", id="tag-saturated"),
])
def test_malicious_texts_are_refused(text, message):
    with pytest.raises(ValueError) as info:
        cz.ParsedBasicState(text)
    assert str(info.value) == message


def test_limits_are_inclusive():
    counts, noisy, _ = record("|8191{3}>")
    assert counts == [8191] and noisy == {0: [3] * 8191}
    counts, noisy, _ = record("|8190{0},{1}>")
    assert counts == [8190, 1]


@pytest.mark.parametrize("bad", [None, 1, 1.5, ["|1>"]], ids=["none", "int", "float", "list"])
def test_non_text_is_a_type_error(bad):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        cz.ParsedBasicState(bad)


def check_record(p):
    counts, noisy, annotated = p.get_fs_vect(), p.get_noisy_modes(), p.get_annotated_modes()
    assert all(c >= 0 for c in counts)
    for mode in set(noisy) | set(annotated):
        assert 0 <= mode < len(counts)
        assert len(noisy.get(mode, [])) + len(annotated.get(mode, [])) <= counts[mode]
    assert all(0 <= tag <= 255 for tags in noisy.values() for tag in tags)


VALID_KETS = ["|1,0,2>", " | 1 , 2 > ", "|{0},0,2{1}>", "|0, {lambda:625.2}, 3{P:H,b:(1,2)}1>", "|{ 7 }2{a:1+2j}>"]


@pytest.mark.parametrize("ket", VALID_KETS)
def test_truncations_of_valid_kets_are_refused_cleanly(ket):
    check_record(cz.ParsedBasicState(ket))
    body_end = ket.rindex(">")
    for cut in range(body_end + 1):
        with pytest.raises(ValueError):
            cz.ParsedBasicState(ket[:cut])
        with pytest.raises(ValueError):
            cz.ParsedBasicState(ket[:cut].encode() + b"\0>")


def test_random_texts_never_crash(rng):
    alphabet = list(b"|>{},:0123456789 \t-+.ejPHa") + [0, 0xE9, 0xFF]
    for _ in range(4000):
        size = int(rng.integers(0, 24))
        if rng.random() < 0.5:
            text = bytes(rng.choice(alphabet, size=size).tolist())
        else:
            text = bytes(rng.integers(0, 256, size=size).tolist())
        try:
            p = cz.ParsedBasicState(text)
        except (ValueError, IndexError) as error:  # IndexError: an annotation number beyond single precision
            assert type(error) in (ValueError, IndexError)  # not a failure to decode the message
            continue
        check_record(p)


@pytest.mark.parametrize(("text", "counts"), [
    pytest.param("|1,0,2>", [1, 0, 2], id="plain"),
    pytest.param(" | 1 , 2 > ", [1, 2], id="blanks"),
    pytest.param("|>", [], id="zero-modes"),
    pytest.param("|1 2>", [2], id="one-mode"),
    pytest.param("|256>", [256], id="full-mode"),
    pytest.param(b"|0,1>", [0, 1], id="bytes"),
])
def test_fock_state_from_text(text, counts):
    expected = cz.FockState(counts)
    assert cz.FockState(text) == expected
    assert cz.FockState(str=text) == expected
    assert cz.FockState(cz.ParsedBasicState(text)) == expected
    assert cz.FockState(parsed_bs=cz.ParsedBasicState(text)) == expected


NOT_PLAIN = "Cannot initialise simple FockState from noisy or annotated Fock state."


@pytest.mark.parametrize(("text", "error", "message"), [
    pytest.param("|{0},1>", RuntimeError, NOT_PLAIN, id="tagged"),
    pytest.param("|0{1}>", RuntimeError, NOT_PLAIN, id="tagged-without-photon"),
    pytest.param("|1,{lambda:625.2}>", RuntimeError, NOT_PLAIN, id="annotated"),
    pytest.param("|257>", RuntimeError, "invalid photon count '257' for mode 0", id="count-checked-after-reading"),
    pytest.param("|99999999999999999999>", ValueError,
                 "Number out of range: 99999999999999999999\n|99999999999999999999>\n" + " " * 20 + "^",
                 id="count-beyond-int"),
    pytest.param("|200,57>", RuntimeError, "Fock state number of photons is capped to 256", id="total"),
    pytest.param("|300{0}>", RuntimeError, "invalid photon count '300' for mode 0", id="counts-before-tags"),
    pytest.param("|257,x>", ValueError, "Invalid character. Should be a digit.\n|257,x>\n    ^", id="whole-text-first"),
])
def test_fock_state_from_text_rejects(text, error, message):
    builds = [lambda: cz.FockState(text)]
    if error is RuntimeError:  # the text reads: the state refuses its record
        builds.append(lambda: cz.FockState(cz.ParsedBasicState(text)))
    for build in builds:
        with pytest.raises(error) as info:
            build()
        assert str(info.value) == message


def test_fock_state_refuses_none_before_reading():
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        cz.FockState(None)
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        cz.FockState(str=None)


@pytest.mark.parametrize("build", [cz.FockState, cz.NoisyFockState, cz.AnnotatedFockState, cz.StateVector,
                                   cz.ParsedBasicState], ids=lambda c: c.__name__)
def test_every_text_constructor_refuses_a_nul(build):
    with pytest.raises(ValueError, match=r"^Invalid character NUL\.\n\|1,0>\n     \^$"):
        build("|1,0>\0garbage")


@pytest.mark.parametrize("text", [pytest.param(bytearray(b"|1>"), id="bytearray"),
                                  pytest.param(memoryview(b"|1>"), id="memoryview")])
def test_bytes_like_objects_are_not_count_lists(text):
    # Their items are ints, but they hold text: they match no FockState constructor.
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        cz.FockState(text)
