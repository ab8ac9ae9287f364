"""Pickle, copy and deepcopy of every class; continuation of stateful objects; corrupt states."""

import concurrent.futures
import copy
import math
import multiprocessing
import pickle

import pelrin_native as pn
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from leaks import assert_no_growth
from pickle_observe import exercise, fields, observe, unpickle_in_fresh_process
from pickle_samples import (IMMUTABLE, NAN, SAMPLES, SECRET_TEXT, detector_with_history, filter_mid_stream,
                            index_sample, tokenizer_sample)

def test_the_table_has_every_class():
    classes = {name for name in pn.__all__ if isinstance(getattr(pn, name), type)}
    assert {type(make()).__name__ for make in SAMPLES.values()} == classes


def test_no_public_name_is_added():
    assert "_reconstruct" not in pn.__all__
    assert pn._reconstruct.__module__ == "pelrin_native" and pn._reconstruct.__qualname__ == "_reconstruct"
    assert {pn.Role.__module__, pn.BpeTokenizer.__module__} == {"builtins"}


@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
@pytest.mark.parametrize("sample", SAMPLES, ids=str)
def test_round_trip(sample, protocol):
    obj = SAMPLES[sample]()
    again = pickle.loads(pickle.dumps(obj, protocol))
    assert type(again) is type(obj)
    assert observe(again) == observe(obj)
    if type(obj).__name__ in ("Role", "TaskType"):
        assert again is obj


@pytest.mark.parametrize("sample", SAMPLES, ids=str)
def test_copy_and_deepcopy(sample):
    obj = SAMPLES[sample]()
    for made in (copy.copy(obj), copy.deepcopy(obj), copy.deepcopy([obj, obj])[0]):
        assert type(made) is type(obj) and observe(made) == observe(obj)
        assert (made is obj) == (type(obj).__name__ in IMMUTABLE)


def test_a_list_of_records_pickles_compactly():
    matches = pn.scan_secrets(SECRET_TEXT * 200)
    data = pickle.dumps(matches, 5)
    assert [fields(m) for m in pickle.loads(data)] == [fields(m) for m in matches]
    assert data.count(b"_reconstruct") == 1  # the reconstructor and class name are memoised


def test_unpickling_in_fresh_spawned_processes():
    objects = [make() for make in SAMPLES.values()]
    ctx = multiprocessing.get_context("spawn")
    blobs = [pickle.dumps(o) for o in objects]
    # One task per worker process, so each one starts without the module.
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=ctx, max_tasks_per_child=1) as pool:
        halves = list(pool.map(unpickle_in_fresh_process, [blobs[::2], blobs[1::2]]))
    assert all(fresh for fresh, _ in halves), "a worker had imported pelrin_native before unpickling"
    seen = [None] * len(objects)
    seen[::2], seen[1::2] = halves[0][1], halves[1][1]
    for obj, (seen_there, back) in zip(objects, seen):
        assert seen_there == observe(obj) == observe(back)


# ---- continuation: a copy goes on exactly as the original ----


def both(obj):
    return obj, pickle.loads(pickle.dumps(obj))


@pytest.mark.parametrize("suppress", [False, True], ids=["pass", "suppress"])
def test_streaming_filter_continues_mid_stream(suppress):
    f = pn.StreamingFilter(suppress, 3)
    f.process_chunk("Hi <think>abcdef</think> then <think>more <|end_of_th")
    a, b = both(f)
    for chunk in ["inking|> after <", "thi", "nk>x", ""]:
        assert repr(a.process_chunk(chunk)) == repr(b.process_chunk(chunk))
        assert observe(a) == observe(b)
    assert repr(a.flush()) == repr(b.flush())
    a.reset()
    assert observe(a) != observe(b), "the copy shares no state with the original"


def test_thinking_detector_continues_with_history_and_cache():
    a, b = both(detector_with_history())
    blocks = ["Considering the parser design", "Reviewing parser design options", "now then", "first",
              "Considering the parser design", "UNRELATED THOUGHT ABOUT CACHING"]
    for block in blocks:
        assert a.record_thinking(block) == b.record_thinking(block)
        assert a.get_stats() == b.get_stats()
    a.reset()
    b.reset()
    assert [a.record_thinking(x) for x in blocks] == [b.record_thinking(x) for x in blocks]


