import sys
import textwrap

import numpy as np
import pytest

import corvalith as cz
from child_process import interrupt_after_start, run_with_address_room
from circuit_wire import circuit as decode
from circuit_wire import unitary as multiply_out
from circuit_writer import beam_splitter, circuit, fixed, free, mesh, phase_shifter, sub_circuit, unitary
from haar import haar_unitary

PS_TEMPLATE = circuit(2, [phase_shifter(0, free("phi"))])
PS_TARGET = np.diag([np.exp(0.3j), 1]).astype(complex)


def global_phase_distance(u, target, columns=None):
    cols = list(range(target.shape[1])) if columns is None else columns
    a, b = u[:, cols], target[:, cols]
    phase = np.vdot(a.ravel(), b.ravel())
    return np.abs(a * phase / abs(phase) - b).max()


def fitted(target, template, **kwargs):
    opt = cz.CircuitOptimizer(target, template, random_seed=kwargs.pop("seed", 11), **kwargs)
    opt.set_threshold(1e-12)
    decoded = decode(opt.optimize(8))
    return opt, decoded


@pytest.mark.parametrize(("template", "target"), [
    pytest.param(PS_TEMPLATE, PS_TARGET, id="free-phase"),
    pytest.param(circuit(2, [beam_splitter(0, free("theta"))]),
                 np.array([[np.cos(0.4), 1j * np.sin(0.4)], [1j * np.sin(0.4), np.cos(0.4)]]), id="free-rx"),
    pytest.param(circuit(2, [beam_splitter(0, free("theta"), "H", (0.3, -0.2, 1.1, 0.5))]),
                 circuit(2, [beam_splitter(0, fixed(2.1), "H", (0.3, -0.2, 1.1, 0.5))]), id="phased-h"),
    pytest.param(circuit(3, [beam_splitter(1, free(), "Ry", (0.0, 0.7, 0.0, 0.0)), phase_shifter(2, free()),
                             unitary(0, np.array([[0, 1], [1, 0]], dtype=complex)),
                             beam_splitter(0, free(), "Ry", (0.0, 0.0, -0.4, 0.0))]),
                 circuit(3, [beam_splitter(1, fixed(0.9), "Ry", (0.0, 0.7, 0.0, 0.0)), phase_shifter(2, fixed(4.0)),
                             unitary(0, np.array([[0, 1], [1, 0]], dtype=complex)),
                             beam_splitter(0, fixed(5.5), "Ry", (0.0, 0.0, -0.4, 0.0))]), id="mixed"),
    pytest.param(mesh(4), "haar", id="mesh-4"),
])
def test_fit_reaches_the_threshold_and_matches_the_target(rng, template, target):
    if isinstance(target, bytes):  # the template at given values
        target = multiply_out(decode(target))
    elif isinstance(target, str):
        target = haar_unitary(4, rng)
    opt, decoded = fitted(np.ascontiguousarray(target, dtype=complex), template)
    assert 1 - opt.fidelity < 1e-12
    assert global_phase_distance(multiply_out(decoded), target) < 1e-5
    source = decode(template)
    assert decoded["name"] == "" and decoded["n_mode"] == source["n_mode"]
    assert [c["kind"] for c in decoded["components"]] == [c["kind"] for c in source["components"]]
    for c in decoded["components"]:  # every parameter fixed
        for key in ["phi", "theta", "phi_tl", "phi_bl", "phi_tr", "phi_br"]:
            if key in c:
                assert c[key]["value"] is not None


def test_empty_modes_fit_only_the_other_columns(rng):
    target = haar_unitary(4, rng)
    opt, decoded = fitted(target, mesh(4), empty_modes=[1, 1, 7])
    u = multiply_out(decoded)
    assert global_phase_distance(u, target, [0, 2, 3]) < 1e-5
    assert global_phase_distance(u, target) > 1e-3


def test_nested_templates_are_flattened(rng):
    inner = circuit(2, [phase_shifter(0, free("a")), beam_splitter(0, fixed(np.pi / 2)), phase_shifter(0, free("b")),
                        beam_splitter(0, fixed(np.pi / 2))], name="mzi")
    nested = circuit(3, [sub_circuit(1, inner), phase_shifter(1, free("c"))], name="outer")
    target = multiply_out(decode(circuit(3, [phase_shifter(1, fixed(0.3)), beam_splitter(1, fixed(np.pi / 2)),
                                             phase_shifter(1, fixed(1.2)), beam_splitter(1, fixed(np.pi / 2)),
                                             phase_shifter(1, fixed(0.5))])))
    opt, decoded = fitted(target, nested)
    assert [c["kind"] for c in decoded["components"]] == ["phase_shifter", "beam_splitter"] * 2 + ["phase_shifter"]
    assert decoded["name"] == "" and global_phase_distance(multiply_out(decoded), target) < 1e-5


