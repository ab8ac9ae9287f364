"""ToolCall construction, its sorted compact `arguments` text and is_valid_json,
against orjson and msgspec, on two real files of the repository (a chat
transcript and the CMake presets) and generated ones.

Run: PYTHONPATH=build/release/src/py python bench/py/bench_protocol.py [--quick]

Answers are checked first: the `arguments` text must equal orjson's
dumps(loads(text), OPT_SORT_KEYS) byte for byte, and every reader must
accept or refuse each document alike.
"""

import json
import os
import random
import sys

import msgspec
import orjson

import pelrin_native as pn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Results, interleaved, load_average, machine  # noqa: E402


def document(target_bytes, seed=7):
    """Records of tool results, keys in no particular order."""
    rng = random.Random(seed)
    items, size = [], 2
    while size < target_bytes:
        item = {
            "id": rng.randrange(10**9),
            "name": "tool_" + "".join(rng.choice("abcdefghij") for _ in range(8)),
            "score": rng.randrange(10**6) / 64,
            "tags": [rng.choice(["read", "write", "exec", "é", "中"]) for _ in range(3)],
            "ok": rng.random() < 0.5,
            "note": None,
        }
        text = json.dumps(item)
        items.append(item)
        size += len(text) + 2
    return json.dumps({"items": items, "count": len(items)})


def lockfile(n_packages, seed=3):
    """A package lock file: nested objects with long string values, indented."""
    rng = random.Random(seed)
    packages = {}
    for i in range(n_packages):
        name = "node_modules/" + "".join(rng.choice("abcdefghijklmnop") for _ in range(rng.randrange(4, 14)))
        packages[name] = {
            "version": f"{rng.randrange(20)}.{rng.randrange(40)}.{rng.randrange(30)}",
            "resolved": f"https://registry.example.org/{name}/-/{name[13:]}-1.0.{i}.tgz",
            "integrity": "sha512-" + "".join(rng.choice("ABCDEFabcdef0123456789+/") for _ in range(86)) + "==",
            "dev": rng.random() < 0.3,
            "dependencies": {f"dep{k}": f"^{rng.randrange(9)}.{rng.randrange(9)}.0" for k in range(rng.randrange(0, 5))},
        }
    return json.dumps({"name": "app", "lockfileVersion": 3, "requires": True, "packages": packages}, indent=2)


TOOL_ARGS = json.dumps({"path": "src/main.py", "line_start": 10, "line_end": 42, "query": "def parse",
                        "flags": ["-n", "-i"], "recursive": True, "max": 1500.5})


def valid(loads, text):
    try:
        loads(text)
        return True
    except ValueError:
        return False


def main():
    quick = "--quick" in sys.argv
    results = Results("bench_protocol")
    print(f"{machine()}; load {load_average()}")
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    real = {name: open(os.path.join(root, path), encoding="utf-8").read().rstrip()
            for name, path in [("chat transcript", "examples/data/conversation.json"),
                               ("CMake presets", "CMakePresets.json")]}
    cases = [("tool arguments, 195 B", TOOL_ARGS, 20000),
             ("chat transcript, 1 KB (real)", real["chat transcript"], 5000),
             ("CMake presets, 1.3 KB (real)", real["CMake presets"], 5000),
             ("records, 1 KB", document(1_000), 5000),
             ("lock file, 180 KB", lockfile(500), 20), ("records, 1 MB", document(1_000_000), 3)]
    for name, doc, number in cases:
        if quick:
            number = max(1, number // 10)
        bad = doc[:-1]  # fails at its last byte
        canonical = orjson.dumps(orjson.loads(doc), option=orjson.OPT_SORT_KEYS).decode()
        assert pn.ToolCall("1", "f", doc).arguments == canonical, name
        assert pn.is_valid_json(doc) and valid(orjson.loads, doc) and valid(msgspec.json.decode, doc)
        assert not pn.is_valid_json(bad) and not valid(orjson.loads, bad)

        def ours_args():
            return pn.ToolCall("1", "f", doc).arguments

        def orjson_args():
            return orjson.dumps(orjson.loads(doc), option=orjson.OPT_SORT_KEYS)

        fns = [lambda: pn.ToolCall("1", "f", doc), lambda: orjson.loads(doc), lambda: msgspec.json.decode(doc),
               ours_args, orjson_args,
               lambda: pn.is_valid_json(doc), lambda: valid(orjson.loads, doc),
               lambda: pn.is_valid_json(bad), lambda: valid(orjson.loads, bad)]
        rounds = [interleaved(fns, repeat=7, number=number) for _ in range(5)]
        best = [min(r[k] for r in rounds) for k in range(len(fns))]

        def report(label, ours_k, peer_ks):
            spans = []
            for peer, k in peer_ks.items():
                rs = [r[k] / r[ours_k] for r in rounds]
                spans.append(f"{peer} {best[k] / best[ours_k]:.2f}x ({min(rs):.2f}-{max(rs):.2f})")
            print(f"  {label:<28} {best[ours_k] * 1e6:10.1f} us  " + ", ".join(spans))

        print(f"{name} ({len(doc.encode()):,} bytes):")
        report("ToolCall(...)", 0, {"orjson.loads": 1, "msgspec decode": 2})
        report("ToolCall(...).arguments", 3, {"orjson loads+dumps": 4})
        report("is_valid_json, valid", 5, {"orjson.loads": 6})
        report("is_valid_json, last byte bad", 7, {"orjson.loads": 8})
        results.add("ToolCall", name, ours=best[0], peers={"orjson": best[1], "msgspec": best[2]})
        results.add("ToolCall.arguments", name, ours=best[3], peers={"orjson": best[4]},
                    note="orjson loads + dumps(OPT_SORT_KEYS), identical text")
        results.add("is_valid_json", name + ", valid", ours=best[5], peers={"orjson": best[6]})
        results.add("is_valid_json", name + ", fails at the last byte", ours=best[7], peers={"orjson": best[8]})
    print(f"load at end {load_average()}; written to {results.write()}")


if __name__ == "__main__":
    main()
