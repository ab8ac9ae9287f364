"""Tool-call signatures: canonical argument text, hashing, batches, similarity."""

import math
from collections import OrderedDict

import pytest
from hypothesis import given, settings, strategies as st

import pelrin_native as pn
from leaks import assert_no_growth

xxhash = pytest.importorskip("xxhash")


def sig_of(text):
    """The signature of a signature text: low 64 bits of XXH3-128, 16 hex digits."""
    return format(xxhash.xxh3_128_intdigest(text.encode()) & (2**64 - 1), "016x")


def reference_text(args):
    """A plain writer of the canonical text for str, int, bool, float and None values."""

    def value(v):
        if isinstance(v, str):
            return '"' + v.replace('"', '\\"') + '"'
        if v is None:
            return "null"
        if isinstance(v, int) and -(2**63) <= v < 2**63:
            return str(int(v))
        v = float(v)
        if math.isnan(v):
            return "NaN"
        if math.isinf(v):
            return "inf" if v > 0 else "-inf"
        return "%.6f" % v  # correctly rounded, ties to even on the binary value

    pairs = sorted(args.items(), key=lambda kv: kv[0].encode())
    return ",".join(f"{k}={value(v)}" for k, v in pairs)


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Floaty:
    def __float__(self):
        return 2.25


class FloatSub(float):
    def __float__(self):
        return 9.0


class IntSub(int):
    def __index__(self):
        return 5


class BrokenNumber:
    """__index__ and __float__ both fail: written by repr()."""

    def __index__(self):
        raise ValueError("no index")

    def __float__(self):
        raise ArithmeticError("no float")

    def __repr__(self):
        return "<broken>"


class IndexOverFloat:
    """An __index__ that fails falls through to __float__."""

    def __index__(self):
        raise TypeError("no")

    def __float__(self):
        return 0.5


# (id, arguments, canonical argument text)
CANONICAL = [
    ("example", {"path": "a.txt", "limit": 10}, 'limit=10,path="a.txt"'),
    ("empty", {}, ""),
    ("quote-escaped", {"q": 'say "hi"'}, 'q="say \\"hi\\""'),
    ("backslash-kept", {"p": "a\\b\\"}, 'p="a\\b\\"'),
    ("key-raw", {'k="=,': 1}, 'k="=,=1'),
    ("str-vs-int", {"a": "1", "b": 1}, 'a="1",b=1'),
    ("bools-as-ints", {"t": True, "f": False}, "f=0,t=1"),
    ("float-six-digits", {"x": 1.0, "y": 0.1234567, "z": 0.1}, "x=1.000000,y=0.123457,z=0.100000"),
    ("float-ties-to-even", {"a": 2**-7, "b": 3 * 2**-7}, "a=0.007812,b=0.023438"),
    ("float-specials", {"n": math.nan, "p": math.inf, "m": -math.inf, "z": -0.0},
     "m=-inf,n=NaN,p=inf,z=-0.000000"),
    ("float-exact-large", {"x": 1e22}, "x=10000000000000000000000.000000"),
    ("float-max", {"x": -1.7976931348623157e308}, "x=" + "%.6f" % -1.7976931348623157e308),
    ("none", {"x": None}, "x=null"),
    ("int64-bounds", {"a": 2**63 - 1, "b": -(2**63)}, f"a={2**63 - 1},b={-(2**63)}"),
    ("int-beyond-int64-as-float", {"x": 2**63}, "x=9223372036854775808.000000"),
    ("int-below-int64-as-float", {"x": -(2**63) - 1}, "x=-9223372036854775808.000000"),
    ("subclasses-read-directly", {"f": FloatSub(1.5), "i": IntSub(3)}, "f=1.500000,i=3"),
    ("int-beyond-float-as-repr", {"x": 10**400}, "x=1" + "0" * 400),
    ("index-object", {"x": Index(7)}, "x=7"),
    ("float-object", {"x": Floaty()}, "x=2.250000"),
    ("failed-index-then-float", {"x": IndexOverFloat()}, "x=0.500000"),
    ("failed-numbers-then-repr", {"x": BrokenNumber()}, "x=<broken>"),
    ("nested-by-repr", {"d": {"b": 2, "a": 1}, "l": [1, "x"], "t": (None,)},
     "d={'b': 2, 'a': 1},l=[1, 'x'],t=(None,)"),
    ("lone-surrogate-by-repr", {"s": "\ud800"}, "s='\\ud800'"),
    ("key-byte-order", {"ab": 1, "a": 2, "a_b": 3, "B": 4, "é": 5, "z": 6},
     "B=4,a=2,a_b=3,ab=1,z=6,é=5"),
    ("astral-after-bmp", {"\U00010000": 1, "\uffff": 2}, "\uffff=2,\U00010000=1"),
]


