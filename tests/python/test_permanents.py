import itertools
import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import corvalith as cz


def brute_permanent(a):
    n = len(a)
    return sum(math.prod(a[i][s[i]] for i in range(n)) for s in itertools.permutations(range(n))) if n else 1


def expansion_permanent(a):
    """Expansion along the rows, one column subset at a time (no Gray code, no inclusion-exclusion)."""
    a = np.asarray(a)
    n = len(a)
    partial = {0: 1}
    for mask in range(1, 1 << n):
        row = bin(mask).count("1") - 1
        partial[mask] = sum(partial[mask ^ (1 << j)] * a[row, j] for j in range(n) if mask >> j & 1)
    return partial[(1 << n) - 1]


@pytest.fixture
def threads():
    saved = cz.Config.compute_max_thread_count
    yield lambda count: setattr(cz.Config, "compute_max_thread_count", count)
    cz.Config.compute_max_thread_count = saved


def random_matrix(rng, kind, rows, cols=None):
    cols = rows if cols is None else cols
    if kind == "in":
        return rng.integers(-3, 4, size=(rows, cols), dtype=np.int64)
    if kind == "fl":
        return rng.normal(size=(rows, cols))
    return rng.normal(size=(rows, cols)) + 1j * rng.normal(size=(rows, cols))


PERMANENT = {"in": cz.permanent_in, "fl": cz.permanent_fl, "cx": cz.permanent_cx}
ALGORITHMS = {"in": ["", "ryser", "gurvits"], "fl": ["", "ryser", "glynn", "Glynn"], "cx": ["", "ryser", "glynn"]}


@pytest.mark.parametrize("thread_count", [0, 1, 2, 3, 8, -1, 2**31 - 1], ids=lambda t: f"threads{t}")
@pytest.mark.parametrize("kind", ["in", "fl", "cx"])
@pytest.mark.parametrize("n", [0, 1, 2, 3, 6, 7])
def test_permanent_matches_brute_force(rng, threads, kind, n, thread_count):
    threads(thread_count)
    a = random_matrix(rng, kind, n)
    truth = brute_permanent(a.tolist())
    for ptype in ALGORITHMS[kind]:
        if kind == "in" and ptype == "" and thread_count in (1, 2):
            continue  # Glynn is chosen there; see test_glynn_refused_for_int
        got = PERMANENT[kind](a, ptype)
        if kind == "in":
            assert got == truth and type(got) is int
        else:
            assert got == pytest.approx(truth, rel=1e-10, abs=1e-12), ptype


@pytest.mark.parametrize("thread_count", [1, 3, 8, 2**31 - 1], ids=lambda t: f"threads{t}")
@pytest.mark.parametrize("kind", ["in", "fl", "cx"])
@pytest.mark.parametrize("n", [9, 11, 14])
def test_larger_permanents_match_row_expansion(rng, threads, kind, n, thread_count):
    threads(thread_count)
    a = random_matrix(rng, kind, n)
    truth = expansion_permanent(a.astype(object) if kind == "in" else a)
    for ptype in ALGORITHMS[kind][1:2] + (["glynn"] if kind != "in" else []):
        got = PERMANENT[kind](a, ptype)
        if kind == "in":
            assert got == truth
        else:
            assert got == pytest.approx(truth, rel=1e-10), ptype


@pytest.mark.parametrize("n", [1, 4, 10, 20])
def test_all_ones_is_factorial(n):
    assert cz.permanent_in(np.ones((n, n), dtype=np.int64)) == math.factorial(n)
    assert cz.permanent_fl(np.ones((n, n)), "glynn") == pytest.approx(math.factorial(n), rel=1e-12)
    assert cz.permanent_cx(np.ones((n, n), dtype=complex), "ryser") == pytest.approx(math.factorial(n), rel=1e-12)


def test_int_permanent_wraps_modulo_two_to_the_64():
    wrapped = math.factorial(21) % 2**64
    assert cz.permanent_in(np.ones((21, 21), dtype=np.int64)) == wrapped - 2**64 * (wrapped >= 2**63)


