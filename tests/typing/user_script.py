"""A typical user of every area; must pass mypy --strict and strict pyright, and run."""

import numpy as np

import pelrin_native as pn

reply = "<think>plan</think>I'll write it to `src/app.py`:\n```python\ndef main(): pass\n```"
flt = pn.StreamingFilter(suppress_thinking=True)
shown: str = flt.process_chunk(reply).content + flt.flush().content
msg = pn.Message(pn.Role.Assistant, content=shown, tool_calls=[pn.ToolCall("c1", "write_file", '{"a": 1}')])
call = pn.extract_tool_call(shown, "write_file", current_file=None)
path: str = call["args"]["path"] if call is not None else "none"
ok, reason = pn.validate_tool_name("write_file")
kind: pn.TaskType = pn.classify_task("fix the failing test").task_type
fit = pn.fit_context([pn.MessageSlot(0, 120, 255, "system", 0.0)], budget=100, strategy="fifo")
tokens = pn.count_tokens_fast_batch([shown, pn.sanitize_response(reply)])
hits = [m.matched_text for m in pn.PatternMatcher(["TODO", "FIXME"]).find_all("todo: x")]
secrets = {s.secret_type: s.line_number for s in pn.scan_secrets("password = 'hunter22hunter'")}
loop, guidance = pn.ThinkingDetector(window_size=5).record_thinking("let me read the file")
corpus = np.asarray([[1.0, 0.0], [0.6, 0.8]], dtype=np.float32)
best: list[tuple[int, float]] = pn.top_k_similar([1.0, 0.1], corpus, k=1)
index = pn.EmbeddingIndex(corpus, ["a", "b"])
labels = [label for label, _ in index.query(corpus[1], k=2, threshold=0.5)]
codes: list[int] = pn.quantize_embedding(corpus[0]).data
chunks = [c.start_line for c in pn.chunk_with_overlap("one\ntwo\nthree\n" * 50, 64, 8)]
repaired, fixed = pn.normalize_json_string(pn.repair_json("{'a': True,}"))
sig = pn.compute_signature("read_file", {"path": "a.txt", "limit": 10})
dupes = pn.find_duplicate_blocks("x" * 60 + "\n\n" + "x" * 60)
ranks = pn.pagerank({"a": ["b"], "b": ["a", "c"]}, damping=0.9)
sessions = [s.session_id for s in pn.scan_usage_files(["/nonexistent/usage.jsonl"])]
config = pn.parse_yaml("workflows:\n  build: {steps: 3}\n")
stdlib, third_party = pn.filter_stdlib_imports(["os", "numpy.linalg", "attr"])
ids = pn.extract_identifiers_with_positions("x = foo(y)")
print(path, ok, reason, int(kind), fit.kept_indices, tokens, hits, secrets, loop, guidance)
print(best, labels, codes, chunks[:2], repaired, fixed, sig, dupes, sorted(ranks), sessions)
print(config, stdlib, third_party, ids, msg.role.as_str(), pn.__version__)