@pytest.mark.parametrize("args, text", [c[1:] for c in CANONICAL], ids=[c[0] for c in CANONICAL])
def test_canonical_text(args, text):
    assert pn.compute_signature("tool", args) == sig_of("tool:" + text)


def test_signature_shape_and_insertion_order():
    a = pn.compute_signature("read_file", {"path": "a.txt", "limit": 10})
    b = pn.compute_signature("read_file", {"limit": 10, "path": "a.txt"})
    assert a == b == "37aeec20a0e158e5"
    assert len(a) == 16 and a == a.lower()
    assert pn.compute_signature("t", {}) == sig_of("t:")
    # Nested containers keep their own order, so these differ.
    assert pn.compute_signature("t", {"d": {"a": 1, "b": 2}}) != pn.compute_signature("t", {"d": {"b": 2, "a": 1}})
    # Values that agree to six decimals give one signature.
    assert pn.compute_signature("t", {"x": 0.1234567}) == pn.compute_signature("t", {"x": 0.1234571})
    assert pn.compute_signature("t", {"x": 1}) != pn.compute_signature("t", {"x": 1.0})


def test_dict_subclasses_are_accepted():
    class D(dict):
        pass

    expected = pn.compute_signature("t", {"a": 1, "b": "x"})
    assert pn.compute_signature("t", D(b="x", a=1)) == expected
    assert pn.compute_signature("t", OrderedDict(a=1, b="x")) == expected


values = st.one_of(
    st.text(max_size=8),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.booleans(),
    st.floats(allow_nan=True, allow_infinity=True),
    st.none(),
)


@settings(max_examples=200, deadline=None)
@given(st.dictionaries(st.text(max_size=6), values, max_size=8), st.text(max_size=10), st.randoms())
def test_matches_reference_in_any_order(args, tool, rnd):
    expected = sig_of(tool + ":" + reference_text(args))
    items = list(args.items())
    rnd.shuffle(items)
    assert pn.compute_signature(tool, dict(items)) == expected
    assert pn.compute_batch_signatures([(tool, args), (tool, dict(items))]) == [expected, expected]


def test_keys_with_equal_text_do_not_depend_on_insertion_order():
    # A str subclass hashing by identity lets one dict hold two "a" keys.
    class Key(str):
        __hash__ = object.__hash__

        def __eq__(self, other):
            return self is other

    k1, k2 = Key("a"), Key("a")
    expected = sig_of('t:a="x",a=1,b=1')
    assert pn.compute_signature("t", {k1: 1, k2: "x", "b": 1}) == expected
    assert pn.compute_signature("t", {"b": 1, k2: "x", k1: 1}) == expected


def test_value_writing_does_not_trust_the_dict():
    # A repr that empties the dict being read: the entries read at the start
    # are written, and nothing is freed under the reader.
    args = {}

    class Clearing:
        def __repr__(self):
            args.clear()
            return "C"

    args.update(a=Clearing(), b="x" * 50)
    assert pn.compute_signature("t", args) == sig_of('t:a=C,b="' + "x" * 50 + '"')


class ReprFails:
    def __repr__(self):
        raise RuntimeError("repr failed")


class Interrupting:
    def __float__(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ({1: "x"}, TypeError, "'int' object is not an instance of 'str'"),
        ({"a": 1, None: 2}, TypeError, "'None' is not an instance of 'str'"),
        ({"\udc80": 1}, UnicodeEncodeError, "surrogates not allowed"),
    ],
    ids=["int-key", "none-key", "surrogate-key"],
)
def test_bad_keys(args, exc, message):
    with pytest.raises(exc, match=message) as info:
        pn.compute_signature("t", args)
    assert "while processing 'arguments'" in getattr(info.value, "__notes__", [])
    with pytest.raises(exc, match=message) as info:
        pn.compute_batch_signatures([("t", {}), ("t", args)])
    assert "while processing 'tool_calls'" in getattr(info.value, "__notes__", [])


def test_failing_repr_and_interrupts_propagate_unchanged():
    for call in (lambda a: pn.compute_signature("t", a), lambda a: pn.compute_batch_signatures([("t", a)])):
        with pytest.raises(RuntimeError, match="repr failed") as info:
            call({"x": ReprFails()})
        assert not getattr(info.value, "__notes__", None)
        with pytest.raises(KeyboardInterrupt):
            call({"x": Interrupting()})