@pytest.mark.parametrize(("make", "error", "message"), [
    # templates unreadable, or with parameters the gradient cannot serve
    pytest.param(lambda: cz.CircuitOptimizer(PS_TARGET, b"\xff\xff"), RuntimeError,
                 "Could not parse serialized content", id="bad-bytes"),
    pytest.param(lambda: cz.CircuitOptimizer(PS_TARGET, circuit(2, [beam_splitter(0, free("t"),
                                                                                    phases=(0.0, None, 0.0, 0.0))])),
                 RuntimeError, r"Circuit optimizer: the beam splitter phase \"__\d+\" has no value", id="absent-phase"),
    pytest.param(lambda: cz.CircuitOptimizer(PS_TARGET, circuit(2, [beam_splitter(0, fixed(1.0),
                                                                                    phases=(0.0, 0.0, free("p"), 0.0))])),
                 RuntimeError, "Circuit optimizer: the beam splitter phase \"p\" has no value", id="phase-fixed-theta"),
    pytest.param(lambda: cz.CircuitOptimizer(PS_TARGET, circuit(2, [phase_shifter(0, free("x")),
                                                                     phase_shifter(1, free("x"))])),
                 RuntimeError, "Circuit optimizer: the parameter \"x\" is shared by several components",
                 id="shared-name"),
    pytest.param(lambda: cz.CircuitOptimizer(PS_TARGET, circuit(2, [phase_shifter(0, free()),
                                                                     unitary(0, np.eye(2, dtype=complex), True)])),
                 ValueError, "Circuit optimizer: a 2x2 component matrix cannot act on 1 modes", id="polarization"),
    pytest.param(lambda: cz.CircuitOptimizer(PS_TARGET, circuit(2, [phase_shifter(0, fixed(0.1))])).optimize(2),
                 RuntimeError, "Circuit optimizer: No trial converged.", id="no-variables"),
    # target matrices of the wrong size or kind, or not finite
    pytest.param(lambda: cz.CircuitOptimizer(np.eye(3, dtype=complex), PS_TEMPLATE), RuntimeError,
                 "Template interferometer and reference unitary size mismatch!", id="size-mismatch"),
    pytest.param(lambda: cz.CircuitOptimizer(np.ones((3, 4), dtype=complex), circuit(3, [])), RuntimeError,
                 "Reference must be a unitary matrix", id="not-square"),
    pytest.param(lambda: cz.CircuitOptimizer(np.array([[np.nan, 0], [0, 1]], dtype=complex), PS_TEMPLATE), ValueError,
                 "Circuit optimizer: the target matrix has an entry that is not finite", id="nan"),
    pytest.param(lambda: cz.CircuitOptimizer(np.array([[np.inf, 0], [0, 1]], dtype=complex), PS_TEMPLATE), ValueError,
                 "not finite", id="infinite"),
    pytest.param(lambda: cz.CircuitOptimizer(PS_TARGET.astype(np.complex64), PS_TEMPLATE), TypeError,
                 "incompatible", id="complex64"),
    pytest.param(lambda: cz.CircuitOptimizer(np.eye(2), PS_TEMPLATE), TypeError, "incompatible", id="float64"),
    pytest.param(lambda: cz.CircuitOptimizer(np.asfortranarray(haar_unitary(2, 1)), PS_TEMPLATE),
                 TypeError, "incompatible", id="fortran"),
    pytest.param(lambda: cz.CircuitOptimizer([[1, 0], [0, 1]], PS_TEMPLATE), TypeError, "incompatible", id="list"),
    pytest.param(lambda: cz.CircuitOptimizer(np.ones(2, dtype=complex), PS_TEMPLATE), TypeError, "two dimensions",
                 id="one-dimension"),
    # options without a meaning
    pytest.param(lambda: cz.CircuitOptimizer(PS_TARGET, PS_TEMPLATE, empty_modes=[0, 1]), RuntimeError,
                 "Circuit optimizer: every mode is empty, nothing to fit", id="all-empty"),
    pytest.param(lambda: cz.CircuitOptimizer(PS_TARGET, PS_TEMPLATE, random_seed=-1), TypeError, "incompatible",
                 id="negative-seed"),
    # runs that cannot start or converge
    pytest.param(lambda: cz.CircuitOptimizer(PS_TARGET, PS_TEMPLATE).optimize([0.1, 0.2]), RuntimeError,
                 "First guess size does not match the number of parameters", id="first-guess-length"),
    pytest.param(lambda: cz.CircuitOptimizer(PS_TARGET, PS_TEMPLATE).optimize(0), RuntimeError,
                 "Circuit optimizer: No trial converged.", id="zero-trials"),
    pytest.param(lambda: cz.CircuitOptimizer(PS_TARGET, PS_TEMPLATE).optimize([]), RuntimeError,
                 "Circuit optimizer: No trial converged.", id="empty-guess"),
])
def test_errors(make, error, message):
    with pytest.raises(error, match=message):
        make()


