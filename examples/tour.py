"""A tour of pelrin_native over the sample data in examples/data/.

Everything it reads ships in examples/data/; nothing is downloaded. With
--json it prints one JSON document instead: each section's results under the
section's name.
"""

import argparse
import base64
import json
import math
import pathlib
import sys
import time

import pelrin_native as pn

DATA = pathlib.Path(__file__).resolve().parent / "data"
_quiet = False


def say(*args: object) -> None:
    if not _quiet:
        print(*args)


def why(text: str) -> None:
    """One line on the rule behind a result that looks wrong at first sight."""
    say(f"  why: {text}")


def section(title: str) -> None:
    say()
    say(title)
    say("-" * len(title))


def tour_token_estimate() -> dict:
    section("Token estimate of a sample conversation")
    conversation = json.loads((DATA / "conversation.json").read_text(encoding="utf-8"))
    texts = [m["content"] for m in conversation]
    counts = pn.count_tokens_fast_batch(texts)
    for message, count in zip(conversation, counts):
        preview = message["content"].replace("\n", " ")[:60]
        say(f"{message['role']:>9}: {count:4d} tokens  {preview}...")
    say(f"{'total':>9}: {sum(counts):4d} tokens over {len(texts)} messages")
    assert counts == [pn.count_tokens_fast(t) for t in texts]

    corpus = texts * 20_000
    start = time.perf_counter()
    batch = pn.count_tokens_fast_batch(corpus)
    elapsed = time.perf_counter() - start
    say(f"batch of {len(corpus):,} messages: {sum(batch):,} tokens in {elapsed * 1000:.1f} ms")
    return {"counts": counts, "total": sum(counts), "batch_messages": len(corpus), "batch_tokens": sum(batch),
            "batch_ms": round(elapsed * 1000, 3)}


def tour_json_repair_and_usage() -> dict:
    section("A repaired tool call and a usage-log summary")
    reply = (DATA / "json_repair_reply.txt").read_text(encoding="utf-8")
    found = pn.extract_json_objects(reply)
    start, end, text = found[0]
    say(f"found JSON at bytes {start}..{end} of the reply, repaired to:")
    say(f"  {text}")
    ok, valid = pn.normalize_json_string(text)[1], pn.is_valid_json(text)
    call_json = json.loads(text)
    call = pn.ToolCall("call-1", call_json["tool"], json.dumps(call_json["arguments"]))
    say(f"  {call!r} with arguments {call.arguments}")
    assert ok and valid and json.loads(call.arguments)["follow_links"] is True
    coerced = {}
    for value in ["42", " 3.50 ", "None", "1e-7", "[1, 2]"]:
        coerced[value] = pn.coerce_string_type(value)
        say(f"  coerce_string_type({value!r}) -> {coerced[value]}")

    stats = pn.scan_usage_file(str(DATA / "json_trace_usage.jsonl"))
    say("usage log sessions (two or more tool calls), best first:")
    for s in stats:
        say(f"  {s.session_id}: {s.task_type:<8} calls={s.tool_calls} failures={s.tool_failures} "
              f"score={s.completion_score:.2f}")
    assert [s.session_id for s in stats] == ["s-404", "s-101", "s-202"]
    return {"found": [start, end, text], "tool_call_arguments": call.arguments, "coerced": coerced,
            "sessions": [{"session_id": s.session_id, "task_type": s.task_type, "tool_calls": s.tool_calls,
                          "tool_failures": s.tool_failures, "completion_score": s.completion_score}
                         for s in stats]}


def toy_embedding(text: str, dims: int = 96) -> list:
    """A stand-in for a real embedding model: hashed words and character
    trigrams, each adding +1 or -1 to two of `dims` coordinates."""
    import hashlib

    vector = [0.0] * dims
    words = "".join(c.lower() if c.isalnum() else " " for c in text).split()
    features = words + [w[i : i + 3] for w in words for i in range(max(1, len(w) - 2))]
    for feature in features:
        digest = hashlib.blake2b(feature.encode(), digest_size=8).digest()
        for k in (0, 4):
            index = int.from_bytes(digest[k : k + 2], "little") % dims
            vector[index] += 1.0 if digest[k + 2] & 1 else -1.0
    return vector