@pytest.mark.parametrize(
    "tool_calls, exc, message",
    [
        ("ab", TypeError, "str"),
        ({("t", ())}, TypeError, "'set' object is not an instance of 'Sequence'"),
        ([["t", {}]], TypeError, "'list' object is not an instance of 'tuple'"),
        ([("t", {}, 1)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ([("t",)], ValueError, "expected tuple of length 2, but got tuple of length 1"),
        ([(1, {})], TypeError, "'int' object is not an instance of 'str'"),
        ([("t", [("a", 1)])], TypeError, "'list' object is not an instance of 'dict'"),
    ],
    ids=["str", "set", "list-element", "triple", "single", "int-name", "list-arguments"],
)
def test_batch_conversion_errors(tool_calls, exc, message):
    with pytest.raises(exc, match=message) as info:
        pn.compute_batch_signatures(tool_calls)
    assert "while processing 'tool_calls'" in info.value.__notes__


def test_batch_converts_every_element_before_writing_any():
    calls = []

    class Recording:
        def __repr__(self):
            calls.append(1)
            return "R"

    with pytest.raises(TypeError, match="'list' object is not an instance of 'tuple'"):
        pn.compute_batch_signatures([("t", {"a": Recording(), 1: 2}), ["t", {}]])
    assert calls == []


KEY_SETS = [
    ("few", ["path", "offset", "limit", "encoding", "follow", "ratio"]),
    ("shared-prefixes", ["argument_a", "argument_b", "argument", "argumen", "\u00e9t\u00e9", "z"]),
    ("eight", [f"k{i}" for i in range(8)]),
    ("nine", [f"k{i}" for i in range(9)]),
]


@pytest.mark.parametrize("keys", [k for _, k in KEY_SETS], ids=[n for n, _ in KEY_SETS])
def test_batch_of_alike_calls_matches_reference(keys):
    # Calls built from the same key objects, in the same order and rotated
    # (more rotations than a batch keeps orders for), interleaved with other
    # keys and with a dict that is not plain.
    calls = []
    for i in range(80):
        r = (i // 4) % 6
        rotated = keys[r:] + keys[:r] if i % 4 == 3 else keys
        args = {k: (i * 7 + j) % 5 if j % 2 else f"v{i}" for j, k in enumerate(rotated)}
        calls.append(("t", args))
        if i % 10 == 9:
            calls.append(("t", {"other": 1.5, keys[0]: None}))
            calls.append(("t", {keys[0]: [i]}))
    expected = [sig_of(tool + ":" + reference_text(args)) if all(
        not isinstance(v, list) for v in args.values()) else pn.compute_signature(tool, args)
        for tool, args in calls]
    assert pn.compute_batch_signatures(calls) == expected


def test_batch_equals_single_calls():
    calls = [("a", {"x": 1}), ("b", {}), ("a", {"x": 1}), ("c", {"y": [1, 2], "z": None})]
    expected = [pn.compute_signature(name, args) for name, args in calls]
    assert pn.compute_batch_signatures(calls) == expected
    assert pn.compute_batch_signatures(tuple(calls)) == expected
    assert expected[0] == expected[2] and len(set(expected)) == 3
    assert pn.compute_batch_signatures([]) == []


def test_compute_signature_argument_errors():
    with pytest.raises(TypeError, match="'list' object is not an instance of 'dict'") as info:
        pn.compute_signature("t", [("a", 1)])
    assert "while processing 'arguments'" in info.value.__notes__
    with pytest.raises(TypeError, match="'None' is not an instance of 'str'") as info:
        pn.compute_signature(None, {})
    assert "while processing 'tool_name'" in info.value.__notes__


BASE = "0123456789abcdef"


@pytest.mark.parametrize(
    "a, b, expected",
    [
        (BASE, BASE, 1.0),
        ("", "", 1.0),
        (BASE, "ffff" + BASE[4:], 0.75),
        (BASE, BASE[::-1], 0.0),
        (BASE, BASE[:-1], 0.0),
        ("é", "ab", 0.0),  # same byte length, one character against two
        ("éa", "éb", 1 / 3),  # counted per character, divided by bytes
        ("xé", "xab", 1 / 3),  # the walk stops at the shorter character list
    ],
    ids=["equal", "empty", "four-differ", "reversed", "lengths-differ", "multibyte", "per-char", "walk-stops"],
)
def test_signature_similarity(a, b, expected):
    assert pn.signature_similarity(a, b) == expected
    assert pn.signature_similarity(b, a) == expected


def test_signature_similarity_refuses_non_str():
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'") as info:
        pn.signature_similarity("a", 1)
    assert "while processing 'sig2'" in info.value.__notes__


def test_no_leaks():
    args = {"a": 1, "b": "x", "c": [1, 2], "d": 2.5, "e": None, "f": Index(3), "g": 10**30}

    def call():
        pn.compute_signature("t", args)
        pn.compute_batch_signatures([("t", args), ("u", {})])
        for bad in ({1: 2}, {"x": ReprFails()}):
            try:
                pn.compute_signature("t", bad)
            except (TypeError, RuntimeError):
                pass

    assert_no_growth(call, iterations=3_000)
