"""The README's Python example runs and prints what its comments say."""

import contextlib
import io
import pathlib
import re

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def python_blocks():
    return re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S)


def expected_output(block):
    """The `# -> value` comments, in order: on a print's line or the next line."""
    return [m.group(1) for m in re.finditer(r"#\s*->\s*(.*)$", block, re.M)]


def test_readme_example_prints_what_it_shows():
    blocks = python_blocks()
    assert blocks, "the README has no python example"
    for block in blocks:
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(block, str(README), "exec"), {"__name__": "readme"})
        printed = out.getvalue().splitlines()
        assert printed == expected_output(block)
