"""Envelope codec on the msgpack library, plus a byte-level check of the canonical form.

The codec is deliberately written on a different MessagePack implementation than the daemon's, so
that the two cross-check each other: `decode_envelope` accepts what any reasonable peer may send,
while `wire_form_issues` reports every place where the daemon's bytes leave the canonical form it
promises (fixmap header, field order, shortest integer and string forms, 64-bit floats, sorted
keys).
"""

import math
import uuid
import time

import msgpack

PROTOCOL_VERSION = 1
MAX_FRAME_BYTES = 262_144  # both directions; a frame of exactly this size is allowed
MAX_DEPTH = 1024
FIELDS = ("v", "id", "ts", "from", "type", "payload")


class EnvelopeError(ValueError):
    pass


def byte_key(key):
    return key.encode("utf-8", "surrogatepass")


def canonical_value(value):
    """A JSON-model value with object keys in ascending byte order and non-finite floats as None."""
    if isinstance(value, dict):
        return {k: canonical_value(value[k]) for k in sorted(value, key=byte_key)}
    if isinstance(value, (list, tuple)):
        return [canonical_value(v) for v in value]
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def new_envelope(msg_type, payload, sender="coordinator", **overrides):
    env = {
        "v": PROTOCOL_VERSION,
        "id": str(uuid.uuid4()),
        "ts": int(time.time() * 1000),
        "from": sender,
        "type": msg_type,
        "payload": payload,
    }
    env.update(overrides)
    return env


def encode_envelope(env, form="map", extra=None, omit=(), check_size=True):
    """Encodes an envelope dict.

    `form` "array" writes the six fields as an array; `extra` adds keys after the six; `omit` drops
    fields. These exist so tests can send the shapes a lenient reader must still accept or refuse.
    Raises EnvelopeError when the result is over the frame limit and `check_size` is set.
    """
    fields = [f for f in FIELDS if f not in omit]
    values = {f: canonical_value(env[f]) if f == "payload" else env[f] for f in fields}
    if form == "array":
        obj = [values[f] for f in fields]
    elif form == "map":
        obj = dict(values)
        for k, v in (extra or {}).items():
            obj[k] = canonical_value(v)
    else:
        raise EnvelopeError(f"unknown envelope form {form!r}")
    data = msgpack.packb(obj, use_bin_type=True, use_single_float=False)
    if check_size and len(data) > MAX_FRAME_BYTES:
        raise EnvelopeError(
            f"FRAME_TOO_LARGE: control frame {len(data)} bytes exceeds {MAX_FRAME_BYTES} "
            "byte limit")
    return data


class _DuplicateKey(ValueError):
    pass


def _pairs_to_dict(pairs):
    out = {}
    for k, v in pairs:
        if k in out:
            raise _DuplicateKey(f"duplicate field `{k}`")
        out[k] = v
    return out


def _reject_ext(code, data):
    raise EnvelopeError(f"extension value (type {code}) is not allowed")


def _check_json_model(value, depth=0):
    if depth > MAX_DEPTH:
        raise EnvelopeError("nesting deeper than 1024 levels")
    if isinstance(value, (bytes, bytearray)):
        raise EnvelopeError("binary value is not allowed in a payload")
    if isinstance(value, dict):
        for k, v in value.items():
            if not isinstance(k, str):
                raise EnvelopeError(f"map key {k!r} is not a string")
            _check_json_model(v, depth + 1)
    elif isinstance(value, list):
        for v in value:
            _check_json_model(v, depth + 1)


def decode_envelope(data):
    """Decodes one received frame into a dict with the six fields; raises EnvelopeError."""
    if len(data) > MAX_FRAME_BYTES:
        raise EnvelopeError(
            f"FRAME_TOO_LARGE: incoming control frame {len(data)} bytes exceeds "
            f"{MAX_FRAME_BYTES} byte limit")
    try:
        obj = msgpack.unpackb(data, raw=False, strict_map_key=False, use_list=True,
                              object_pairs_hook=_pairs_to_dict, ext_hook=_reject_ext)
    except EnvelopeError:
        raise
    except (ValueError, msgpack.UnpackException, TypeError) as e:
        raise EnvelopeError(f"failed to decode MessagePack envelope: {e}") from e
    if isinstance(obj, list):
        if len(obj) != len(FIELDS):
            raise EnvelopeError(
                f"invalid length {len(obj)}, expected struct MessageEnvelope with 6 elements")
        env = dict(zip(FIELDS, obj))
    elif isinstance(obj, dict):
        env = {}
        for f in FIELDS:
            if f not in obj:
                raise EnvelopeError(f"missing field `{f}`")
            env[f] = obj[f]
    else:
        raise EnvelopeError(f"envelope is a {type(obj).__name__}, not a map or array")
    for f in ("v", "ts"):
        if not isinstance(env[f], int) or isinstance(env[f], bool) or env[f] < 0:
            raise EnvelopeError(f"field `{f}` is not an unsigned integer")
    if env["v"] >= 2**32:
        raise EnvelopeError("field `v` does not fit 32 bits")
    for f in ("id", "from", "type"):
        if not isinstance(env[f], str):
            raise EnvelopeError(f"field `{f}` is not a string")
    _check_json_model(env["payload"])
    if env["v"] != PROTOCOL_VERSION:
        raise EnvelopeError(
            f"UNSUPPORTED_PROTOCOL_VERSION: received v={env['v']}, expected v={PROTOCOL_VERSION}")
    return env


class _Form(Exception):
    pass


