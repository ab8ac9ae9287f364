"""parse_yaml and parse_yaml_file on workflow-shaped YAML, against PyYAML (C and pure loaders).

Run: PYTHONPATH=build/dev/src/py python bench/py/bench_yaml_loader.py [NODES]
(default 2000 workflow nodes in the large document). The documents hold only
values on which YAML 1.1 and 1.2 agree, so every loader must give the same result.
"""

import os
import random
import sys
import tempfile

import yaml

import pelrin_native as pn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import interleaved, machine  # noqa: E402


def workflow_document(nodes, seed=7):
    rng = random.Random(seed)
    lines = ["version: 2", "defaults: &defaults", "  retries: 3", "  timeout: 30.5", "workflows:"]
    for w in range(max(1, nodes // 20)):
        lines += [f"  flow_{w}:", "    description: \"Build, test and ship\"", "    nodes:"]
        for n in range(20):
            lines += [
                f"      - id: step_{w}_{n}",
                f"        agent: {rng.choice(['coder', 'reviewer', 'tester'])}",
                f"        prompt: |",
                f"          Do the work for item {n} in flow {w}.",
                f"          Report back with a summary.",
                f"        tools: [read_file, write_file, run_{rng.randrange(9)}]",
                f"        limits: {{tokens: {rng.randrange(1000, 9000)}, cost: {rng.random():.4f}}}",
                f"        enabled: {rng.choice(['true', 'false'])}",
                f"        next: ~" if n == 19 else f"        next: step_{w}_{n + 1}",
                f"        settings: *defaults",
            ]
    return "\n".join(lines) + "\n"


def main():
    nodes = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    print(f"{__import__('time').strftime('%Y-%m-%d')} {machine()}")
    small = workflow_document(20)
    large = workflow_document(nodes)
    c_load = lambda text: yaml.load(text, Loader=yaml.CSafeLoader)  # noqa: E731
    for name, text, number in (("small", small, 50), ("large", large, 1)):
        expected = yaml.safe_load(text)
        assert pn.parse_yaml(text) == expected == c_load(text)
        ours, c, pure = interleaved(
            [lambda: pn.parse_yaml(text), lambda: c_load(text), lambda: yaml.safe_load(text)],
            repeat=3, number=number)
        print(f"  {name:<6} {len(text) / 1e3:9.1f} kB  parse_yaml {ours * 1e3:8.2f} ms  "
              f"CSafeLoader {c * 1e3:8.2f} ms ({c / ours:4.1f}x)  safe_load {pure * 1e3:8.2f} ms "
              f"({pure / ours:4.1f}x)")
    with tempfile.NamedTemporaryFile("w", suffix=".yaml", delete=False, encoding="utf-8") as f:
        f.write(large)
    try:
        def read_and_load():
            with open(f.name, encoding="utf-8") as fh:
                return c_load(fh.read())
        assert pn.parse_yaml_file(f.name) == read_and_load()
        ours, c = interleaved([lambda: pn.parse_yaml_file(f.name), read_and_load], repeat=3)
        print(f"  file   {len(large) / 1e3:9.1f} kB  parse_yaml_file {ours * 1e3:8.2f} ms  "
              f"open+CSafeLoader {c * 1e3:8.2f} ms ({c / ours:4.1f}x)")
    finally:
        os.unlink(f.name)


if __name__ == "__main__":
    main()