def test_thinking_detector_cache_order_survives():
    # 100 distinct blocks fill the cache; the oldest is evicted next, on both sides alike.
    d = pn.ThinkingDetector(repetition_threshold=100, window_size=1)
    for i in range(100):
        d.record_thinking(f"block number {i} about topic{i}")
    state = d.__reduce__()[1][2]
    a, b = both(d)
    assert b.__reduce__()[1][2] == state
    for i in [0, 150, 1, 99]:
        assert a.record_thinking(f"block number {i} about topic{i}") == b.record_thinking(
            f"block number {i} about topic{i}")
    assert a.__reduce__() == b.__reduce__()


def test_embedding_index_continues_with_entries():
    a, b = both(index_sample())
    for index in (a, b):
        index.add([[0.5, -1.0, 2.0]], ["added"])
    assert observe(a) == observe(b)
    assert a.query([1.0, 2.0, 3.0], 2, 0.0) == b.query([1.0, 2.0, 3.0], 2, 0.0)


def test_rows_are_kept_bit_for_bit():
    index = pn.EmbeddingIndex([[3.0, 4.0, 1e-3]], ["x"])
    rows = index.__reduce__()[1][2][1]
    assert pickle.loads(pickle.dumps(index)).__reduce__()[1][2][1] == rows


@pytest.mark.parametrize("make", [tokenizer_sample, lambda: pn.PatternMatcher(["ab", "b", "xyz"], True),
                                  lambda: pn.TaskClassifier(-1.0, 0)], ids=["tokenizer", "matcher", "classifier"])
def test_immutable_engines_answer_alike(make):
    a, b = both(make())
    assert observe(a) == observe(b)


# ---- versions and corrupt states ----


@pytest.mark.parametrize(
    "args, message",
    [
        (("Usage", 2, (1, 2, 3)), "unsupported pickled state version 2 of Usage (this build reads version 1)"),
        (("Usage", "1", (1, 2, 3)), "unsupported pickled state version '1' of Usage"),
        (("Usage", 2**80, (1, 2, 3)), "unsupported pickled state version"),
        (("Nope", 1, ()), "pelrin_native has no picklable class 'Nope'"),
        (("echo_message", 1, ()), "pelrin_native has no picklable class 'echo_message'"),
        ((b"Usage", 1, ()), "pelrin_native has no picklable class b'Usage'"),
        (("Usage", 1, (1, 2)), "invalid pickled state of Usage: expected tuple of length 3, but got tuple of length 2"),
        (("Usage", 1, (1, 2, -3)), "invalid pickled state of Usage: "),
        (("Role", 1, 7), "invalid pickled state of Role: no member has the value 7"),
        (("Message", 1, (9, None, None, None)), "invalid pickled state of Message: role 9 is unknown"),
        (("StreamingFilter", 1, (False, 5, "abc", False, 0, False, None)),
         "invalid pickled state of StreamingFilter: the held tail is not the start of a marker"),
        (("StreamingFilter", 1, (False, 5, "</thi", False, 0, False, None)), "the held tail"),
        (("StreamingFilter", 1, (False, 5, "", False, 6, True, "Thinking content exceeded 4 chars")),
         "the abort reason does not match the limit"),
        (("StreamingFilter", 1, (False, 5, "", False, 5, True, "Thinking content exceeded 5 chars")),
         "aborted below the thinking limit"),
        (("EmbeddingIndex", 1, (2, b"\0" * 12, ["a", "b"])), "the rows do not hold dimension x 4 bytes per label"),
        (("EmbeddingIndex", 1, (2**62, b"", ["a"])), "the rows do not hold"),
        (("EmbeddingIndex", 1, (3, b"", [])), "the dimension must be 0 exactly when the index is empty"),
        (("BpeTokenizer", 1, ("t", [(b"a", 1), (b"a", 2)], [])), "a token occurs twice in the ranks"),
        (("BpeTokenizer", 1, ("t", [([97], 1)], [])), "invalid pickled state of BpeTokenizer: 'list' object is not"),
        (("SecretMatch", 1, ("aws_access_key", "x", "critical", 0, 1, 1)), "is not in the catalogue"),
        (("PatternMatch", 1, (0, "abc", 5, 7)), "the span is not as long as the matched text"),
        (("StreamingChunkResult", 1, ("", False, True, False, False)), "state_changed must be"),
        (("ThinkingDetector", 1, (3, 0.5, 2, 2, [[], [], []], [], [], 0, 0, 0, 0, 0, 0)),
         "the history is longer than the window"),
        (("ThinkingDetector", 1, (3, 0.5, 2, 2, [["beta", "alpha"]], [], [], 0, 0, 0, 0, 0, 0)),
         "keyword lists must be sorted and distinct"),
        (("ThinkingDetector", 1, (3, 0.5, 2, 2, [["the"]], [], [], 0, 0, 0, 0, 0, 0)), "'the' is not a keyword"),
        (("ThinkingDetector", 1, (3, 0.5, 2, 2, [], [(5, 0)], [], 0, 0, 0, 0, 0, 0)), "counts must be positive"),
        (("ThinkingDetector", 1, (3, 0.5, 2, 2, [], [], [(1, []), (1, [])], 0, 0, 0, 0, 0, 0)), "holds a hash twice"),
        (("ThinkingDetector", 1, (3, 0.5, 2, 2, [], [], [], 0, 1, 2, 1, 1, 0)), "do not add up"),
        (("ThinkingDetector", 1, (3, 0.5, 2, 2, [], [], [], 0, 5, 3, 2**64 - 1, 2**64 - 1, 5)), "do not add up"),
        (("ClassificationResult", 1, (6, 0.5, 1, 0)), "task type 6 is unknown"),
        (("ToolCall", 1, ("1", "f", "{")), "arguments is not valid JSON"),
        (("PatternMatcher", 1, ("abc", True)), "'str' object cannot be converted to a list"),
    ],
    ids=lambda v: v[0] if isinstance(v, tuple) and isinstance(v[0], str) else None,
)
def test_bad_states_are_refused(args, message):
    with pytest.raises(ValueError) as e:
        pn._reconstruct(*args)
    assert str(e.value).startswith(message) or message in str(e.value)


