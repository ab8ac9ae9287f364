"""pelrin_native on a Dask cluster: usage logs and token counts, with module objects travelling both ways.

Starts a LocalCluster of two worker processes, then
  1. scans a folder of usage logs (plain and gzip), one file per task, and
     gathers the SessionStats objects the workers made;
  2. ships a BpeTokenizer and a PatternMatcher to every worker once (pickled,
     with client.scatter) and counts the tokens of a corpus split into
     partitions, gathering PatternMatch objects too;
  3. builds a tokenizer on a worker and brings it back to the client.

    python examples/distributed.py            # logs made from examples/data
    python examples/distributed.py --logs DIR --json
"""

# Annotations stay strings: cloudpickle sends functions defined here by value,
# with their annotations, and it cannot send the module's classes themselves
# (their __module__ is "builtins"); instances pickle fine.
from __future__ import annotations

import argparse
import gzip
import json
import pathlib
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
# Run as a script, this file's folder comes first on sys.path, where its name
# would hide the `distributed` package from Dask.
sys.path[:] = [p for p in sys.path if pathlib.Path(p or ".").resolve() != HERE]

import pelrin_native as pn  # noqa: E402
from dask.distributed import Client, LocalCluster  # noqa: E402

DATA = HERE / "data"
MARKERS = ["<think>", "</think>", "TODO", "api_key"]


def make_logs(folder: pathlib.Path, copies: int = 6) -> list[pathlib.Path]:
    """Copies of the sample usage log, each with its own session ids; every other one gzip-compressed."""
    lines = (DATA / "json_trace_usage.jsonl").read_text(encoding="utf-8").splitlines()
    paths = []
    for i in range(copies):
        renamed = []
        for line in lines:
            try:
                event = json.loads(line)
                event["session_id"] = f"{event['session_id']}-{i}"
                line = json.dumps(event)
            except (ValueError, KeyError, TypeError):
                pass  # malformed lines stay as they are: the scanner skips them
            renamed.append(line)
        text = "\n".join(renamed) + "\n"
        path = folder / (f"usage-{i}.jsonl.gz" if i % 2 else f"usage-{i}.jsonl")
        if i % 2:
            path.write_bytes(gzip.compress(text.encode()))
        else:
            path.write_text(text, encoding="utf-8")
        paths.append(path)
    return paths


def corpus(partitions: int) -> list[list[str]]:
    """The sample texts split into lines, dealt into partitions."""
    texts = []
    for name in ["extractor_reply.md", "literal_reply.txt", "sanitizer_reply.txt", "json_repair_reply.txt"]:
        texts += [line for line in (DATA / name).read_text(encoding="utf-8").splitlines() if line.strip()]
    conversation = json.loads((DATA / "conversation.json").read_text(encoding="utf-8"))
    texts += [m["content"] for m in conversation]
    return [texts[i::partitions] for i in range(partitions)]


def build_tokenizer(name: str = "demo") -> pn.BpeTokenizer:
    """A small byte-level vocabulary with a few merges (a real one would come from tiktoken's ranks)."""
    ranks = [(bytes([b]), b) for b in range(256)]
    for word in [b"th", b"he", b"in", b"er", b"an", b" t", b" a", b"the", b" the", b"ing", b"on", b" s"]:
        ranks.append((word, len(ranks)))
    return pn.BpeTokenizer(name, ranks, [("<|endoftext|>", 100257)])


def count_partition(tokenizer: pn.BpeTokenizer, texts: list[str]) -> list[int]:
    return tokenizer.count_tokens_batch(texts)


def find_markers(matcher: pn.PatternMatcher, texts: list[str]) -> list[pn.PatternMatch]:
    return [m for text in texts for m in matcher.find_all(text)]


def run(client: Client, log_paths: list[pathlib.Path], partitions: int = 4) -> dict:
    # 1. One task per log file; the workers hand back lists of SessionStats.
    per_file = client.gather(client.map(pn.scan_usage_file, [str(p) for p in log_paths]))
    sessions = sorted((s for stats in per_file for s in stats), key=lambda s: s.session_id)

    # 2. Ship the engines to every worker once, pickled, then count partitions.
    tokenizer = build_tokenizer()
    matcher = pn.PatternMatcher(MARKERS, case_insensitive=True)
    [tok_future] = client.scatter([tokenizer], broadcast=True)
    [matcher_future] = client.scatter([matcher], broadcast=True)
    parts = corpus(partitions)
    counts = client.gather(client.map(count_partition, [tok_future] * len(parts), parts))
    matches = client.gather(client.map(find_markers, [matcher_future] * len(parts), parts))

    # 3. A tokenizer built on a worker comes back to the client.
    remote = client.submit(build_tokenizer, "built-on-a-worker").result()

    return {
        "files": len(log_paths),
        "sessions": [(s.session_id, s.task_type, s.tool_calls, s.tool_failures, s.completion_score) for s in sessions],
        "tokens_per_partition": [sum(c) for c in counts],
        "tokens_total": sum(sum(c) for c in counts),
        "tokens_local": sum(tokenizer.count_tokens_batch([t for p in parts for t in p])),
        "marker_matches": [(m.pattern_idx, m.matched_text) for found in matches for m in found],
        "remote_tokenizer": (remote.name, remote.encode("the thing")),
        "session_stats_are_module_objects": all(type(s) is pn.SessionStats for s in sessions),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--logs", type=pathlib.Path, help="folder of usage logs (*.jsonl, *.jsonl.gz)")
    parser.add_argument("--partitions", type=int, default=4)
    parser.add_argument("--json", action="store_true", help="print the results as JSON")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        if args.logs is not None:
            log_paths = sorted(p for p in args.logs.iterdir() if p.name.endswith((".jsonl", ".jsonl.gz")))
        else:
            log_paths = make_logs(pathlib.Path(tmp))
        # Two worker processes with one thread each; no dashboard.
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
            with Client(cluster) as client:
                results = run(client, log_paths, args.partitions)

    if args.json:
        print(json.dumps(results))
        return
    print(f"scanned {results['files']} log files on 2 workers: {len(results['sessions'])} sessions")
    for session_id, task_type, calls, failures, score in results["sessions"][:5]:
        print(f"  {session_id:<12} {task_type:<10} calls={calls:<3} failures={failures:<2} score={score:.2f}")
    print(f"tokens per partition: {results['tokens_per_partition']} (total {results['tokens_total']}, "
          f"{'equal to' if results['tokens_total'] == results['tokens_local'] else 'DIFFERENT from'} the local count)")
    print(f"marker matches gathered: {len(results['marker_matches'])}")
    name, ids = results["remote_tokenizer"]
    print(f"tokenizer {name!r} built on a worker encodes 'the thing' as {ids}")


if __name__ == "__main__":
    main()