def test_fidelity_and_defaults():
    opt = cz.CircuitOptimizer(PS_TARGET, PS_TEMPLATE, random_seed=3)
    assert opt.fidelity == 0.0
    with pytest.raises(AttributeError):
        opt.fidelity = 1.0
    opt.optimize()  # four trials
    assert opt.fidelity > 1 - 1e-6
    with pytest.raises(RuntimeError):
        opt.optimize(0)
    assert opt.fidelity == 0.0


def test_seeds():
    def once(seed):
        opt = cz.CircuitOptimizer(haar_unitary(3, 2), mesh(3), random_seed=seed)
        opt.set_threshold(1e-12)
        return opt.optimize(1)

    assert once(5) == once(5) != once(6)
    cz.set_seed(1)
    seedless = cz.CircuitOptimizer(PS_TARGET, PS_TEMPLATE)
    seeded = cz.CircuitOptimizer(PS_TARGET, PS_TEMPLATE, random_seed=1791095845)
    assert seedless.optimize(1) == seeded.optimize(1)
    # a given seed still draws one value from the thread's engine
    cz.set_seed(1)
    cz.CircuitOptimizer(PS_TARGET, PS_TEMPLATE, random_seed=5)
    second = cz.CircuitOptimizer(PS_TARGET, PS_TEMPLATE)
    assert second.optimize(1) == cz.CircuitOptimizer(PS_TARGET, PS_TEMPLATE, random_seed=4282876139).optimize(1)


@pytest.mark.parametrize("trials", [1, 2, 12])
def test_fit_and_seeds_do_not_depend_on_the_thread_count(trials):
    target = haar_unitary(4, np.random.default_rng(9))
    saved = cz.Config.compute_max_thread_count
    runs = []
    try:
        for threads in (1, 3, 0):
            cz.Config.compute_max_thread_count = threads
            opt = cz.CircuitOptimizer(target, mesh(4), random_seed=21)
            opt.set_threshold(1e-10)
            first = opt.optimize(trials), opt.fidelity
            runs.append((first, opt.optimize(trials), opt.fidelity))  # the second run goes on with the next seeds
    finally:
        cz.Config.compute_max_thread_count = saved
    assert runs[1] == runs[0] and runs[2] == runs[0]


FIRST_GUESS = [0.1 * k for k in range(36)]  # mesh(6) has 36 parameters