def tour_semantic_search() -> dict:
    section("Semantic search over sample embeddings")
    sample = json.loads((DATA / "similarity_documents.json").read_text(encoding="utf-8"))
    titles = [d["title"] for d in sample["documents"]]
    vectors = [d["embedding"] for d in sample["documents"]]
    index = pn.EmbeddingIndex(vectors, titles)
    say(f"index of {index.len()} documents, {index.dim()} dimensions")
    results = {}
    for query in ["why does my test fail with a timeout", "store embeddings in less memory"]:
        q = toy_embedding(query)
        hits = index.query(q, k=3)
        results[query] = hits
        say(f"query: {query!r}")
        for title, score in hits:
            say(f"   {score:.3f}  {title}")
        # The index, top-k over the raw corpus and the cosine agree.
        top = pn.top_k_similar(q, vectors, k=3)
        assert [titles[i] for i, _ in top] == [t for t, _ in hits] or len(hits) < 3

    # 8-bit codes take a quarter of the memory and rank nearly alike.
    codes = pn.batch_quantize_embeddings(vectors)
    q = pn.quantize_embedding(toy_embedding("store embeddings in less memory"))
    sims = pn.batch_quantized_cosine_similarity(q, codes)
    best = max(range(len(sims)), key=sims.__getitem__)
    say(f"best match by 8-bit codes: {titles[best]} ({sims[best]:.3f})")
    graph = pn.knn_graph(vectors, k=1)
    neighbour, distance = graph[0][0][0], graph[0][1][0]
    say(f"nearest neighbour of {titles[0]!r}: {titles[neighbour]!r} (distance {distance:.3f})")
    return {"queries": results, "best_by_codes": titles[best],
            "nearest_neighbour": [titles[0], titles[neighbour], distance]}


def tour_literal_matching() -> dict:
    section("Classifying a request, filtering a streamed reply, spotting a loop")
    request = "don't run the tests yet, just explain why the parser fails"
    result = pn.classify_task(request)
    say(f"request: {request!r}")
    say(f"  -> {result!r}, tool budget {result.recommended_tool_budget}")
    for start, end, text, category in pn.find_all_keywords(request):
        say(f"     keyword {text!r} at bytes {start}..{end} ({category})")

    reply = (DATA / "literal_reply.txt").read_text(encoding="utf-8")
    stream = pn.StreamingFilter(suppress_thinking=True)
    shown = "".join(stream.process_chunk(reply[i:i + 16]).content for i in range(0, len(reply), 16))
    shown += stream.flush().content
    say(f"streamed reply in 16-character chunks, thinking suppressed ({stream.get_thinking_length()} bytes):")
    say(f"  {shown.strip()}")
    assert shown == pn.extract_thinking_content(reply)[0]

    detector = pn.ThinkingDetector()
    loops = []
    for block in json.loads((DATA / "literal_thinking.json").read_text(encoding="utf-8")):
        is_loop, guidance = detector.record_thinking(block)
        loops.append([is_loop, guidance])
        say(f"  thinking {block[:40]!r:44} -> {'LOOP: ' + guidance[:60] + '...' if is_loop else 'ok'}")
    circular = pn.find_circular_patterns("Let me check the parser module.")
    say(f"  circular phrases in the first block: {circular}")
    return {"task_type": str(result.task_type), "confidence": result.confidence,
            "matched": result.matched_count, "negated": result.negated_count,
            "keywords": pn.find_all_keywords(request), "shown": shown,
            "thinking_bytes": stream.get_thinking_length(), "loops": loops, "circular": circular}


def load_ranks(path: pathlib.Path) -> dict[bytes, int]:
    """A BPE ranks file: one token per line, base64 of its bytes, a space, its rank."""
    ranks = {}
    for line in path.read_text(encoding="ascii").splitlines():
        token, rank = line.split()
        ranks[base64.b64decode(token)] = int(rank)
    return ranks


def tour_bpe_tokenizer() -> dict:
    section("Exact token counts with a BPE vocabulary")
    # A small vocabulary learned from the sample texts (examples/make_tour_vocab.py);
    # a real one (GPT-2's, cl100k_base) is a ranks file of the same format.
    name, ranks = "tour", load_ranks(DATA / "tour_vocab.tiktoken")
    specials = {"<|endoftext|>": len(ranks)}
    tok = pn.BpeTokenizer(name, list(ranks.items()), list(specials.items()))
    conversation = json.loads((DATA / "conversation.json").read_text(encoding="utf-8"))
    texts = [m["content"] for m in conversation]
    counts = tok.count_tokens_batch(texts)
    for message, count, estimate in zip(conversation, counts, pn.count_tokens_fast_batch(texts)):
        say(f"{message['role']:>9}: {count:4d} tokens (estimate {estimate:4d})")
    sample = "Hello world<|endoftext|>"
    encoded = tok.encode(sample)
    say(f"vocabulary {name!r} ({len(ranks):,} ranks): encode({sample!r}) = {encoded}")
    why("this vocabulary was learned from about 20 KB of text, so it knows few whole words and splits more "
        "than the estimate, which is tuned to vocabularies of 50,000+ tokens such as GPT-2's")
    assert counts == [len(tok.encode(t)) for t in texts]
    return {"vocabulary": name, "ranks": len(ranks), "counts": counts, "encoded": encoded}