def test_int_permanent_exact_when_row_sum_products_overflow():
    a = np.diag(np.full(8, 2**20, dtype=np.int64))
    a[0, 1] = 1  # Ryser's products reach (8 * 2^20)^8 = 2^184 on the way; the permanent is 2^160 mod 2^64 = 0
    assert cz.permanent_in(a) == 0
    b = np.eye(8, dtype=np.int64) * 3
    b[:, 0] = 3
    assert cz.permanent_in(b) == 3**8


def test_glynn_and_ryser_agree_on_a_unitary(rng, threads):
    threads(0)
    z = rng.normal(size=(20, 20)) + 1j * rng.normal(size=(20, 20))
    u, _ = np.linalg.qr(z)
    assert cz.permanent_cx(u, "glynn") == pytest.approx(cz.permanent_cx(u, "ryser"), rel=1e-11)
    assert cz.permanent_fl(u.real.copy(), "glynn") == pytest.approx(cz.permanent_fl(u.real.copy()), rel=1e-11)


def test_one_dimensional_array_is_a_column():
    assert cz.permanent_fl(np.array([3.5])) == 3.5
    assert list(cz.sub_permanents_fl(np.array([2.0, 5.0]))) == [5.0, 2.0]


@pytest.mark.parametrize("thread_count", [1, 2, 8])
def test_glynn_refused_for_int(threads, thread_count):
    threads(thread_count)
    with pytest.raises(ValueError, match="Cannot use Glynn for int"):
        cz.permanent_in(np.ones((2, 2), dtype=np.int64), "glynn")


@pytest.mark.parametrize("thread_count", [1, 2])
def test_int_default_is_ryser_for_few_threads(threads, thread_count):
    # Few threads make Glynn the default of the float kinds; integers have Ryser only.
    threads(thread_count)
    assert cz.permanent_in(np.array([[1, 2], [3, 4]], dtype=np.int64)) == 10
    assert cz.permanent_in(np.ones((5, 5), dtype=np.int64)) == 120


FUNCTIONS = {
    "permanent_in": (cz.permanent_in, np.int64),
    "permanent_fl": (cz.permanent_fl, np.float64),
    "permanent_cx": (cz.permanent_cx, np.complex128),
    "estimate_permanent_fl": (cz.estimate_permanent_fl, np.float64),
    "estimate_permanent_cx": (cz.estimate_permanent_cx, np.complex128),
    "sub_permanents_fl": (cz.sub_permanents_fl, np.float64),
    "sub_permanents_cx": (cz.sub_permanents_cx, np.complex128),
}


def read_only(dtype):
    a = np.ones((2, 2), dtype=dtype)
    a.flags.writeable = False
    return a


@pytest.mark.parametrize(("name", "make"), [
    pytest.param("permanent_in", lambda: [[1, 2], [3, 4]], id="in-list"),
    pytest.param("permanent_in", lambda: np.ones((2, 2), dtype=np.int32), id="in-int32"),
    pytest.param("permanent_in", lambda: read_only(np.int64), id="in-read-only"),
    pytest.param("permanent_fl", lambda: [[1.0, 2.0], [3.0, 4.0]], id="fl-list"),
    pytest.param("permanent_fl", lambda: np.ones((2, 2), dtype=np.float32), id="fl-float32"),
    pytest.param("permanent_fl", lambda: np.asfortranarray(np.arange(4.0).reshape(2, 2)), id="fl-fortran"),
    pytest.param("permanent_fl", lambda: np.ones((2, 4))[:, ::2], id="fl-strided"),
    pytest.param("permanent_fl", lambda: np.ones((2, 2, 2)), id="fl-3d"),
    pytest.param("permanent_cx", lambda: np.ones((2, 2)), id="cx-float64"),
    pytest.param("estimate_permanent_fl", lambda: np.ones((2, 2), dtype=complex), id="est-fl-complex"),
    pytest.param("estimate_permanent_cx", lambda: [[1j]], id="est-cx-list"),
    pytest.param("sub_permanents_fl", lambda: [[1, 2], [3, 4], [5, 6]], id="sub-fl-list"),
    pytest.param("sub_permanents_cx", lambda: [["a"], ["b"]], id="sub-cx-text"),
    pytest.param("sub_permanents_cx", lambda: np.ones((3, 2, 1)), id="sub-cx-3d"),
])
def test_argument_type_rejections(name, make):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        FUNCTIONS[name][0](make())


