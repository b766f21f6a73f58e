"""Independent truth for serialized circuits: a small reader of the protobuf wire format for tarnvale.schema.Circuit
messages, and the unitary of a decoded circuit multiplied out in NumPy. Uses nothing of corvalith.

A decoded circuit is a dict {"name", "n_mode", "components"}; each component is a dict with "starting_mode",
"n_mode", "kind" (the member of Component.type) and the member's decoded fields.
"""
import math
import struct

import numpy as np


def _varint(buf, i):
    value, shift = 0, 0
    while True:
        byte = buf[i]
        i += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, i


def _int32(value):
    value &= (1 << 64) - 1
    return value - (1 << 64) if value >= 1 << 63 else value


def fields(buf):
    """{field number: [values in wire order]}: varints as int, fixed64 as double, length-delimited as bytes."""
    out, i = {}, 0
    while i < len(buf):
        key, i = _varint(buf, i)
        number, wire_type = key >> 3, key & 7
        if wire_type == 0:
            value, i = _varint(buf, i)
        elif wire_type == 1:
            value = struct.unpack_from("<d", buf, i)[0]
            i += 8
        elif wire_type == 2:
            length, i = _varint(buf, i)
            value = bytes(buf[i:i + length])
            i += length
        elif wire_type == 5:
            value = bytes(buf[i:i + 4])
            i += 4
        else:
            raise ValueError(f"wire type {wire_type}")
        out.setdefault(number, []).append(value)
    return out


def _last(f, number, default):
    return f[number][-1] if number in f else default


def parameter(buf):
    f = fields(buf)
    return {"value": _last(f, 1, None), "symbol": _last(f, 2, b"").decode(), "name": _last(f, 4, b"").decode()}


def _packed(values):
    out = []
    for v in values:
        if isinstance(v, bytes):
            i = 0
            while i < len(v):
                x, i = _varint(v, i)
                out.append(_int32(x))
        else:
            out.append(_int32(v))
    return out


def _matrix(buf):
    f = fields(buf)
    rows, cols = _int32(_last(f, 1, 0)), _int32(_last(f, 2, 0))
    entries = [fields(e) for e in fields(_last(f, 3, b"")).get(1, [])]
    data = [complex(_last(e, 1, 0.0), _last(e, 2, 0.0)) for e in entries]
    return np.array(data, dtype=complex).reshape(rows, cols)


KINDS = {10: "circuit", 11: "phase_shifter", 12: "beam_splitter", 14: "permutation", 15: "unitary", 22: "barrier"}
CONVENTIONS = {0: "Rx", 1: "Ry", 2: "H"}


def component(buf):
    f = fields(buf)
    c = {"starting_mode": _int32(_last(f, 1, 0)), "n_mode": _int32(_last(f, 2, 0))}
    members = [n for n in KINDS if n in f]
    assert len(members) == 1, f"component members {sorted(f)}"
    number = members[0]
    c["kind"] = KINDS[number]
    body = f[number][-1]
    m = fields(body)
    if number == 10:
        c["circuit"] = circuit(body)
    elif number == 11:
        c["phi"] = parameter(_last(m, 1, b""))
    elif number == 12:
        c["convention"] = CONVENTIONS[_last(m, 1, 0)]
        c["field_numbers"] = sorted(m)
        for k, name in enumerate(["theta", "phi_tl", "phi_bl", "phi_tr", "phi_br"], start=2):
            c[name] = parameter(_last(m, k, b""))
    elif number == 14:
        c["permutations"] = _packed(m.get(1, []))
    elif number == 15:
        c["matrix"] = _matrix(_last(m, 1, b""))
        c["name"] = _last(m, 2, b"").decode()
    elif number == 22:
        c["visible"] = bool(_last(m, 1, 0))
    return c


def circuit(buf):
    f = fields(buf)
    return {"name": _last(f, 1, b"").decode(), "n_mode": _int32(_last(f, 2, 0)),
            "components": [component(c) for c in f.get(4, [])]}


def _value(p):
    assert p["value"] is not None, f"free parameter {p}"
    return p["value"]


def component_unitary(c):
    kind = c["kind"]
    if kind == "phase_shifter":
        return np.array([[np.exp(1j * _value(c["phi"]))]])
    if kind == "beam_splitter":
        t = _value(c["theta"]) / 2
        co, s = math.cos(t), math.sin(t)
        base = {"H": [[co, s], [s, -co]], "Rx": [[co, 1j * s], [1j * s, co]], "Ry": [[co, -s], [s, co]]}
        b = np.array(base[c["convention"]], dtype=complex)
        tl, bl, tr, br = (_value(c[k]) for k in ["phi_tl", "phi_bl", "phi_tr", "phi_br"])
        return np.diag(np.exp(1j * np.array([tr, br]))) @ b @ np.diag(np.exp(1j * np.array([tl, bl])))
    if kind == "permutation":
        v = c["permutations"]
        u = np.zeros((len(v), len(v)), dtype=complex)
        u[np.arange(len(v)), v] = 1
        return u
    if kind == "unitary":
        return c["matrix"]
    if kind == "barrier":
        return np.eye(c["n_mode"], dtype=complex)
    return unitary(c["circuit"])


def unitary(decoded):
    """The product of the placed unitaries, the first component acting first."""
    n = decoded["n_mode"]
    u = np.eye(n, dtype=complex)
    for c in decoded["components"]:
        m = component_unitary(c)
        p, k = c["starting_mode"], m.shape[0]
        u[p:p + k, :] = m @ u[p:p + k, :]
    return u
