"""One sample object or more of every class, for the pickling and equality tests."""

import pathlib

import pelrin_native as pn

DATA = pathlib.Path(__file__).resolve().parents[2] / "examples" / "data"
NAN = float("nan")


def tool_call(i):
    return pn.ToolCall(f"c{i}", "read_file", '{"b": [1, 2.5, -0.0, 1e300, "\\u00e9\\t"], "a": {"x": null}}')


def filter_mid_stream():
    f = pn.StreamingFilter(False, 3)
    f.process_chunk("Hi <think>abcdef</think> then <think>more <|end_of_th")
    return f  # in thinking, aborted, holding a partial end marker


def detector_with_history():
    d = pn.ThinkingDetector(3, 0.5, 4, 2)
    for text in ["Considering the parser design", "Let me read the file.", "Reviewing parser design options",
                 "Considering the parser design", "now", "Unrelated thought about caching"]:
        d.record_thinking(text)
    return d


def index_sample():
    return pn.EmbeddingIndex([[1.0, 2.0, 3.0], [0.0, 0.0, 0.0], [NAN, 1.0, -2.0], [1e-30, 3.4e38, -1.0]],
                             ["a", "b", "é", ""])


def tokenizer_sample():
    ranks = [(b"a", 0), (b"b", 1), (b"ab", 2), (b" b", 3), ("é".encode(), 4), (b"\xff", 5)]
    return pn.BpeTokenizer("pickle-test", ranks, [("<|end|>", 100), ("<|x|>", 7)])


def analysis_sample():
    # No module function returns one, so the sample is made from a state.
    return pn._reconstruct("PatternAnalysis", 1, (True, "stalling", 0.5, 2, "guidance", "search"))


SECRET_TEXT = "line\nline\nDB=postgres://admin:s3cr3t@db.example.com:5432/app"

# One table for every class: id -> a function making a sample object.
SAMPLES = {
    "Role": lambda: pn.Role.Assistant,
    "ToolCall": lambda: tool_call(1),
    "ToolCall-nested": lambda: pn.ToolCall("\0", "é", "[" * 127 + "]" * 127),
    "Usage": lambda: pn.Usage(1, 2, 2**64 - 1),
    "Message": lambda: pn.Message(pn.Role.Tool, "hi\0 é", [tool_call(1), tool_call(2)], "c1"),
    "Message-empty-calls": lambda: pn.Message(pn.Role.User, tool_calls=[]),
    "StreamChunk": lambda: pn.StreamChunk("x", [tool_call(3)], True, pn.Usage(1, 2, 3)),
    "StreamChunk-default": lambda: pn.StreamChunk(),
    "EmbeddingIndex": index_sample,
    "EmbeddingIndex-empty": lambda: pn.EmbeddingIndex([], []),
    "StreamingFilter": filter_mid_stream,
    "StreamingChunkResult": lambda: pn.StreamingFilter().process_chunk("a<think>b"),
    "ThinkingDetector": detector_with_history,
    "PatternAnalysis": analysis_sample,
    "TaskClassifier": lambda: pn.TaskClassifier(0.25, 7),
    "ClassificationResult": lambda: pn.classify_task("don't run the tests, just explain the failure"),
    "TaskType": lambda: pn.TaskType.Search,
    "ChunkInfoNative": lambda: pn.ChunkInfoNative("x\U0001f600\u0301y", 1, 2, 3, 4, 5, 6),
    "ChunkInfoNative-chunked": lambda: pn.chunk_with_overlap("a\nb\n" * 40, 30, 5)[1],
    "SecretMatch": lambda: pn.scan_secrets(SECRET_TEXT)[0],
    "PatternMatcher": lambda: pn.PatternMatcher(["foo", "Bar", "", "é"], False),
    "PatternMatch": lambda: pn.PatternMatcher(["foo"]).find_all("ñ FOO")[0],
    "QuantizedEmbedding": lambda: pn.QuantizedEmbedding([1, -128, 127, 0], 0.5, -3),
    "QuantizedEmbedding-made": lambda: pn.quantize_embedding([0.1, -2.5, NAN, 3.0]),
    "BpeTokenizer": tokenizer_sample,
    "MessageSlot": lambda: pn.MessageSlot(3, 10, 255, "system", 0.1),
    "FitResult": lambda: pn.fit_context([pn.MessageSlot(i, 10 * i, i, "user", i / 4) for i in range(4)], 35,
                                        "priority", True),
    "SessionStats": lambda: pn.scan_usage_file(str(DATA / "json_trace_usage.jsonl"))[0],
}
IMMUTABLE = {name for name in pn.__all__ if isinstance(getattr(pn, name), type)} - {
    "StreamingFilter", "ThinkingDetector", "EmbeddingIndex"}
