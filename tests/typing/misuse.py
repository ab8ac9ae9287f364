"""Deliberate misuse: both type checkers must flag exactly the lines marked "# E:".

Never run: every marked line fails at run time too.
"""

import pathlib

import pelrin_native as pn

pn.count_tokens_fast(b"bytes, not str")  # E: bytes where str is expected
pn.top_k_similar([1.0], [[1.0]], limit=3)  # E: wrong keyword
pn.fit_context([], 100, strategy="newest")  # E: a strategy outside the Literal
pn.chunk_by_chars("text", chunk_size="64")  # E: str where int is expected
pn.scan_usage_file(pathlib.Path("usage.jsonl"))  # E: a Path where str is expected
pn.cosine_similarity("0.5", [1.0])  # E: str is not a vector of numbers
pn.Message("user")  # E: a role must be a Role member
pn.MessageSlot(0, 10, 1, "user")  # E: a missing required argument
result = pn.classify_task("fix it")
result.confidence = 1.0  # E: writing a read-only property
pn.ToolCall("c1", "read").name = "write"  # E: writing a read-only property
n_matches: str = pn.count_pattern_matches("a", ["a"])  # E: int result used as str
found: str = pn.extract_file_path("see a.py")  # E: str | None used as str
pn.Role.User = pn.Role.Tool  # E: enum members are final
upper = pn.validate_tool_name("x")[1].upper()  # E: the reason may be None
write = pn.extract_tool_call("save to a.py", "write_file")
if write is not None:
    command = write["args"]["command"]  # E: a write call's args have no command


class Custom(pn.TaskClassifier):  # E: the classes are final
    pass


pn.is_stdlib_module("os").lower()  # E: bool has no lower()
same = pn.get_json_type("1") == 1  # E: comparing a Literal str result with an int