def tour_secrets() -> dict:
    section("Credentials found and masked")
    text = (DATA / "secrets_config.env").read_text(encoding="utf-8")
    found = pn.scan_secrets(text)
    for m in found:
        say(f"line {m.line_number}: {m.secret_type:<18} {m.severity:<8} bytes {m.start}-{m.end}")
    masked = pn.mask_secrets(text)
    say(masked.rstrip())
    summary = pn.scan_secrets_summary(text)
    say(f"{summary['total_matches']} matches by severity: {dict(sorted(summary['by_severity'].items()))}")
    return {"matches": [[m.line_number, m.secret_type, m.severity, m.start, m.end] for m in found],
            "masked": masked, "by_severity": dict(sorted(summary["by_severity"].items()))}


def tour_tool_call() -> dict:
    section("A tool call recovered from prose")
    reply = (DATA / "extractor_reply.md").read_text(encoding="utf-8")
    call = pn.extract_tool_call(reply, "write_file")
    say(f"tool={call['tool']} confidence={call['confidence']} path={call['args']['path']}")
    why("the result names the tool family, not the name asked for: read_file and read give 'read', "
        "write_file and write 'write', run/bash/shell/execute 'shell', ls/list 'ls'")
    say(call["args"]["content"])
    commands = pn.extract_shell_commands(reply)
    say(f"shell commands: {commands}")
    return {"call": call, "shell_commands": commands}


def tour_sanitizer() -> dict:
    section("A reply cleaned of leaked markup")
    reply = (DATA / "sanitizer_reply.txt").read_text(encoding="utf-8")
    garbage, leaks = pn.is_garbage_content(reply), pn.detect_leakage_patterns(reply)
    say(f"garbage: {garbage}; leaks: {leaks}")
    cleaned = pn.sanitize_response(reply)
    say(cleaned)
    why("'garbage' is a verdict on the raw reply (it holds tool-call tags and JSON); cleaning deletes only "
        "tags, thinking markers (not the thinking text itself) and leaked lines, and keeps their line breaks")
    names = [pn.validate_tool_name(n) for n in ("read_file", "my_tool", "run cmd")]
    say(f"tool names: {names}")
    return {"garbage": garbage, "leaks": leaks, "cleaned": cleaned, "tool_names": names}


def tour_context_fitting() -> dict:
    section("A conversation fitted into a token budget")
    conversation = json.loads((DATA / "conversation.json").read_text(encoding="utf-8"))
    counts = pn.count_tokens_fast_batch([m["content"] for m in conversation])
    priority = {"system": 100, "user": 60, "assistant": 40}
    last = len(conversation) - 1
    slots = [pn.MessageSlot(i, c, priority[m["role"]], m["role"], i / last)
             for i, (m, c) in enumerate(zip(conversation, counts))]
    budget = sum(counts) * 2 // 3
    fits = {}
    for strategy in ("fifo", "priority", "smart"):
        r = pn.fit_context(slots, budget, strategy)
        fits[strategy] = {"kept": r.kept_indices, "total_tokens": r.total_tokens, "dropped": r.dropped_count,
                          "freed_tokens": r.freed_tokens}
        say(f"{strategy:>8}: keeps {r.kept_indices} = {r.total_tokens} of {budget} tokens, "
              f"drops {r.dropped_count} ({r.freed_tokens} tokens freed)")
    say("  (smart always keeps the system prompt, the first request and the last two turns, even past the budget)")
    long_reply = "\n".join(f"log line {i}: step {i} passed" for i in range(40))
    short = pn.truncate_message(long_reply, 30, preserve_lines=2)
    say("40-line reply truncated to 30 tokens:", short.replace("\n", " | "))
    return {"budget": budget, "fits": fits, "truncated": short}


def tour_signatures_and_duplicates() -> dict:
    section("Repeated tool calls and duplicate blocks")
    first = pn.compute_signature("read_file", {"path": "src/app.py", "limit": 200})
    again = pn.compute_signature("read_file", {"limit": 200, "path": "src/app.py"})
    other = pn.compute_signature("read_file", {"path": "src/db.py", "limit": 200})
    say(f"read_file(src/app.py) -> {first}; same call, other key order -> {again}")
    say(f"read_file(src/db.py)  -> {other}; similarity {pn.signature_similarity(first, other):.3f}")
    assert first == again != other
    reply = (DATA / "extractor_reply.md").read_text(encoding="utf-8")
    paragraph = "The same explanation pasted twice is a sign of a looping agent, so it is flagged."
    doubled = f"{paragraph}\n\n{reply}\n\n{paragraph}"
    duplicates = pn.find_duplicate_blocks(doubled, 40)
    say("duplicate blocks (index, hash):", duplicates)
    return {"signatures": [first, again, other], "similarity": pn.signature_similarity(first, other),
            "duplicates": duplicates}


