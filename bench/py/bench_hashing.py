"""Tool-call signatures and duplicate blocks against plain Python with the xxhash package.

    PYTHONPATH=build/dev/src/py python bench/py/bench_hashing.py [--repeat 5]
"""

import argparse
import os
import random
import re
import sys

import xxhash

import pelrin_native as pn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Results, compare, english_prose, header, interleaved, report  # noqa: E402

WS = re.compile(r"\s+")


def py_value(v):
    if isinstance(v, str):
        return '"' + v.replace('"', '\\"') + '"'
    if v is None:
        return "null"
    if isinstance(v, int) and -(2**63) <= v < 2**63:
        return str(int(v))
    if isinstance(v, float):
        return "NaN" if v != v else "inf" if v == float("inf") else "-inf" if v == float("-inf") else "%.6f" % v
    return repr(v)


def py_signature(tool, args):
    text = tool + ":" + ",".join(
        f"{k}={py_value(v)}" for k, v in sorted(args.items(), key=lambda kv: kv[0].encode()))
    return format(xxhash.xxh3_128_intdigest(text.encode()) & 0xFFFFFFFFFFFFFFFF, "016x")


def py_blocks(text):
    blocks, pos, n = [], 0, len(text)
    while pos < n:
        if text.startswith("```", pos):
            close = text.find("```", pos + 3)
            if close >= 0:
                blocks.append(text[pos:close + 3])
                pos = close + 3
                continue
            fence = -1
        else:
            fence = text.find("```", pos)
        blank = text.find("\n\n", pos)
        end = min([e for e in (blank, fence) if e >= 0] or [n])
        if text[pos:end].strip():
            blocks.append(text[pos:end])
        pos = end
        if blank >= 0 and (fence < 0 or blank < fence):
            while pos < n and text[pos] == "\n":
                pos += 1
    return blocks


def py_find_duplicates(text, min_len=50):
    seen, out = set(), []
    for i, b in enumerate(py_blocks(text)):
        if len(b.strip().encode()) < min_len:
            continue
        norm = WS.sub(" ", b.strip())
        norm = "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in norm).rstrip(".,;:")
        h = format(xxhash.xxh3_64_intdigest(norm.encode()) & 0xFFFFFFFFFFFF, "012x")
        if h in seen:
            out.append((i, h))
        else:
            seen.add(h)
    return out


def tool_calls(n, seed=3):
    rng = random.Random(seed)
    tools = ["read_file", "write_file", "run_shell", "search", "list_dir"]
    calls = []
    for _ in range(n):
        args = {"path": f"src/mod_{rng.randrange(200)}.py", "limit": rng.randrange(1000),
                "recursive": rng.random() < 0.5, "threshold": rng.random()}
        if rng.random() < 0.3:
            args["pattern"] = 'def "main"'
        calls.append((rng.choice(tools), args))
    return calls


def document(n_paragraphs, seed=4):
    rng = random.Random(seed)
    pool = [english_prose(rng.randrange(60, 400), seed=s) for s in range(n_paragraphs // 4)]
    parts = []
    for _ in range(n_paragraphs):
        p = rng.choice(pool)
        parts.append(f"```python\n{p}\n```" if rng.random() < 0.1 else p)
    return "\n\n".join(parts)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    calls = tool_calls(10_000)
    doc = document(5_000)
    batch = pn.compute_batch_signatures(calls)
    assert batch == [py_signature(t, a) for t, a in calls], "signatures differ"
    assert pn.find_duplicate_blocks(doc) == py_find_duplicates(doc), "duplicates differ"
    header(f"signatures of {len(calls)} tool calls; duplicates in {len(doc) >> 10} KiB, 5000 blocks")
    rows = [
        ("compute_signature x10k", lambda: [pn.compute_signature(t, a) for t, a in calls],
         lambda: [py_signature(t, a) for t, a in calls]),
        ("compute_batch_signatures", lambda: pn.compute_batch_signatures(calls),
         lambda: [py_signature(t, a) for t, a in calls]),
        ("find_duplicate_blocks", lambda: pn.find_duplicate_blocks(doc), lambda: py_find_duplicates(doc)),
    ]
    for name, mine, peer in rows:
        a, b = interleaved([mine, peer], repeat=args.repeat)
        print(f"{name:<26} ours {a * 1000:7.2f} ms, python+xxhash {b * 1000:7.2f} ms, ratio {b / a:.1f}x")
    orjson_rows(args)


def orjson_rows(args):
    """The batch against the usual fast way to fingerprint a dict: orjson's
    sorted dump and xxh3_64. Its text differs from the canonical one, so our
    answers are checked against the plain-Python signature above and the
    peer's against itself (deterministic, one digest per call)."""
    try:
        import orjson
    except ImportError:
        print("orjson not installed: row skipped")
        return
    rng = random.Random(5)
    calls = [("read_file", {"path": f"src/mod_{i}.py", "offset": rng.randrange(1000), "limit": 200,
                            "encoding": "utf-8", "follow": i % 2 == 0, "ratio": rng.random()})
             for i in range(10_000)]

    def peer():
        return [xxhash.xxh3_64_hexdigest(t.encode() + b":" + orjson.dumps(a, option=orjson.OPT_SORT_KEYS))
                for t, a in calls]

    assert pn.compute_batch_signatures(calls) == [py_signature(t, a) for t, a in calls], "signatures differ"
    theirs = peer()
    assert theirs == peer() and len(set(theirs)) == len(calls)
    results = Results("bench_hashing")
    best, peers, ranges = compare(lambda: pn.compute_batch_signatures(calls),
                                  {"orjson sorted dump + xxh3_64": peer}, rounds=3, repeat=args.repeat)
    report(results, "compute_batch_signatures", "10,000 calls, 6-key dicts", best, peers, ranges)
    results.write()


if __name__ == "__main__":
    main()
