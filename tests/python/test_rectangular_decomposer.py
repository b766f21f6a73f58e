import math
import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import corvalith as cz
from circuit_wire import circuit, unitary
from haar import haar_unitary

WITH = "Rectangular interferometer with phase correction"
WITHOUT = "Rectangular interferometer"


def name_field(name):
    return b"\x0a" + bytes([len(name)]) + name.encode()


def test_one_mode_and_empty_matrices_give_exact_bytes():
    d = cz.RectangularDecomposer()
    shifter = b"\x22\x0f\x10\x01\x5a\x0b\x0a\x09\x09" + struct.pack("<d", math.pi)  # phase pi for -1
    assert d.decompose(np.array([[-1 + 0j]]), True) == name_field(WITH) + b"\x10\x01" + shifter
    assert d.get_interferometer() == name_field(WITHOUT) + b"\x10\x01"
    assert d.decompose(np.zeros((0, 0), dtype=complex), True) == name_field(WITH)
    assert d.decompose(np.zeros((0, 0), dtype=complex)) == name_field(WITHOUT)
    phase = circuit(d.decompose(np.array([[np.exp(0.7j)]]), True))["components"][0]["phi"]
    assert phase == {"value": pytest.approx(0.7, abs=1e-15), "symbol": "", "name": ""}


@pytest.mark.parametrize(("n", "mzi_modes"), [
    pytest.param(2, [0], id="2"),
    pytest.param(3, [0, 1, 0], id="3"),
    pytest.param(4, [0, 2, 1, 0, 2, 1], id="4"),
    pytest.param(6, None, id="6"),
])
def test_mesh_layout(rng, n, mzi_modes):
    decoded = circuit(cz.RectangularDecomposer().decompose(haar_unitary(n, rng), True))
    assert decoded["name"] == WITH and decoded["n_mode"] == n
    comps = decoded["components"]
    mzis = n * (n - 1) // 2
    assert len(comps) == 4 * mzis + n
    kinds = [c["kind"] for c in comps[:4 * mzis]]
    assert kinds == ["phase_shifter", "beam_splitter"] * 2 * mzis
    for k in range(mzis):
        assert len({c["starting_mode"] for c in comps[4 * k:4 * k + 4]}) == 1
        for bs in comps[4 * k + 1:4 * k + 4:2]:
            assert bs["convention"] == "Rx" and 1 not in bs["field_numbers"]  # Rx writes no convention field
            assert bs["theta"]["value"] == math.pi / 2 and bs["n_mode"] == 2
    if mzi_modes is not None:
        assert [comps[4 * k]["starting_mode"] for k in range(mzis)] == mzi_modes
    assert [c["starting_mode"] for c in comps[4 * mzis:]] == list(range(n))


@pytest.mark.parametrize("n", range(2, 9))
def test_haar_unitaries_are_rebuilt(rng, n):
    u = haar_unitary(n, rng)
    d = cz.RectangularDecomposer()
    result = d.decompose(u, True)
    with_correction = unitary(circuit(result))
    np.testing.assert_allclose(with_correction, u, rtol=0, atol=1e-9)
    mesh = unitary(circuit(d.get_interferometer(False)))
    phases = u @ mesh.conj().T  # U = D . mesh with D diagonal of unit moduli
    np.testing.assert_allclose(phases, np.diag(np.diag(phases)), rtol=0, atol=1e-9)
    np.testing.assert_allclose(abs(np.diag(phases)), 1, rtol=0, atol=1e-9)
    assert d.get_interferometer(True) == result


@pytest.mark.parametrize("target", [
    pytest.param(np.eye(4, dtype=complex), id="identity"),
    pytest.param(np.ascontiguousarray(np.eye(5, dtype=complex)[::-1]), id="anti-diagonal"),
    pytest.param(np.ascontiguousarray(np.eye(6, dtype=complex)[[2, 0, 5, 1, 3, 4]]), id="permutation"),
    pytest.param(np.diag(np.exp(1j * np.arange(4))), id="phases"),
    pytest.param(np.fft.fft(np.eye(8)) / np.sqrt(8), id="dft"),
])
def test_structured_unitaries_are_rebuilt(target):
    rebuilt = unitary(circuit(cz.RectangularDecomposer().decompose(target, True)))
    np.testing.assert_allclose(rebuilt, target, rtol=0, atol=1e-9)


