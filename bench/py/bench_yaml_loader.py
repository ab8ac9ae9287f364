"""parse_yaml against yaml-rs, py-yaml12 and PyYAML's C loader, on real-shaped
files (bench/data/yaml/) and generated large documents.

Run: PYTHONPATH=build/release/src/py python bench/py/bench_yaml_loader.py [--quick] [--memory | --speed]

Every peer's result is checked equal to ours before it is timed. PyYAML reads
YAML 1.1 (`on`, `yes` are booleans there), so it is timed only on inputs
where its result is the same; the others read YAML 1.2 like us.

Memory: for each shape of a large document (flow and block lists and
mappings, a list of small flow mappings), the peak resident size that
validate_yaml and parse_yaml add during one call, per input byte, each in a
fresh process (the kernel's high-water mark is reset before the call). For
parse_yaml the part held by the Python objects it returns is measured with
tracemalloc in a second call; the rest is the reader's own.
"""

import glob
import os
import random
import subprocess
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


MEMORY_SHAPES = ["flow list", "block list", "flow mapping", "block mapping",
                 "list of small flow mappings"]


def memory_shape(shape, n_bytes):
    """A document of about n_bytes in one of MEMORY_SHAPES."""
    if shape == "flow list":
        return flow_list(n_bytes)
    parts, size, i = [], 0, 0
    while size < n_bytes:
        v = i * 7919 % 1000003
        if shape == "block list":
            part = f"- item {v}\n"
        elif shape == "flow mapping":
            part = f"k{i}: {v}, "
        elif shape == "block mapping":
            part = f"key_{i}: value {v}\n"
        else:
            part = f"- {{id: {i}, name: n{v}, ok: true}}\n"
        parts.append(part)
        size += len(part)
        i += 1
    text = "".join(parts)
    return "{" + text[:-2] + "}" if shape == "flow mapping" else text


MEMORY_CHILD = r"""
import gc, sys, time, tracemalloc
sys.path.insert(0, sys.argv[4])
import pelrin_native as pn
import yaml_rs
from bench_yaml_loader import memory_shape
text = memory_shape(sys.argv[1], int(sys.argv[2]))
call = yaml_rs.loads if sys.argv[3] == "yaml_rs.loads" else getattr(pn, sys.argv[3])
call("a: 1")
gc.collect()

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024

with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets the high-water mark
base = status("VmRSS:")
start = time.perf_counter()
result = call(text)
seconds = time.perf_counter() - start
peak = status("VmHWM:") - base
python_objects = 0
if sys.argv[3] != "validate_yaml":
    del result
    gc.collect()
    tracemalloc.start()
    result = call(text)
    python_objects = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
print(len(text.encode()), peak, python_objects, seconds)
"""


def measure_memory(shape, n_bytes, call):
    """(input bytes, peak bytes added, bytes of the returned Python objects, seconds)."""
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, shape, str(n_bytes), call,
                          os.path.dirname(os.path.abspath(__file__))],
                         capture_output=True, text=True, check=True)
    size, peak, py, seconds = out.stdout.split()
    return int(size), int(peak), int(py), float(seconds)


def memory(results, quick):
    n_bytes = 2_000_000 if quick else 10_000_000
    print(f"peak memory added by one call, bytes per input byte ({n_bytes:,}-byte inputs); "
          f"load {load_average()}")
    for shape in MEMORY_SHAPES:
        peer = measure_memory(shape, n_bytes, "yaml_rs.loads")
        for call in ("validate_yaml", "parse_yaml"):
            size, peak, py, seconds = measure_memory(shape, n_bytes, call)
            per_byte = peak / size
            line = f"  {shape:<28} {call:<14} {per_byte:5.1f}"
            note = f"peak {per_byte:.1f} B per input byte"
            if call == "parse_yaml":
                line += f" (Python objects {py / size:.1f}, ours {(peak - py) / size:.1f})"
                note += f": Python objects {py / size:.1f}, reader {(peak - py) / size:.1f}"
            line += f"; yaml-rs loads {peer[1] / peer[0]:.1f}"
            note += (f"; yaml-rs loads peak {peer[1] / peer[0]:.1f} B per input byte; "
                     "times are one cold call each in a fresh process")
            print(line)
            results.add(f"{call} memory", f"{shape}, {size:,} bytes", ours=seconds,
                        peers={"yaml-rs": peer[3]}, note=note)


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
    if "--speed" not in sys.argv:
        memory(results, quick)
    if "--memory" in sys.argv:
        print(f"load at end {load_average()}; written to {results.write()}")
        return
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
