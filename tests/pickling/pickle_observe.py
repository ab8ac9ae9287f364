"""What an object of the module shows, as plain values, and a workout of its methods.

Kept free of a top-level import of pelrin_native, so that a spawned worker can
check that unpickling alone imports the module.
"""

import math
import pickle
import sys
import types


def _plain(value):
    if isinstance(value, list):
        return [_plain(v) for v in value]
    if isinstance(value, tuple):
        return tuple(_plain(v) for v in value)
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    if isinstance(value, float) and math.isnan(value):
        return "nan"
    if _is_ours(type(value)):
        return (type(value).__name__, fields(value))
    return value


def _is_ours(cls):
    pn = sys.modules.get("pelrin_native")
    return pn is not None and getattr(pn, cls.__name__, None) is cls


def _properties(cls):
    return [name for name, d in vars(cls).items() if isinstance(d, types.GetSetDescriptorType)]


def fields(obj):
    """The record's properties in declaration order, as plain values."""
    return tuple((name, _plain(getattr(obj, name))) for name in _properties(type(obj)))


PROBE_TEXTS = ["fix the bug", "don't run the tests", "ab<|end|>a b  ba", "Let me read FOO bar", "é<think>x"]


def observe(obj):
    """Everything the object shows: properties, repr, and the answers of its read-only methods."""
    name = type(obj).__name__
    if name in ("Role", "TaskType"):
        return (name, int(obj), str(obj))
    seen = [name, fields(obj)]
    if name in ("ToolCall", "Message", "StreamingChunkResult", "SecretMatch", "PatternMatch",
                "ClassificationResult"):
        seen.append(repr(obj))
    if name == "StreamingFilter":
        seen += [obj.get_state(), obj.get_thinking_length(), obj.should_abort(), obj.get_abort_reason()]
    elif name == "ThinkingDetector":
        seen.append(_plain(obj.get_stats()))
    elif name == "EmbeddingIndex":
        seen += [obj.dim(), obj.len()]
        if obj.dim():
            probe = [float(i % 3) - 0.5 for i in range(obj.dim())]
            seen += [_plain(obj.similarities(probe)), _plain(obj.query(probe, 10, -2.0))]
    elif name == "PatternMatcher":
        seen += [obj.pattern_count(), [obj.get_pattern(i) for i in range(obj.pattern_count())]]
        seen += [_plain(obj.find_all(t)) for t in PROBE_TEXTS]
    elif name == "TaskClassifier":
        seen += [repr(obj.classify(t)) for t in PROBE_TEXTS]
    elif name == "BpeTokenizer":
        seen += [obj.encode(t) for t in PROBE_TEXTS]
    elif name == "QuantizedEmbedding":
        seen += [_plain(obj.dequantize()), obj.dim()]
    elif name == "ChunkInfoNative":
        seen.append(ascii(obj.text))
    return seen


def exercise(obj):
    """Uses every method the way a caller would; a sound object raises nothing here."""
    name = type(obj).__name__
    observe(obj)
    repr(obj)
    if name == "StreamingFilter":
        for chunk in ["a <th", "ink>xy", "z</thi", "nk> done <", ""]:
            obj.process_chunk(chunk)
        obj.flush()
        obj.reset()
        obj.process_chunk("<think>q</think>")
    elif name == "ThinkingDetector":
        for text in ["Let me read the file.", "Let me read the file.", "Considering options", "Now I will",
                     "Considering options", "Considering options"]:
            obj.record_thinking(text)
        obj.get_stats()
        obj.clear_stats()
        obj.reset()
        obj.record_thinking("again")
    elif name == "EmbeddingIndex":
        dim = obj.dim()
        obj.query([1.0] * max(dim, 1), 3, -1.0)
        if dim:
            obj.similarities([1.0] * dim)
            obj.add([[0.25] * dim], ["new"])
            obj.query([1.0] * dim, 100, float("nan"))
    elif name == "PatternMatcher":
        for t in PROBE_TEXTS:
            obj.replace_all(t, "-")
            obj.count_by_pattern(t)
            obj.matched_pattern_strings(t)
            obj.replace_all_with(t, ["+"] * obj.pattern_count())
    elif name == "BpeTokenizer":
        obj.count_tokens_batch(PROBE_TEXTS * 4)
    elif name == "QuantizedEmbedding":
        obj.dot(obj)
    elif name == "ClassificationResult":
        obj.to_legacy_dict()
    elif name == "Role":
        obj.as_str()
    pickle.loads(pickle.dumps(obj))


def unpickle_in_fresh_process(blobs):
    """Runs in a spawned worker: unpickles each object, and reports what it sees there."""
    fresh = "pelrin_native" not in sys.modules
    objects = [pickle.loads(b) for b in blobs]
    return fresh, [(observe(o), o) for o in objects]