@pytest.mark.parametrize("n_iter", [-1, 2.5, 2**32, "3"], ids=["negative", "float", "too-large", "str"])
def test_estimate_refuses_bad_iteration_counts(n_iter):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        cz.estimate_permanent_fl(np.eye(2), n_iter)


@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_size_errors(name):
    function, dtype = FUNCTIONS[name]
    message = r"Input should have size \[N\+1,N\]" if name.startswith("sub") else r"Input should have size \[N,N\]"
    wrong = np.ones((3, 3) if name.startswith("sub") else (2, 3), dtype=dtype)
    with pytest.raises(RuntimeError, match=message):
        function(wrong)


@pytest.mark.parametrize(("name", "shape", "ptype"), [
    pytest.param("permanent_in", (64, 64), "ryser", id="in"),
    pytest.param("permanent_fl", (64, 64), "ryser", id="fl-ryser"),
    pytest.param("permanent_fl", (64, 64), "glynn", id="fl-glynn"),
    pytest.param("permanent_cx", (64, 64), "ryser", id="cx-ryser"),
    pytest.param("permanent_cx", (64, 64), "glynn", id="cx-glynn"),
    pytest.param("sub_permanents_fl", (65, 64), None, id="sub-fl"),
    pytest.param("sub_permanents_cx", (65, 64), None, id="sub-cx"),
])
def test_too_many_columns(name, shape, ptype):
    function, dtype = FUNCTIONS[name]
    args = (np.ones(shape, dtype=dtype),) + ((ptype,) if ptype else ())
    with pytest.raises(ValueError, match="Input should have at most 63 columns"):
        function(*args)


def test_identity_estimate_is_exact_for_any_split(threads):
    for n_iter, thread_count in [(1, 8), (5, 4), (10, 4), (7, 3), (3, 8), (1000, 0)]:
        threads(thread_count)
        assert cz.estimate_permanent_fl(np.eye(4), n_iter) == (1.0, 0.0)
        assert cz.estimate_permanent_cx(np.eye(3, dtype=complex), n_iter) == (1.0, 0.0)


def test_estimate_of_empty_matrix_single_draw_and_no_iterations(rng):
    assert cz.estimate_permanent_fl(np.ones((0, 0))) == (1.0, 0.0)
    assert cz.estimate_permanent_fl(rng.normal(size=(5, 5)))[1] == 0.0
    estimate, bound = cz.estimate_permanent_cx(np.ones((2, 2), dtype=complex), 0)
    assert math.isnan(estimate.real) and math.isnan(bound)


@pytest.mark.parametrize("estimate, dtype", [(cz.estimate_permanent_fl, float), (cz.estimate_permanent_cx, complex)],
                         ids=["fl", "cx"])
@pytest.mark.parametrize("draws", [1, 4, 9], ids=["one", "batch", "batches"])
def test_estimate_of_empty_matrix_is_exactly_one_for_any_draw_count(estimate, dtype, draws):
    # Every draw of the empty matrix is the empty product, so the spread is nil too.
    assert estimate(np.ones((0, 0), dtype=dtype), draws) == (1.0, 0.0)


def test_estimate_within_bound_of_exact_value(rng, threads):
    threads(4)
    cz.set_seed(3)
    a = rng.uniform(0.5, 1.0, size=(7, 7))
    estimate, bound = cz.estimate_permanent_fl(a, 200000)
    assert 0 < bound < 0.5 * cz.permanent_fl(a)
    assert abs(estimate - brute_permanent(a.tolist())) < 2 * bound
    c = a * np.exp(0.1j * rng.normal(size=(7, 7)))
    estimate, bound = cz.estimate_permanent_cx(c, 200000)
    assert abs(estimate - brute_permanent(c.tolist())) < 2 * bound


def test_seeded_estimate_is_reproducible(rng, threads):
    a = rng.normal(size=(6, 6)) + 1j * rng.normal(size=(6, 6))

    def run(thread_count, ptype=""):
        threads(thread_count)
        cz.set_seed(42)
        return cz.estimate_permanent_cx(a, 1001, ptype)

    first = run(4)
    assert run(4, "gurvits") == first and run(4, "glynn") == first
    assert run(3) != first
    # Counts beyond the 256 workers of the pool run as 256 chunks, not as millions of queued ones.
    assert run(2**31 - 1) == run(10**6) == run(256) != run(255)



