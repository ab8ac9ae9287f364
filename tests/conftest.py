"""Test set-up: makes the test-only extension importable from the build tree."""

import os
import pathlib
import sys

_build = os.environ.get("PELRIN_TEST_BUILD_DIR")
if _build:
    sys.path.insert(0, str(pathlib.Path(_build) / "testing"))

# scripts/test-wheel runs the suite against the installed wheel alone, with
# the system libraries hidden. The test-only extension is built against
# those libraries and cannot load there; its tests run in the normal pass.
collect_ignore_glob = []
if os.environ.get("PELRIN_TEST_WHEEL_ONLY"):
    collect_ignore_glob.append("frame/*")


def pytest_report_header(config):
    import pelrin_native

    lines = [f"pelrin_native from {pelrin_native.__file__}"]
    if collect_ignore_glob:
        lines.append("wheel-only run: tests/frame/ (test-only extension) not collected")
    return lines

# Shared test data modules (adversarial inputs) live beside this file.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