def test_a_refused_conversion_keeps_its_cause():
    with pytest.raises(ValueError) as e:
        pn._reconstruct("Usage", 1, (1, 2, 2**64))
    assert isinstance(e.value.__cause__, OverflowError)


ATOMS = [None, True, False, 0, 1, -1, 3, 127, 128, 255, 256, 2**32, 2**63, 2**64, -(2**63) - 1, 0.5, -0.0, NAN,
         math.inf, "", "a", "<thi", "</th", "\ud800", "alpha", "Thinking content exceeded 3 chars", b"", b"\x00\x00\x80?",
         [], (), [[]], [("a", 1)], [(b"a", 1)], (1, 2), ["alpha", "beta"]]


def _paths(value, prefix=()):
    yield prefix
    if isinstance(value, (list, tuple)):
        for i, item in enumerate(value):
            yield from _paths(item, prefix + (i,))


def _replace(value, path, make):
    if not path:
        return make(value)
    items = list(value)
    items[path[0]] = _replace(items[path[0]], path[1:], make)
    return type(value)(items)


@st.composite
def mutated(draw, state):
    path = draw(st.sampled_from(list(_paths(state))))
    op = draw(st.sampled_from(["atom", "shift", "drop", "append", "duplicate"]))
    atom = draw(st.sampled_from(ATOMS))
    shift = draw(st.sampled_from([-1, 1, 2**32, -(2**32)]))

    def make(old):
        if op == "shift" and isinstance(old, int) and not isinstance(old, bool):
            return old + shift
        if op in ("drop", "append", "duplicate") and isinstance(old, (list, tuple)):
            items = list(old)
            if op == "drop" and items:
                del items[draw(st.integers(0, len(items) - 1))]
            elif op == "duplicate" and items:
                items.append(items[-1])
            else:
                items.append(atom)
            return type(old)(items)
        return atom

    return _replace(state, path, make)


@pytest.mark.parametrize("sample", SAMPLES, ids=str)
@settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=st.data())
def test_corrupt_states_are_refused_or_sound(sample, data):
    obj = SAMPLES[sample]()
    rebuild, (name, version, state) = obj.__reduce__()
    bad = data.draw(mutated(state))
    try:
        made = rebuild(name, version, bad)
    except ValueError:
        return
    assert type(made) is type(obj)
    exercise(made)


def _refused(args):
    try:
        pn._reconstruct(*args)
    except ValueError:
        return
    raise AssertionError("accepted")


@pytest.mark.parametrize(
    "call",
    [
        lambda: pickle.loads(pickle.dumps(pn.Message(pn.Role.Tool, "x", [pn.ToolCall("1", "f", "[1]")]))),
        lambda: pickle.loads(pickle.dumps(filter_mid_stream())),
        lambda d=detector_with_history(): copy.deepcopy(d),
        lambda: _refused(("Usage", 1, (1, 2, 2**64))),
        lambda: _refused(("StreamingFilter", 1, (False, 5, "abc", False, 0, False, None))),
        lambda: _refused(("Nope", 1, ())),
    ],
    ids=["message", "filter", "detector-copy", "conversion-refused", "invariant-refused", "unknown-class"],
)
def test_no_leaks(call):
    assert_no_growth(call, iterations=3000)
