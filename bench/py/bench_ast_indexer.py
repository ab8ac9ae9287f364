"""extract_identifiers(_with_positions) on Python sources against Python's re.

    PYTHONPATH=build/dev/src/py python bench/py/bench_ast_indexer.py [--repeat 3]
"""

import argparse
import datetime
import inspect
import os
import sys
import re
import time

import pelrin_native as pn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Results, compare, machine, report  # noqa: E402

IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")



def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--mb", type=int, default=4)
    args = parser.parse_args()
    import argparse as ap, dataclasses, json, pathlib, typing
    source = "".join(inspect.getsource(m) for m in (inspect, ap, dataclasses, json.decoder, pathlib, typing))
    source = (source * (1 + (args.mb << 20) // len(source)))[: args.mb << 20]
    source = source[: source.rfind("\n") + 1]
    mb = len(source.encode()) / (1 << 20)
    assert set(pn.extract_identifiers(source)) == set(IDENT.findall(source)), "results differ from re"
    if source.isascii():
        assert pn.extract_identifiers_with_positions(source) == [(m.group(), m.start(), m.end())
                                                                 for m in IDENT.finditer(source)]
    rows = [
        ("extract_identifiers", lambda: pn.extract_identifiers(source), lambda: list(set(IDENT.findall(source)))),
        ("extract_identifiers_with_positions", lambda: pn.extract_identifiers_with_positions(source),
         lambda: [(m.group(), m.start(), m.end()) for m in IDENT.finditer(source)]),
    ]
    results = Results("bench_ast_indexer")
    print(f"# identifiers vs Python re, {mb:.1f} MB of source; {datetime.date.today()}, {machine()}")
    for name, mine, peer in rows:
        best, peers, ranges = compare(mine, {"re": peer}, rounds=args.rounds, repeat=args.repeat)
        report(results, name, f"{mb:.0f} MB Python source", best, peers, ranges)
    results.write()


if __name__ == "__main__":
    main()
