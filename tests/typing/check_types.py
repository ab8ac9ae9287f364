"""Type-checks the installed module's stubs; exits non-zero on the first failure.

Run with the interpreter of the environment that holds pelrin_native (and
mypy and pyright): stubtest against the runtime module, then mypy --strict
and strict pyright over user_script.py (no error allowed) and misuse.py
(exactly the lines marked "# E:" must be flagged, by each checker).
"""

import json
import os
import pathlib
import re
import subprocess
import sys
import sysconfig
import tempfile
import time
import tokenize

HERE = pathlib.Path(__file__).resolve().parent
USER = HERE / "user_script.py"
# The stub as installed next to the module, checked by strict pyright too.
STUB = pathlib.Path(sysconfig.get_paths()["purelib"]) / "pelrin_native-stubs" / "__init__.pyi"
MISUSE = HERE / "misuse.py"


def run(label, cmd, **kw):
    start = time.monotonic()
    proc = subprocess.run(cmd, capture_output=True, text=True, **kw)
    print(f"==> {label}: exit {proc.returncode} in {time.monotonic() - start:.1f} s", file=sys.stderr)
    return proc


def fail(label, proc, why):
    sys.stderr.write(proc.stdout + proc.stderr)
    sys.exit(f"error: {label}: {why}")


def expected_lines():
    with MISUSE.open("rb") as f:
        return {tok.start[0] for tok in tokenize.tokenize(f.readline)
                if tok.type == tokenize.COMMENT and tok.string.startswith("# E:")}


def compare(label, flagged):
    errors = []
    if flagged.get(str(STUB)):
        errors.append(f"the installed stub has errors on lines {sorted(flagged[str(STUB)])}")
    if flagged.get(str(USER)):
        errors.append(f"user_script.py has errors on lines {sorted(flagged[str(USER)])}")
    want = expected_lines()
    got = flagged.get(str(MISUSE), set())
    if want - got:
        errors.append(f"misuse.py lines not flagged: {sorted(want - got)}")
    if got - want:
        errors.append(f"misuse.py lines flagged without an '# E:' marker: {sorted(got - want)}")
    return errors


def check_stubtest():
    proc = run("stubtest", [sys.executable, "-m", "mypy.stubtest", "pelrin_native"], cwd=tempfile.gettempdir())
    if proc.returncode != 0:
        fail("stubtest", proc, "the stubs differ from the module")


def check_mypy(cache):
    proc = run("mypy --strict", [sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                                 "--cache-dir", str(cache), str(USER), str(MISUSE)])
    if proc.returncode not in (0, 1) or proc.stderr.strip():
        fail("mypy", proc, "mypy did not run")
    flagged = {}
    for m in re.finditer(r"^(.+?):(\d+): error:", proc.stdout, re.M):
        flagged.setdefault(str(pathlib.Path(m[1]).resolve()), set()).add(int(m[2]))
    if errors := compare("mypy", flagged):
        fail("mypy", proc, "; ".join(errors))


def check_pyright():
    # The bundled pyright runs on the system node; no version check, no download.
    env = dict(os.environ, PYRIGHT_PYTHON_IGNORE_WARNINGS="1", PYRIGHT_PYTHON_GLOBAL_NODE="1",
               PYRIGHT_PYTHON_USE_BUNDLED_PYRIGHT="1")
    env.pop("PYRIGHT_PYTHON_FORCE_VERSION", None)
    proc = run("pyright (strict)", [sys.executable, "-m", "pyright", "--outputjson",
                                     "-p", str(HERE / "pyrightconfig.json"), "--pythonpath", sys.executable,
                                     str(STUB), str(USER), str(MISUSE)], env=env)
    try:
        report = json.loads(proc.stdout)
    except ValueError:
        fail("pyright", proc, "pyright did not run")
    flagged = {}
    for d in report["generalDiagnostics"]:
        if d["severity"] == "error":
            flagged.setdefault(str(pathlib.Path(d["file"]).resolve()), set()).add(d["range"]["start"]["line"] + 1)
    if report["summary"]["filesAnalyzed"] != 3:
        fail("pyright", proc, "pyright did not analyse the stub and both scripts")
    if errors := compare("pyright", flagged):
        fail("pyright", proc, "; ".join(errors))


def main():
    if not STUB.is_file():
        sys.exit(f"error: no stub installed at {STUB}")
    check_stubtest()
    with tempfile.TemporaryDirectory() as cache:
        check_mypy(pathlib.Path(cache))
    check_pyright()
    print(f"==> types: stubtest clean; both checkers accept user_script.py and flag all "
          f"{len(expected_lines())} misuse lines", file=sys.stderr)


if __name__ == "__main__":
    main()
