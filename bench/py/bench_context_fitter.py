"""Context fitting against a plain-Python implementation of the same rules.

Builds a conversation of --messages MessageSlot records (mixed roles, token
counts, priorities and recencies), checks that fit_context gives the same
result as the Python version for every strategy, then times both on a budget
that keeps about a third of the tokens. truncate_message and
batch_score_messages are checked and timed the same way (a text of about
--mb megabytes; --messages scores).

    PYTHONPATH=build/dev/src/py python bench/py/bench_context_fitter.py [--messages 5000] [--mb 1]

Writes bench/results/bench_context_fitter.json.
"""

import argparse
import os
import random
import re
import struct
import sys

import pelrin_native as pn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Results, english_prose, header, interleaved  # noqa: E402


# ---- the plain-Python peer ----

def py_score(m):
    return m.recency * 0.6 + (m.priority / 100) * 0.4


def py_greedy(candidates, remaining, kept):
    used = 0
    for m in candidates:
        if used + m.token_count <= remaining:
            used += m.token_count
            kept.append(m.index)


def py_fit(messages, budget, strategy="smart", preserve_system=True):
    total = sum(m.token_count for m in messages)
    if total <= budget:
        return [m.index for m in messages], total, 0, 0
    kept = []
    if strategy == "smart":
        must = {m.index for m in messages if m.role == "system"}
        for m in messages:
            if m.role == "user":
                must.add(m.index)
                break
        must.update(m.index for m in messages[-2:])
        must_tokens = sum(m.token_count for m in messages if m.index in must)
        kept = list(must)
        if must_tokens < budget:
            rest = sorted((m for m in messages if m.index not in must), key=py_score, reverse=True)
            py_greedy(rest, budget - must_tokens, kept)
    else:
        system = [m for m in messages if preserve_system and m.role == "system"]
        rest = [m for m in messages if not (preserve_system and m.role == "system")]
        kept = [m.index for m in system]
        remaining = max(0, budget - sum(m.token_count for m in system))
        order = rest[::-1] if strategy == "fifo" else sorted(rest, key=py_score, reverse=True)
        py_greedy(order, remaining, kept)
    kept.sort()
    by_index = {m.index: m.token_count for m in messages}
    kept_tokens = sum(by_index[i] for i in kept)
    return kept, kept_tokens, len(messages) - len(kept), total - kept_tokens


WORD = re.compile(r"[^\t\n\x0b\x0c\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+")


def py_truncate(content, max_tokens, p=5):
    def estimate(text):
        return len(WORD.findall(text)) * 13 // 10

    if estimate(content) <= max_tokens:
        return content
    lines = content.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    lines = [line[:-1] if line.endswith("\r") else line for line in lines]
    if len(lines) > 2 * p + 1:
        while True:
            text = ("\n".join(lines[:p]) + f"\n[...truncated {len(lines) - 2 * p} lines...]\n"
                    + "\n".join(lines[len(lines) - p:]))
            if p < 2 or estimate(text) <= max_tokens:
                return text
            p -= 1
    return " ".join(WORD.findall(content)[: max_tokens * 10 // 13]) + "\n[...truncated...]"


_F32 = struct.Struct("f")


def f32(x):
    return _F32.unpack(_F32.pack(x))[0]


def py_scores(priorities, timestamps):
    n = min(len(priorities), len(timestamps))
    ts = timestamps[:n]
    max_ts = max(ts, default=float("-inf"))
    max_age = max([max_ts - t for t in ts] + [0.0])
    divisor = f32(max(max_age, 1e-9))
    c6, c4 = f32(0.6), f32(0.4)
    out = []
    for i in range(n):
        recency = f32(1.0 - f32(f32(max_ts - ts[i]) / divisor))
        out.append((i, f32(f32(recency * c6) + f32(f32(priorities[i] / 100) * c4))))
    out.sort(key=lambda s: s[1], reverse=True)
    return out


# ---- the run ----

def conversation(n, seed=3):
    rng = random.Random(seed)
    roles = ["system"] * 2 + ["user"] * 40 + ["assistant"] * 45 + ["tool"] * 13
    return [pn.MessageSlot(i, rng.randrange(5, 800), rng.randrange(256), rng.choice(roles),
                           rng.random()) for i in range(n)]


def as_tuple(r):
    return r.kept_indices, r.total_tokens, r.dropped_count, r.freed_tokens


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--messages", type=int, default=5000)
    ap.add_argument("--mb", type=float, default=1.0)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()

    header("context fitter vs plain Python")
    messages = conversation(args.messages)
    budget = sum(m.token_count for m in messages) // 3
    for strategy in ["fifo", "priority", "smart"]:
        assert as_tuple(pn.fit_context(messages, budget, strategy)) == py_fit(messages, budget, strategy), strategy

    rng = random.Random(5)
    prose = english_prose(int(args.mb * (1 << 20)))
    words = prose.split(" ")
    text = "\n".join(" ".join(words[i:i + 12]) for i in range(0, len(words), 12))
    truncate_cases = [(text, 400, 5), (text, 10, 40), (" ".join(words), 2000, 5)]
    for content, max_tokens, p in truncate_cases:
        assert pn.truncate_message(content, max_tokens, p) == py_truncate(content, max_tokens, p)

    priorities = [rng.randrange(256) for _ in range(args.messages)]
    timestamps = [1.7e9 + rng.random() * 86400 for _ in range(args.messages)]
    assert pn.batch_score_messages(priorities, timestamps) == py_scores(priorities, timestamps)

    rows = []
    for strategy in ["fifo", "priority", "smart"]:
        rows.append(("fit_context", f"{strategy}, {args.messages} messages",
                     lambda s=strategy: pn.fit_context(messages, budget, s),
                     lambda s=strategy: py_fit(messages, budget, s)))
    for content, max_tokens, p in truncate_cases:
        lines = content.count("\n") + 1
        rows.append(("truncate_message", f"{len(content) >> 10} KiB, {lines} lines, max {max_tokens}, keep {p}",
                     lambda c=content, m=max_tokens, q=p: pn.truncate_message(c, m, q),
                     lambda c=content, m=max_tokens, q=p: py_truncate(c, m, q)))
    rows.append(("batch_score_messages", f"{args.messages} scores",
                 lambda: pn.batch_score_messages(priorities, timestamps),
                 lambda: py_scores(priorities, timestamps)))

    results = Results("bench_context_fitter")
    print(f"{'case':70} {'native':>10} {'python':>10} {'ratio':>8}")
    for capability, case, native, peer in rows:
        t_native, t_peer = interleaved([native, peer], repeat=args.repeat)
        name = f"{capability} {case}"
        print(f"{name:70} {t_native * 1e6:8.1f}us {t_peer * 1e6:8.1f}us {t_peer / t_native:7.1f}x")
        results.add(capability, case, ours=t_native, peers={"plain Python": t_peer})
    print(results.write())

if __name__ == "__main__":
    main()
