"""Extractors on 4 MB replies against the same patterns in Python's re:
extract_code_blocks (fenced, and indented when no fence), and
extract_shell_commands. Answers are checked equal before timing; times are
interleaved, best of --repeat, over --rounds rounds (the ratio range).

    PYTHONPATH=build/release/src/py python bench/py/bench_extractor.py [--mb 4] [--repeat 5] [--rounds 3]
"""

import argparse
import datetime
import os
import re
import sys
import time

import pelrin_native as pn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Results, compare, machine, report  # noqa: E402

FENCED = re.compile(r"```(?:python|py|javascript|js|typescript|ts|bash|sh|json|yaml|yml|toml|html|css|markdown|md|"
                    r"sql|go|rust|java|c|cpp|ruby|php)?\s*\n(.*?)```", re.I | re.S)
INDENTED = re.compile(r"(?m)(?:^|\n)((?:[ ]{4,}|\t).+(?:\n(?:[ ]{4,}|\t).+)*)")
SHELL = [re.compile(p) for p in (r"(?is)```(?:bash|sh|shell|zsh)?\s*\n(.+?)```",
                                 r"""(?i)(?:run|execute|command):\s*[`'"](.+?)[`'"]""",
                                 r"(?m)(?:^|\n)\$\s+(.+?)(?:\n|$)")]
WS = " \t\n\v\f\r\x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000"


def re_dedent(block):
    lines = block.split("\n")
    indents = [len(ln[:len(ln) - len(ln.lstrip(WS))].encode()) for ln in lines if ln.strip(WS)]
    d = min(indents, default=0)
    return "\n".join(ln.encode()[d:].decode() if len(ln.encode()) > d else ln.strip(WS) for ln in lines).strip(WS)


def re_code_blocks(text):
    fenced = [b for b in (m.group(1).strip(WS) for m in FENCED.finditer(text)) if b]
    return fenced or [b for b in (re_dedent(m.group(1)) for m in INDENTED.finditer(text)) if b]


def re_shell_commands(text):
    return [c for rx in SHELL for c in (m.group(1).strip(WS) for m in rx.finditer(text)) if c]


FENCED_UNIT = ("Some explanation of the change, with `inline code` and a path src/app.py.\n\n"
               "```python\nimport os\n\ndef main():\n    return os.getcwd()\n```\n\n"
               "More prose follows, describing what the function does and why it matters.\n" * 2)
INDENTED_UNIT = ("The helper below reads the configuration once: it caches the parsed file.\n\n"
                 "    def load(path):\n        with open(path) as f:\n            return parse(f.read())\n\n"
                 "Call it from the entry point; nothing else needs to change here.\n")
SHELL_UNIT = ("To set things up, first install the package and then build it. Run: `pip install -e .` "
              "and check the output for warnings before going on.\n\n"
              "```bash\nmake build\nmake test\n```\n\n"
              "Then start the server from the project root:\n$ ./serve --port 8080\n"
              "If it fails, execute: 'rm -rf build' and try again. The log explains what went wrong, "
              "so read it first.\n\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    results = Results("bench_extractor")
    print(f"# extractors vs Python re; {datetime.date.today()}, {machine()}")
    rows = [
        ("extract_code_blocks", "fenced", FENCED_UNIT, pn.extract_code_blocks, re_code_blocks),
        ("extract_code_blocks", "indented", INDENTED_UNIT, pn.extract_code_blocks, re_code_blocks),
        ("extract_shell_commands", "mixed", SHELL_UNIT, pn.extract_shell_commands, re_shell_commands),
    ]
    for capability, kind, unit, ours, peer in rows:
        text = unit * ((args.mb << 20) // len(unit))
        mb = len(text.encode()) / (1 << 20)
        found = ours(text)
        assert found and found == peer(text), f"{capability}: results differ from re"
        best, peers, ranges = compare(lambda: ours(text), {"re": lambda: peer(text)}, rounds=args.rounds,
                                      repeat=args.repeat)
        # CPU time as well: on a shared machine it shows what the wall time
        # hides when the process waits for a core.
        cpu = float("inf")
        for _ in range(args.repeat):
            start = time.process_time()
            ours(text)
            cpu = min(cpu, time.process_time() - start)
        case = f"{mb:.0f} MB reply, {kind}"
        note = f"ours {mb / best:,.0f} MB/s wall, {mb / cpu:,.0f} MB/s CPU time"
        report(results, capability, case, best, peers, ranges, note=note)
        print(f"  {note}")
    results.write()


if __name__ == "__main__":
    main()