def reference_gurvits(m, n_iter, thread_count, caller):
    """The estimate drawn as documented: one seed per chunk from the caller's engine, then n signs per draw from a
    Mersenne Twister seeded with it (odd output: +1). NumPy's legacy seeding is the standard mt19937 seeding."""
    q, r = divmod(n_iter, thread_count)
    ceil = q + (r > 0)
    if n_iter < thread_count:
        sizes = [n_iter]
    elif (thread_count - 1) * ceil <= n_iter:  # 10 on 4: 3, 3, 3, 1
        sizes = [ceil] * (thread_count - 1) + [n_iter - (thread_count - 1) * ceil]
    else:  # 5 on 4 would leave -1 for the last: the remainder is spread instead
        sizes = [q + 1] * r + [q] * (thread_count - r)
    seeds = [int(caller.random_raw()) for _ in sizes]
    total, squares = 0, 0.0
    for seed, k in zip(seeds, sizes):
        engine = np.random.RandomState(seed)._bit_generator
        for _ in range(k):
            x = np.where(engine.random_raw(len(m)) & 1, 1.0, -1.0)
            draw = np.prod(x) * np.prod(m @ x)
            total, squares = total + draw, squares + abs(draw) ** 2
    mean = total / n_iter
    return mean, 2.58 * math.sqrt((squares / n_iter - abs(mean) ** 2) / n_iter)


@pytest.mark.parametrize(("n_iter", "thread_count"), [(10, 4), (5, 4), (7, 3), (1, 8), (12, 4)],
                         ids=["ceil-chunks", "wrapping-split", "three", "one-draw", "even"])
@pytest.mark.parametrize("kind", ["fl", "cx"])
def test_seeded_estimate_follows_the_documented_draws(rng, threads, kind, n_iter, thread_count):
    a = random_matrix(rng, kind, 5)
    estimate = cz.estimate_permanent_fl if kind == "fl" else cz.estimate_permanent_cx
    threads(thread_count)
    cz.set_seed(42)
    caller = np.random.RandomState(42)._bit_generator
    for _ in range(2):  # the second call goes on from where the first left the caller's engine
        got, want = estimate(a, n_iter), reference_gurvits(a, n_iter, thread_count, caller)
        assert got[0] == pytest.approx(want[0], rel=1e-12) and got[1] == pytest.approx(want[1], rel=1e-12)

@pytest.mark.parametrize("n", [0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12])
@pytest.mark.parametrize("kind", ["fl", "cx"])
def test_sub_permanents_match_separate_permanents(rng, kind, n):
    a = random_matrix(rng, kind, n + 1, n)
    got = (cz.sub_permanents_fl if kind == "fl" else cz.sub_permanents_cx)(a)
    assert got.shape == (n + 1,) and got.dtype == (np.float64 if kind == "fl" else np.complex128)
    truth = [expansion_permanent(np.delete(a, v, axis=0)) for v in range(n + 1)]
    np.testing.assert_allclose(got, truth, rtol=1e-10, atol=1e-12)


def test_sub_permanents_small_cases():
    assert list(cz.sub_permanents_cx([[1, 2], [3, 4], [5, 6]])) == [38, 16, 10]
    assert list(cz.sub_permanents_fl(np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]))) == [38.0, 16.0, 10.0]
    assert list(cz.sub_permanents_fl(np.ones((1, 0)))) == [1.0]
    assert list(cz.sub_permanents_cx(np.array([[2.0], [7.0]]))) == [7, 2]


def test_ctrl_c_stops_sub_permanents_then_python_handler_is_back():
    script = textwrap.dedent("""
        import os, signal, threading, time
        import numpy as np
        import corvalith as cz
        threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        start = time.monotonic()
        try:
            cz.sub_permanents_fl(np.ones((41, 40)))
            print("finished")
        except KeyboardInterrupt as error:
            print("interrupted", error, time.monotonic() - start < 30)
        print(list(cz.sub_permanents_cx([[1, 2], [3, 4], [5, 6]])) == [38, 16, 10])
        try:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(5)
            print("not interrupted")
        except KeyboardInterrupt:
            print("python interrupted")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.stdout.split("\n")[:3] == ["interrupted Process interrupted by user. True", "True",
                                         "python interrupted"], out.stderr
