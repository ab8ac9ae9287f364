"""Immutable records compare and hash by value, as frozen dataclasses do; stateful objects by identity."""

import pickle

import pelrin_native as pn
import pytest
from leaks import assert_no_growth
from pickle_samples import SAMPLES

RECORDS = {"StreamingChunkResult", "PatternAnalysis", "ClassificationResult", "ChunkInfoNative", "SecretMatch",
           "PatternMatch", "MessageSlot", "FitResult", "SessionStats"}
ENUMS = {"Role", "TaskType"}
BY_CLASS = {}
for _id, _make in SAMPLES.items():
    BY_CLASS.setdefault(type(_make()).__name__, []).append(_id)
RECORD_SAMPLES = [i for c in sorted(RECORDS) for i in BY_CLASS[c]]
IDENTITY_SAMPLES = [i for c in sorted(set(BY_CLASS) - RECORDS - ENUMS) for i in BY_CLASS[c]]


def raw_fields(obj):
    return tuple(getattr(obj, name) for name, d in vars(type(obj)).items() if type(d).__name__ == "getset_descriptor")


def hash_or_error(value):
    try:
        return hash(value)
    except TypeError as e:
        return type(e)


@pytest.mark.parametrize("sample", RECORD_SAMPLES, ids=str)
def test_equal_fields_compare_equal(sample):
    a, b = SAMPLES[sample](), SAMPLES[sample]()
    assert a is not b
    assert a == b and not (a != b)
    assert a == pickle.loads(pickle.dumps(a))
    assert hash_or_error(a) == hash_or_error(b) == hash_or_error(raw_fields(a))
    assert a != "x" and not (a == None)  # noqa: E711 (the comparison itself is under test)
    assert a.__eq__(object()) is NotImplemented
    with pytest.raises(TypeError):
        a < b  # noqa: B015


@pytest.mark.parametrize("sample", IDENTITY_SAMPLES, ids=str)
def test_stateful_objects_keep_identity(sample):
    a, b = SAMPLES[sample](), SAMPLES[sample]()
    assert a == a and a != b and hash(a) != hash(b)


DIFFERENT = [
    ("MessageSlot", lambda: pn.MessageSlot(3, 10, 255, "system", 0.1), lambda: pn.MessageSlot(3, 10, 255, "system", 0.2)),
    ("MessageSlot-role", lambda: pn.MessageSlot(0, 0, 0, "user", 0.0), lambda: pn.MessageSlot(0, 0, 0, "User", 0.0)),
    ("ChunkInfoNative", lambda: pn.ChunkInfoNative("a", 1, 1, 0, 1, 0, 0),
     lambda: pn.ChunkInfoNative("a", 1, 1, 0, 1, 0, 1)),
    ("SecretMatch-line", lambda: pn.scan_secrets("DB=postgres://a:b@h/d")[0],
     lambda: pn.scan_secrets("\nDB=postgres://a:b@h/d")[0]),
    ("PatternMatch-case", lambda: pn.PatternMatcher(["foo"]).find_all("FOO")[0],
     lambda: pn.PatternMatcher(["foo"]).find_all("foo")[0]),
    ("ClassificationResult", lambda: pn.classify_task("fix it"), lambda: pn.classify_task("run it")),
    ("StreamingChunkResult", lambda: pn.StreamingFilter().process_chunk("a"),
     lambda: pn.StreamingFilter().process_chunk("<think>a")),
]


@pytest.mark.parametrize("make_a, make_b", [d[1:] for d in DIFFERENT], ids=[d[0] for d in DIFFERENT])
def test_one_different_field_makes_records_unequal(make_a, make_b):
    a, b = make_a(), make_b()
    assert a != b and not (a == b)


@pytest.mark.parametrize(
    "record, hashable",
    [
        (lambda: pn.MessageSlot(1, 2, 3, "user", 0.5), True),
        (lambda: pn.ChunkInfoNative("x", 1, 1, 0, 1, 0, 0), True),
        (lambda: pn.scan_secrets("DB=postgres://a:b@h/d")[0], True),
        (lambda: pn.classify_task("fix"), False),  # its TaskType field has no hash
        (lambda: pn.fit_context([pn.MessageSlot(0, 1, 0, "user", 0.0)], 5, "fifo", True), False),  # a list field
    ],
    ids=["slot", "chunk", "secret", "task-type-field", "list-field"],
)
def test_hashable_when_every_field_is(record, hashable):
    a = record()
    if hashable:
        assert hash(a) == hash(record()) and {a, record()} == {a}
    else:
        with pytest.raises(TypeError, match="unhashable type"):
            hash(a)


def test_a_record_with_a_nan_field_equals_itself_only():
    a = pn.MessageSlot(0, 0, 0, "user", float("nan"))
    assert a == a and a != pn.MessageSlot(0, 0, 0, "user", float("nan"))


def test_no_leaks():
    x, y = pn.scan_secrets("DB=postgres://a:b@h/d")[0], pn.scan_secrets("DB=postgres://a:b@h/d")[0]
    m = pn.Message(pn.Role.User, "x")
    assert_no_growth(lambda: (x == y, hash(x), m == pn.Message(pn.Role.User, "x"), _unhashable(m)), iterations=3000)


def _unhashable(m):
    try:
        hash(m)
    except TypeError:
        return