# Fits mesh(6) to a Haar target in an address space capped at `room` MiB above what the child holds once it has
# made the optimizer; after a MemoryError, again with the cap lifted.
LIMITED_FIT_CHILD = f"""
    import sys
    import corvalith as cz
    from circuit_writer import mesh
    from haar import haar_unitary

    call, threads, room = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) << 20
    cz.Config.compute_max_thread_count = threads
    opt = cz.CircuitOptimizer(haar_unitary(6, 0), mesh(6), random_seed=11)  # OpenBLAS starts before the cap
    opt.set_threshold(1e-10)
    run = (lambda: opt.optimize(12)) if call == "trials" else (lambda: opt.optimize({FIRST_GUESS!r}))
    cap_address_space(room)
    try:
        print(run().hex())
    except MemoryError as error:
        print("MemoryError:", error)
        lift_address_cap()
        print(run().hex())
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limit and /proc")
@pytest.mark.parametrize(("call", "threads", "room", "outcome"), [
    # L-BFGS keeps 36408 steps for 36 parameters: 21554688 bytes, and the optimizer asks for twice that
    pytest.param("trials", 1, 8, "refused", id="trials-1-thread-8MiB"),
    pytest.param("trials", 1, 24, "either", id="trials-1-thread-24MiB"),
    pytest.param("trials", 1, 48, "either", id="trials-1-thread-48MiB"),
    pytest.param("trials", 4, 16, "refused", id="trials-4-threads-16MiB"),
    pytest.param("trials", 4, 96, "either", id="trials-4-threads-96MiB"),
    pytest.param("trials", 4, 192, "either", id="trials-4-threads-192MiB"),
    pytest.param("trials", 4, 1024, "fit", id="trials-4-threads-1GiB"),
    # 12 trials on 256 threads start 11 workers: 8 MiB stacks, 64 MiB malloc arenas and 12 blocks at most, about
    # 1.1 GiB; a pool grown to the 256 threads asked would leave no room under any limit near that
    pytest.param("trials", 256, 1536, "fit", id="trials-256-threads-1536MiB"),
    pytest.param("first-guess", 1, 8, "refused", id="first-guess-8MiB"),
    pytest.param("first-guess", 1, 40, "either", id="first-guess-40MiB"),
])
def test_a_seeded_fit_is_the_same_under_any_address_limit_or_a_memory_error(call, threads, room, outcome):
    opt = cz.CircuitOptimizer(haar_unitary(6, 0), mesh(6), random_seed=11)
    opt.set_threshold(1e-10)
    fit = (opt.optimize(12) if call == "trials" else opt.optimize(FIRST_GUESS)).hex()
    out = run_with_address_room(LIMITED_FIT_CHILD, call, threads, room)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    if len(lines) == 2:  # refused, then the seeded fit once memory allows: the same optimizer did not move on
        assert outcome != "fit"
        assert lines[0] == ("MemoryError: Circuit optimizer: L-BFGS needs 21554688 bytes of working storage for 36 "
                            "parameters and 36408 steps, which memory cannot hold")
    else:
        assert outcome != "refused"
    assert lines[-1] == fit


def test_first_guess_runs_one_trial_from_the_guess():
    opt = cz.CircuitOptimizer(PS_TARGET, PS_TEMPLATE, random_seed=3)
    opt.set_max_eval_per_trial(1)
    with pytest.raises(RuntimeError, match="No trial converged"):
        opt.optimize(first_guess=[0.25])
    opt.set_max_eval_per_trial(0)  # no limit
    opt.set_threshold(1e-14)
    phi = decode(opt.optimize(first_guess=[0.25]))["components"][0]["phi"]["value"]
    assert phi == pytest.approx(0.3, abs=1e-5)


def test_docstrings():
    assert cz.CircuitOptimizer.__doc__ == (
        "CircuitOptimizer fits a unitary matrix on an interferometer containing variable parameters.\n\nA gradient "
        "descent algorithm is used to get as close as possible to the unitary matrix. The distance between the target "
        "and the result is computed with fidelity.\n\n:param target_matrix: Unitary matrix to fit\n:param "
        "serial_circuit: Byte representation of a unitary circuit serialised with the specialised protobuf call\n"
        ":param empty_modes: Optional list of modes where there won't be any input. Knowing this information makes the "
        "gradient descent easier\n    (quicker, better fidelity on the remaining columns)\n")
    doc = cz.CircuitOptimizer.optimize.__doc__
    assert ("-> bytes\n\nStart the gradient descent algorithm multiple times, from arbitrary starting points.\n\n"
            ":param max_trials: Number of gradient descent algorithms to run (default 4). Several CPU cores may be "
            "used to run them parallely (see corvalith.Config for additional information)\n:return: Byte "
            "representation of the optimised circuit, serialised with the specialised protobuf call\n") in doc
    assert ("-> bytes\n\nStart the gradient descent algorithm from guessed starting points.\n\n:param first_guess: "
            "Guessed optimized parameters\n:return: Byte representation of the optimised circuit, serialised with the "
            "specialised protobuf call\n") in doc
    assert doc.index("max_trials") < doc.index("first_guess")
    body = lambda f: f.__doc__.split("\n\n", 1)[1]  # noqa: E731
    assert body(cz.CircuitOptimizer.set_threshold) == (
        "Set a fidelity threshold.\n\nGradient descent algorithm will try to match this threshold before stopping.\n\n"
        ":param threshold: Fidelity threshold (typically 1e-6)\n\n")
    assert body(cz.CircuitOptimizer.set_max_time_per_trial) == (
        "Set a time limit for a single gradient descent.\n\n:param max_time: Time (in seconds) which stops the trial "
        "when exceeded\n\n")
    assert body(cz.CircuitOptimizer.set_max_eval_per_trial) == (
        "Set a maximum number of iterations in a single gradient descent.\n\n:param max_eval: Number of iterations "
        "which stops a trial when exceeded\n\n")
    assert cz.CircuitOptimizer.fidelity.__doc__ == ":return: The computed fidelity for the latest optimisation"


def test_ctrl_c_ends_a_long_run_promptly():
    script = textwrap.dedent(f"""
        import sys, numpy as np, corvalith as cz
        sys.path.insert(0, {str(__import__("pathlib").Path(__file__).parents[2] / "examples")!r})
        from circuit_writer import mesh
        rng = np.random.default_rng(0)
        z = rng.normal(size=(8, 8)) + 1j * rng.normal(size=(8, 8))
        opt = cz.CircuitOptimizer(np.linalg.qr(z)[0], mesh(8), random_seed=1)
        opt.set_threshold(-1.0)
        print("start", flush=True)
        try:
            opt.optimize(10**6)
        except KeyboardInterrupt as error:
            print("interrupted", error, flush=True)
    """)
    run = interrupt_after_start(script, delay=1.0)
    assert run.stdout.strip() == "interrupted Process interrupted by user."
