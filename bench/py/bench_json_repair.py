"""repair_json and normalize_json_string against the json-repair package.

Run: PYTHONPATH=build/dev/src/py python bench/py/bench_json_repair.py
Writes bench/results/bench_json_repair.json.
"""

import json
import os
import random
import sys
import time

import json_repair

import pelrin_native as pn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Results, interleaved, machine  # noqa: E402


def python_literal(rng, n_items):
    parts = []
    for i in range(n_items):
        parts.append(f"'key_{i}': {{'path': 'src/file_{rng.randrange(100)}.py', 'flag': {rng.choice(['True', 'False'])}, "
                     f"'limit': {rng.choice(['None', str(rng.randrange(1000))])}, 'text': 'say \"hi\" {i}'}}")
    return "{" + ", ".join(parts) + "}"


def main():
    print(f"{time.strftime('%Y-%m-%d')} {machine()}")
    results = Results("bench_json_repair")
    rng = random.Random(3)
    for label, n in (("small (~5 items)", 5), ("large (~2000 items)", 2000)):
        text = python_literal(rng, n)
        ours = pn.repair_json(text)
        # Answers first: both repairs decode to the same value.
        assert json.loads(ours) == json.loads(json_repair.repair_json(text))
        assert pn.normalize_json_string(text) == (ours, True)
        number = 200 if n < 100 else 2
        t_repair, t_norm, t_peer = interleaved(
            [lambda: pn.repair_json(text), lambda: pn.normalize_json_string(text),
             lambda: json_repair.repair_json(text)], repeat=5, number=number)
        print(f"\n{label}: {len(text):,} bytes, seconds per call")
        print(f"  repair_json            {t_repair * 1e6:10.1f} us  {t_peer / t_repair:8.1f}x json_repair")
        print(f"  normalize_json_string  {t_norm * 1e6:10.1f} us  {t_peer / t_norm:8.1f}x json_repair")
        print(f"  json_repair.repair_json{t_peer * 1e6:10.1f} us")
        case = f"{len(text):,} B Python-literal dict"
        results.add("repair_json", case, ours=t_repair, peers={"json_repair": t_peer})
        results.add("normalize_json_string", case, ours=t_norm, peers={"json_repair": t_peer})
    print(results.write())


if __name__ == "__main__":
    main()