def tour_dependency_graph() -> dict:
    section("Ranking a dependency graph")
    deps = json.loads((DATA / "graph_deps.json").read_text(encoding="utf-8"))
    ranks = pn.pagerank(deps)
    central = pn.betweenness_centrality(deps)
    for name in sorted(ranks, key=ranks.get, reverse=True)[:4]:
        say(f"  {name:<18} rank {ranks[name]:.3f}  betweenness {central[name]:.3f}")
    components, cycles = pn.connected_components(deps), pn.detect_cycles(deps)
    say("components:", components)
    say("import cycles:", cycles)
    return {"pagerank": dict(sorted(ranks.items())), "betweenness": dict(sorted(central.items())),
            "components": sorted(sorted(c) for c in components), "cycles": cycles}


def tour_chunking() -> dict:
    section("A document cut into chunks")
    reply = (DATA / "extractor_reply.md").read_text(encoding="utf-8")
    say(f"{pn.detect_doc_type('extractor_reply.md')} document: {pn.count_lines(reply)} lines, "
          f"{pn.count_tokens_approx(reply)} words and punctuation marks")
    chunks = pn.chunk_with_overlap(reply, 200, 40)
    for chunk in chunks:
        first = chunk.text.splitlines()[0][:50] if chunk.text else ""
        say(f"  chunk {chunk.chunk_index}: lines {chunk.start_line}-{chunk.end_line}, "
            f"characters {chunk.start_offset}-{chunk.end_offset}: {first!r}")
    why("only chunk ends snap to a line end; each next chunk starts exactly `overlap` (40) characters "
        "before the previous end, so it can start mid-word")
    paragraphs = [len(c) for c in pn.chunk_by_paragraphs(reply, 300, 0)]
    say("paragraph chunks of at most 300 characters:", paragraphs)
    offset = reply.index("pytest")
    line = pn.line_at_offset(reply, offset)
    say(f"'pytest' first appears on line {line}")
    return {"doc_type": pn.detect_doc_type("extractor_reply.md"), "lines": pn.count_lines(reply),
            "chunks": [{"index": c.chunk_index, "start_line": c.start_line, "end_line": c.end_line,
                        "start_offset": c.start_offset, "end_offset": c.end_offset,
                        "overlap_prev": c.overlap_prev, "text": c.text} for c in chunks],
            "paragraph_lengths": paragraphs, "pytest_line": line}


def tour_yaml_workflows() -> dict:
    section("Workflows loaded from YAML")
    path = str(DATA / "workflows.yaml")
    text = (DATA / "workflows.yaml").read_text(encoding="utf-8")
    names = pn.extract_workflow_names(text)
    say("workflow names:", names)
    config = pn.parse_yaml_file_with_env(path)
    say("defaults after interpolation:", config["defaults"])
    say("review workflow:", config["workflows"]["review"])
    why("YAML 1.2 has no merge keys, so '<<' stays an ordinary key holding the anchored mapping; "
        "merge it into the workflow yourself if you rely on YAML 1.1's merge")
    say("flags (YAML 1.2 core schema):", config["flags"])
    valid, broken = pn.validate_yaml(text), pn.validate_yaml("a: [1, 2")
    say("valid:", valid, "| broken flow sequence valid:", broken)
    return {"workflow_names": names, "config": config, "valid": valid, "broken_valid": broken}


SECTIONS = {
    "token_estimate": tour_token_estimate,
    "json_repair_and_usage": tour_json_repair_and_usage,
    "semantic_search": tour_semantic_search,
    "classify_filter_loops": tour_literal_matching,
    "bpe_tokenizer": tour_bpe_tokenizer,
    "secrets": tour_secrets,
    "tool_call": tour_tool_call,
    "sanitizer": tour_sanitizer,
    "context_fitting": tour_context_fitting,
    "signatures_and_duplicates": tour_signatures_and_duplicates,
    "chunking": tour_chunking,
    "dependency_graph": tour_dependency_graph,
    "yaml_workflows": tour_yaml_workflows,
}


def _plain(value: object) -> object:
    """Results as strict JSON: tuples become lists, non-finite floats their names."""
    if isinstance(value, float) and not math.isfinite(value):
        return repr(value)
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    return value


def main(argv: list[str] | None = None) -> None:
    global _quiet
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", action="store_true", help="print one JSON document of every section's results")
    args = parser.parse_args(argv)
    _quiet = args.json
    say(f"pelrin_native {pn.__version__}: {len(pn.__all__)} public names")
    results = {name: run() for name, run in SECTIONS.items()}
    if args.json:
        document = {"version": pn.__version__, "public_names": len(pn.__all__), "sections": results}
        json.dump(_plain(document), sys.stdout, indent=1, allow_nan=False)
        sys.stdout.write("\n")


if __name__ == "__main__":
    main()
