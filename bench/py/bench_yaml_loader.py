"""parse_yaml against yaml-rs, py-yaml12 and PyYAML's C loader, on real-shaped
files (bench/data/yaml/) and generated large documents.

Run: PYTHONPATH=build/release/src/py python bench/py/bench_yaml_loader.py [--quick]

Every peer's result is checked equal to ours before it is timed. PyYAML reads
YAML 1.1 (`on`, `yes` are booleans there), so it is timed only on inputs
where its result is the same; the others read YAML 1.2 like us.
"""

import glob
import os
import random
import sys

import yaml
import yaml12
import yaml_rs

import pelrin_native as pn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Results, interleaved, load_average, machine  # noqa: E402

DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data", "yaml")


def c_load(text):
    return yaml.load(text, Loader=yaml.CSafeLoader)


PEERS = {"yaml-rs": yaml_rs.loads, "py-yaml12": yaml12.parse_yaml, "PyYAML CSafeLoader": c_load}


def workflow_document(nodes, seed=7, anchors=False):
    """A generated workflow file; with anchors, every node shares a settings block."""
    rng = random.Random(seed)
    lines = ["version: 2"]
    if anchors:
        lines += ["defaults: &defaults", "  retries: 3", "  timeout: 30.5"]
    lines += ["workflows:"]
    for w in range(max(1, nodes // 20)):
        lines += [f"  flow_{w}:", '    description: "Build, test and ship"', "    nodes:"]
        for n in range(20):
            lines += [
                f"      - id: step_{w}_{n}",
                f"        agent: {rng.choice(['coder', 'reviewer', 'tester'])}",
                "        prompt: |",
                f"          Do the work for item {n} in flow {w}.",
                "          Report back with a summary.",
                f"        tools: [read_file, write_file, run_{rng.randrange(9)}]",
                f"        limits: {{tokens: {rng.randrange(1000, 9000)}, cost: {rng.random():.4f}}}",
                f"        enabled: {rng.choice(['true', 'false'])}",
                "        next: ~" if n == 19 else f"        next: step_{w}_{n + 1}",
                "        settings: *defaults" if anchors else "        settings: {retries: 3}",
            ]
    return "\n".join(lines) + "\n"


def flow_list(n_bytes):
    items, size, i = [], 2, 0
    while size < n_bytes:
        s = str(i * 7919 % 1000003)
        items.append(s)
        size += len(s) + 2
        i += 1
    return "[" + ", ".join(items) + "]"


def inputs(quick):
    out = []
    for path in sorted(glob.glob(os.path.join(DATA, "*"))):
        with open(path, encoding="utf-8") as f:
            out.append((os.path.basename(path), f.read(), 300 if quick else 1000))
    big = 200 if quick else 2000
    out.append((f"generated workflow, {big} nodes", workflow_document(big), 1))
    out.append((f"generated workflow with anchors, {big} nodes", workflow_document(big, anchors=True), 1))
    out.append(("generated flow list, 1 MB" if quick else "generated flow list, 5 MB",
                flow_list(1_000_000 if quick else 5_000_000), 1))
    return out


def main():
    quick = "--quick" in sys.argv
    results = Results("bench_yaml_loader")
    print(f"{machine()}; load {load_average()}")
    for name, text, number in inputs(quick):
        expected = pn.parse_yaml(text)
        peers = {}
        for peer, fn in PEERS.items():
            if peer.startswith("PyYAML") and len(text) > 1_000_000:
                print(f"  {name}: {peer} not timed (about 2 s per MB)")
                continue
            try:
                same = fn(text) == expected
            except Exception:  # noqa: BLE001 - a peer that refuses the text is left out
                same = False
            if same:
                peers[peer] = fn
            else:
                print(f"  {name}: {peer} gives another result; not timed")
        fns = [lambda: pn.parse_yaml(text)] + [lambda fn=fn: fn(text) for fn in peers.values()]
        rounds = [interleaved(fns, repeat=5, number=number) for _ in range(3)]
        ours = min(r[0] for r in rounds)
        best = {peer: min(r[k + 1] for r in rounds) for k, peer in enumerate(peers)}
        ratios = {peer: [r[k + 1] / r[0] for r in rounds] for k, peer in enumerate(peers)}
        print(f"{name} ({len(text.encode()):,} bytes): ours {ours * 1e6:,.1f} us")
        for peer in peers:
            lo, hi = min(ratios[peer]), max(ratios[peer])
            print(f"    {peer:<20} {best[peer] * 1e6:12,.1f} us  ratio {best[peer] / ours:5.2f} "
                  f"(rounds {lo:.2f}-{hi:.2f})")
        results.add("parse_yaml", f"{name}, {len(text.encode()):,} bytes", ours=ours, peers=best)
    # Fixed cost of a call: the smallest document.
    tiny = "a"
    t = interleaved([lambda: pn.parse_yaml(tiny), lambda: yaml_rs.loads(tiny),
                     lambda: yaml12.parse_yaml(tiny)], repeat=7, number=20000)
    print(f"fixed cost: ours {t[0] * 1e9:.0f} ns, yaml-rs {t[1] * 1e9:.0f} ns, "
          f"py-yaml12 {t[2] * 1e9:.0f} ns")
    results.add("parse_yaml", "fixed cost ('a')", ours=t[0],
                peers={"yaml-rs": t[1], "py-yaml12": t[2]})
    print(f"load at end {load_average()}; written to {results.write()}")


if __name__ == "__main__":
    main()