def test_reuse_keeps_nothing_of_the_earlier_decomposition(rng):
    d = cz.RectangularDecomposer()
    d.decompose(haar_unitary(5, rng), True)
    second = haar_unitary(5, rng)
    reused = d.decompose(second, True)
    comps = circuit(reused)["components"]
    assert len(comps) == 4 * 10 + 5
    np.testing.assert_allclose(unitary(circuit(reused)), second, rtol=0, atol=1e-9)
    fresh = unitary(circuit(cz.RectangularDecomposer().decompose(second, True)))
    np.testing.assert_allclose(unitary(circuit(reused)), fresh, rtol=0, atol=1e-9)


def test_precision_is_kept_for_later_decompositions():
    d = cz.RectangularDecomposer(1e-4)
    assert d.get_precision() == 0.0001
    d.set_precision(1e-8)
    assert d.get_precision() == 1e-8
    assert cz.RectangularDecomposer().get_precision() == 1e-6


NOT_UNITARY = "Rectangular decomposition only works for unitary matrices"


@pytest.mark.parametrize(("target", "error", "message"), [
    pytest.param(np.eye(2, 3, dtype=complex), RuntimeError, NOT_UNITARY, id="not-square"),
    pytest.param(np.eye(3, 2, dtype=complex), RuntimeError, NOT_UNITARY, id="tall-orthonormal-columns"),
    pytest.param(np.array([[1, 1], [0, 1]], dtype=complex), RuntimeError, NOT_UNITARY, id="not-unitary"),
    pytest.param(np.array([[np.nan, 0], [0, 1]], dtype=complex), RuntimeError, NOT_UNITARY, id="nan"),
    pytest.param(np.array([[np.inf, 0], [0, 1]], dtype=complex), RuntimeError, NOT_UNITARY, id="inf"),
    pytest.param(np.eye(2), TypeError, "incompatible function arguments", id="float64"),
    pytest.param(np.asfortranarray(np.array([[0, 1j], [1, 0]])), TypeError, "incompatible function arguments",
                 id="fortran"),
    pytest.param(np.eye(4, dtype=complex)[::2, ::2], TypeError, "incompatible function arguments", id="strided"),
    pytest.param([[1 + 0j, 0], [0, 1]], TypeError, "incompatible function arguments", id="list"),
    pytest.param(np.ones(1, dtype=complex), TypeError, "two dimensions", id="one-dimension"),
    pytest.param(np.ones((1, 1, 1), dtype=complex), TypeError, "two dimensions", id="three-dimensions"),
])
def test_decompose_rejects(target, error, message):
    d = cz.RectangularDecomposer()
    with pytest.raises(error, match=message):
        d.decompose(target)
    with pytest.raises(RuntimeError,
                       match="RectangularDecomposer must be computed before giving the resulting interferometer"):
        d.get_interferometer()


def test_failed_fit_keeps_the_last_result_and_logs_the_cause():
    script = """
        import numpy as np
        import corvalith as cz
        cz.logging.initialize()
        cz.logging.enable_console()
        d = cz.RectangularDecomposer()
        first = d.decompose(np.array([[0, 1j], [1j, 0]]), True)
        d.set_precision(0.0)
        try:
            d.decompose(np.eye(3, dtype=complex), True)
        except RuntimeError as e:
            print("raised:", e)
        assert d.get_interferometer(True) == first
        print("kept")
    """
    env = {k: v for k, v in os.environ.items() if k != "SPDLOG_LEVEL"}
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                         timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "[error] RectangularDecomposer::decompose(): max iteration reach for optimisation.",
        "raised: RectangularDecomposer: decomposition failed",
        "kept",
    ]
