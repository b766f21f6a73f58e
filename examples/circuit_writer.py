"""A small writer of the tarnvale.schema messages of proto/circuit.proto in the protobuf wire format: circuits (the
templates that CircuitOptimizer fits) and detectors (what the simulators' set_detectors takes). Uses nothing of
corvalith, so the tests also take it as an independent writer."""
import struct

import numpy as np

from circuit_wire import fields


def _varint(v):
    v &= (1 << 64) - 1
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | 0x80 if v else b)
        if not v:
            return bytes(out)


def _key(field, wire):
    return _varint(field << 3 | wire)


def _bytes(field, payload):
    return _key(field, 2) + _varint(len(payload)) + payload


def _int(field, value):
    return _key(field, 0) + _varint(value)


def _double(field, value):
    return _key(field, 1) + struct.pack("<d", value)


def fixed(value):
    """A Parameter message holding a value."""
    return _double(1, value)


def free(name=""):
    """A Parameter message of a free variable; an empty name lets the reader draw an automatic one."""
    return _bytes(2, name.encode()) if name else b""


def phase_shifter(mode, phi):
    return _bytes(4, _int(1, mode) + _int(2, 1) + _bytes(11, _bytes(1, phi)))


CONVENTIONS = {"Rx": 0, "Ry": 1, "H": 2}


def beam_splitter(mode, theta, convention="Rx", phases=(0.0, 0.0, 0.0, 0.0)):
    """Phases are values or Parameter messages (bytes); None leaves the phase out (the reader makes it free)."""
    body = (_int(1, CONVENTIONS[convention]) if CONVENTIONS[convention] else b"") + _bytes(2, theta)
    for field, p in enumerate(phases, start=3):
        if p is not None:
            body += _bytes(field, p if isinstance(p, bytes) else fixed(p))
    return _bytes(4, _int(1, mode) + _int(2, 2) + _bytes(12, body))


def unitary(mode, u, polarization=False):
    data = b"".join(_bytes(1, _double(1, z.real) + _double(2, z.imag)) for z in np.asarray(u).ravel())
    matrix = _int(1, u.shape[0]) + _int(2, u.shape[1]) + _bytes(3, data)
    k = u.shape[0] // 2 if polarization else u.shape[0]
    return _bytes(4, _int(1, mode) + _int(2, k) + _bytes(15, _bytes(1, matrix) + (_int(3, 1) if polarization else b"")))


def circuit(m, components, name=""):
    return (_bytes(1, name.encode()) if name else b"") + _int(2, m) + b"".join(components)


def mesh(m):
    """The rectangular mesh of m(m-1)/2 MZIs (PS a, BS_Rx(pi/2), PS b, BS_Rx(pi/2); a, b free) and m output
    phases."""
    comps, k = [], 0
    for layer in range(m):
        for mode in range(layer % 2, m - 1, 2):
            comps += [phase_shifter(mode, free(f"a{k}")), beam_splitter(mode, fixed(np.pi / 2)),
                      phase_shifter(mode, free(f"b{k}")), beam_splitter(mode, fixed(np.pi / 2))]
            k += 1
    comps += [phase_shifter(mode, free(f"out{mode}")) for mode in range(m)]
    return circuit(m, comps)


def _unless_default(write, field, value):
    """A singular proto3 field, left out when it holds its default, as protobuf writes it."""
    return write(field, value) if value else b""


def detector(n_wires=0, max_detections=0, wire_efficiency=1.0, name=""):
    """An IDetector message holding a Detector: it sees each photon with probability wire_efficiency and spreads the
    photons it sees over n_wires wires (0: it counts photons), reporting at most max_detections (0: no cap)."""
    body = (_unless_default(_bytes, 1, name.encode()) + _unless_default(_int, 2, n_wires)
            + _unless_default(_int, 3, max_detections) + _unless_default(_double, 4, wire_efficiency))
    return _bytes(2, body)


THRESHOLD = detector(max_detections=1)  # clicks or not: 0 or 1 detection


def bs_layered_detector(bs_layers, reflectivity=0.5, name=""):
    """An IDetector message holding a BSLayeredPPNR: bs_layers layers of beam splitters of that reflectivity, one
    threshold detector on each of their 2^bs_layers outputs."""
    body = (_unless_default(_bytes, 1, name.encode()) + _unless_default(_int, 2, bs_layers)
            + _unless_default(_double, 3, reflectivity))
    return _bytes(1, body)


def sub_circuit(mode, body):
    """A circuit message placed as one component at `mode`."""
    n_mode = fields(body)[2][-1]
    return _bytes(4, _int(1, mode) + _int(2, n_mode) + _bytes(10, body))