class _FormReader:
    """Walks MessagePack bytes and collects departures from the canonical form."""

    def __init__(self, data, limit=20):
        self.data = data
        self.pos = 0
        self.issues = []
        self.limit = limit

    def note(self, path, text):
        if len(self.issues) < self.limit:
            self.issues.append(f"{path or '<root>'}: {text}")

    def take(self, n):
        if self.pos + n > len(self.data):
            raise _Form("truncated data")
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def uint(self, n):
        return int.from_bytes(self.take(n), "big")

    def header(self):
        """Returns (kind, value_or_length, form_size) for the next item and consumes its header."""
        b = self.take(1)[0]
        if b <= 0x7F:
            return "uint", b, 0
        if 0x80 <= b <= 0x8F:
            return "map", b & 0x0F, 0
        if 0x90 <= b <= 0x9F:
            return "array", b & 0x0F, 0
        if 0xA0 <= b <= 0xBF:
            return "str", b & 0x1F, 0
        if b >= 0xE0:
            return "int", b - 0x100, 0
        simple = {0xC0: ("nil", None), 0xC2: ("bool", False), 0xC3: ("bool", True)}
        if b in simple:
            kind, value = simple[b]
            return kind, value, 0
        sized = {0xCC: ("uint", 1), 0xCD: ("uint", 2), 0xCE: ("uint", 4), 0xCF: ("uint", 8),
                 0xD9: ("str", 1), 0xDA: ("str", 2), 0xDB: ("str", 4),
                 0xDC: ("array", 2), 0xDD: ("array", 4), 0xDE: ("map", 2), 0xDF: ("map", 4),
                 0xC4: ("bin", 1), 0xC5: ("bin", 2), 0xC6: ("bin", 4)}
        if b in sized:
            kind, n = sized[b]
            return kind, self.uint(n), n
        if b in (0xD0, 0xD1, 0xD2, 0xD3):
            n = {0xD0: 1, 0xD1: 2, 0xD2: 4, 0xD3: 8}[b]
            return "int", int.from_bytes(self.take(n), "big", signed=True), n
        if b == 0xCA:
            self.take(4)
            return "float32", None, 4
        if b == 0xCB:
            self.take(8)
            return "float64", None, 8
        raise _Form(f"extension or reserved type byte 0x{b:02x}")

    @staticmethod
    def shortest_uint(v):
        return 0 if v <= 0x7F else 1 if v <= 0xFF else 2 if v <= 0xFFFF else 4 if v < 2**32 else 8

    @staticmethod
    def shortest_int(v):
        return (0 if v >= -32 else 1 if v >= -128 else 2 if v >= -32768 else
                4 if v >= -2**31 else 8)

    @staticmethod
    def shortest_len(kind, n):
        if kind == "str":
            return 0 if n < 32 else 1 if n < 256 else 2 if n < 65536 else 4
        return 0 if n < 16 else 2 if n < 65536 else 4

    def value(self, path, depth=0):
        if depth > MAX_DEPTH:
            raise _Form("nesting deeper than 1024 levels")
        kind, v, size = self.header()
        if kind == "uint" and size != self.shortest_uint(v):
            self.note(path, f"unsigned {v} not in its shortest form")
        elif kind == "int":
            if v >= 0:
                self.note(path, f"non-negative {v} written in a signed form")
            elif size != self.shortest_int(v):
                self.note(path, f"negative {v} not in its shortest form")
        elif kind == "float32":
            self.note(path, "float written as 32-bit, not 64-bit")
        elif kind == "bin":
            self.take(v)
            self.note(path, "binary value")
        elif kind == "str":
            if size != self.shortest_len("str", v):
                self.note(path, f"string of {v} bytes not in its shortest form")
            raw = self.take(v)
            try:
                text = raw.decode("utf-8")
            except UnicodeDecodeError:
                self.note(path, "string is not valid UTF-8")
                text = raw.decode("utf-8", "replace")
            return text
        elif kind == "array":
            if size != self.shortest_len("array", v):
                self.note(path, f"array of {v} items not in its shortest form")
            for i in range(v):
                self.value(f"{path}[{i}]", depth + 1)
        elif kind == "map":
            if size != self.shortest_len("map", v):
                self.note(path, f"map of {v} entries not in its shortest form")
            previous = None
            for _ in range(v):
                key_pos = self.pos
                key = self.value(f"{path}.<key>", depth + 1)
                if not isinstance(key, str):
                    self.note(path, f"map key at byte {key_pos} is not a string")
                    self.value(f"{path}.?", depth + 1)
                    continue
                kb = byte_key(key)
                if previous is not None and kb <= previous:
                    self.note(path, f"key {key!r} not in ascending byte order after "
                                    f"{previous.decode('utf-8', 'replace')!r}")
                previous = kb
                self.value(f"{path}.{key}" if path else key, depth + 1)
        return None


def wire_form_issues(data):
    """Lists where an encoded envelope departs from the canonical form (empty when it does not)."""
    r = _FormReader(data)
    try:
        if not data or data[0] != 0x86:
            r.note("", "envelope does not start with a fixmap of six entries (0x86)")
            r.value("")
        else:
            r.pos = 1
            for field in FIELDS:
                key_pos = r.pos
                key = r.value("<key>")
                if key != field:
                    r.note("", f"expected key {field!r} at byte {key_pos}, found {key!r}")
                r.value(field if key == field else str(key))
        if r.pos != len(data):
            r.note("", f"{len(data) - r.pos} trailing bytes after the envelope")
    except _Form as e:
        r.note("", str(e))
    if len(data) > MAX_FRAME_BYTES:
        r.note("", f"frame of {len(data)} bytes exceeds the {MAX_FRAME_BYTES} byte limit")
    return r.issues
