"""ToolCall: its own call entry against the generic one, where its arguments
text is kept, and the float text of arguments whether the digits are reused
as written or converted."""

import copy
import json
import math
import pickle

import pytest
from hypothesis import given, settings, strategies as st

from pelrin_native import Message, Role, ToolCall, echo_message


def tc(arguments):
    return ToolCall("1", "f", arguments)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        (("1",), {}),
        (("1", "f", "{}", "x"), {}),
        (("1",), {"id": "2", "name": "f"}),
        (("1", "f"), {"argument": "{}"}),
        ((), {"name": "f", "arguments": "[1]"}),
        ((b"1", "f"), {}),
        (("1", "f"), {"arguments": "[1,]"}),
        (("1", "f", "[1,]"), {}),
        (("\ud800", "f"), {}),
        (("1", "\ud800"), {}),
        (("1", "f", '"\ud800"'), {}),
        (("1", "f", b"{}"), {}),
    ],
    ids=["none", "missing-name", "too-many", "twice", "unknown-keyword", "missing-id", "bytes-id", "bad-json",
         "bad-json-positional", "surrogate-id", "surrogate-name", "surrogate-arguments", "bytes-arguments"],
)
def test_call_and_new_refuse_alike(args, kwargs):
    # ToolCall(...) has its own fast entry; ToolCall.__new__ takes the
    # generic one. Both must refuse with the same error and notes.
    errors = []
    for make in (lambda: ToolCall(*args, **kwargs), lambda: ToolCall.__new__(ToolCall, *args, **kwargs)):
        with pytest.raises((TypeError, ValueError, UnicodeError)) as e:
            make()
        errors.append((type(e.value), str(e.value), getattr(e.value, "__notes__", None)))
    assert errors[0] == errors[1]


def test_call_and_new_build_alike():
    for args, kwargs in [(("1", "f"), {}), (("1",), {"name": "f", "arguments": '{"b":1,"a":2}'})]:
        a, b = ToolCall(*args, **kwargs), ToolCall.__new__(ToolCall, *args, **kwargs)
        assert (a.id, a.name, a.arguments) == (b.id, b.name, b.arguments)
        assert type(a) is type(b) is ToolCall



@pytest.mark.parametrize(
    "arguments",
    ['{"b": [1, 2.50], "a": "x"}', '["\\u00e9", "\\u0041"]', '{"\\u4e2d": 1}', '{"é中😀": "ÿ\\n"}',
     '"\\ud83d\\ude00"', '"\\u0000"', '{"k": "é中😀", "k": "x", "j": "\\u00e9"}', "{}",
     json.dumps({"b": "é" * 9, "a": ["x" * 70_000]}, indent=1)],
    ids=["ascii", "escaped-latin1", "escaped-key", "raw-wide", "escaped-astral", "escaped-control", "repeated-key",
         "empty", "large"],
)
def test_arguments_read_alike_wherever_kept(arguments):
    # ToolCall(...) keeps a small text beside the record, with its length
    # and width as the reader counted them (unless a repeated key dropped
    # some characters); a large one, and every other way of making one,
    # keeps it in the record. A str of the wrong width or length would
    # differ in length or hash.
    expected = json.dumps(json.loads(arguments), ensure_ascii=False, separators=(",", ":"), sort_keys=True)
    call = tc(arguments)
    made = [call, ToolCall.__new__(ToolCall, "1", "f", arguments), pickle.loads(pickle.dumps(call)),
            copy.deepcopy(call), Message(Role.Assistant, None, [call]).tool_calls[0],
            echo_message(Message(Role.Tool, None, [call, call])).tool_calls[1]]
    for t in made:
        text = t.arguments
        assert type(text) is str and text == expected
        assert (len(text), hash(text)) == (len(expected), hash(expected))
        assert t.arguments is not text
        assert t.__reduce__() == made[1].__reduce__()


def _writer_layout(x):
    """The writer's float text, from Python's shortest repr of x."""
    if x == 0:
        return "-0.0" if math.copysign(1, x) < 0 else "0.0"
    mantissa, _, power = repr(abs(x)).partition("e")
    whole, _, fraction = mantissa.partition(".")
    if whole != "0":
        e = len(whole) - 1
    else:
        e = -(len(fraction) - len(fraction.lstrip("0")) + 1)
    e += int(power or 0)
    digits = (whole + fraction).strip("0")
    sign = "-" if x < 0 else ""
    if -5 <= e <= 15:
        if e < 0:
            return sign + "0." + "0" * (-e - 1) + digits
        if e + 1 >= len(digits):
            return sign + digits + "0" * (e + 1 - len(digits)) + ".0"
        return sign + digits[: e + 1] + "." + digits[e + 1 :]
    rest = "." + digits[1:] if len(digits) > 1 else ""
    return f"{sign}{digits[0]}{rest}e{'-' if e < 0 else '+'}{abs(e)}"


@settings(max_examples=500, deadline=None)
@given(
    st.booleans(),
    st.integers(min_value=0, max_value=10**17),
    st.integers(min_value=0, max_value=17),
    st.integers(min_value=-340, max_value=320),
    st.sampled_from(["e", "E", "e+", ""]),
)
def test_float_text_from_written_digits(negative, mantissa, point, exponent, marker):
    # Short mantissas reuse the digits as written, long ones are converted:
    # both must give the shortest round-trip form of the value.
    digits = str(mantissa)
    point = min(point, len(digits))
    text = ("-" if negative else "") + digits[: len(digits) - point] + "." + digits[len(digits) - point :]
    if text.endswith(".") or text.lstrip("-").startswith("."):
        text = text.replace(".", "") + ".0"
    if text.lstrip("-").startswith("0") and len(text.lstrip("-").split(".")[0]) > 1:
        return  # a leading zero is not JSON
    if marker:
        text += marker + str(exponent) if exponent >= 0 or marker != "e+" else "e" + str(exponent)
    value = float(text)
    if math.isinf(value):
        with pytest.raises(ValueError, match="number out of range"):
            tc(text)
        return
    assert tc(f"[{text}]").arguments == f"[{_writer_layout(value)}]", text


@pytest.mark.parametrize(
    "wide",
    ["", "\x7f", "\x80", "é", "ÿ", "Ā", "中", "\uffff", "😀", "é中😀"],
    ids=["ascii", "del", "latin1-low", "latin1", "latin1-top", "bmp-low", "bmp", "bmp-top", "astral", "mixed"],
)
def test_arguments_text_at_its_width(wide):
    # The str is made at the width of its widest character, wherever that
    # character stands relative to the 16-byte blocks of the scan; a str of
    # the wrong width would compare unequal to the same characters.
    for at in range(0, 40):
        text = "a" * at + wide + "b" * (40 - at)
        expected = json.dumps([text, {"k": text}], ensure_ascii=False, separators=(",", ":"))
        written = tc(json.dumps([text, {"k": text}])).arguments
        assert written == expected and hash(written) == hash(expected), (wide, at)
        assert len(written) == len(expected)
