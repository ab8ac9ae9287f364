"""The documentation pages stay true: every example runs, every public name has an entry.

Pages checked: docs/index.md, every page under docs/reference/, and any other page under
docs/ that opts in with the line `<!-- doctest: on -->`. Fenced ```python blocks with
`>>> ` prompts run as doctests (ELLIPSIS and NORMALIZE_WHITESPACE); python blocks without
prompts are executed; blocks in other languages are skipped.
"""

import doctest
import pathlib
import re

import pytest

import pelrin_native

DOCS = pathlib.Path(__file__).resolve().parent.parent / "docs"
REFERENCE = DOCS / "reference"
OPT_IN = "<!-- doctest: on -->"
FENCE = re.compile(r"^(?P<indent>[ \t]*)```(?P<info>[^\n`]*)\n(?P<body>.*?)^(?P=indent)```[ \t]*$",
                   re.M | re.S)
HEADING = re.compile(r"^#{2,4} (.*)$", re.M)
HEADING_NAME = re.compile(r"`([^`]+)`")
FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE


def checked_pages():
    pages = [DOCS / "index.md", *sorted(REFERENCE.glob("*.md"))]
    for page in sorted(DOCS.rglob("*.md")):
        if page not in pages and OPT_IN in page.read_text(encoding="utf-8"):
            pages.append(page)
    return pages


def python_blocks():
    return list(_python_blocks())


def _python_blocks():
    for page in checked_pages():
        text = page.read_text(encoding="utf-8")
        for match in FENCE.finditer(text):
            if match.group("info").strip() not in ("python", "py", "pycon"):
                continue
            line = text.count("\n", 0, match.start()) + 2
            rel = page.relative_to(DOCS).as_posix()
            yield pytest.param(page, line, match.group("body"), id=f"{rel}:{line}")


@pytest.mark.parametrize(("page", "line", "body"), python_blocks())
def test_example_runs(page, line, body, tmp_path, monkeypatch):
    # Examples that write files do so in a fresh directory of their own.
    monkeypatch.chdir(tmp_path)
    name = f"{page.relative_to(DOCS).as_posix()}:{line}"
    if ">>> " not in body:
        exec(compile(body, name, "exec"), {"__name__": "__docs__"})
        return
    test = doctest.DocTestParser().get_doctest(body, {"__name__": "__docs__"}, name, str(page),
                                              line - 1)
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    report = []
    runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)


def public_entries():
    """Every name a reader may look up: module names, and each class's public members."""
    names = []
    for name in pelrin_native.__all__:
        names.append(name)
        obj = getattr(pelrin_native, name)
        if isinstance(obj, type):
            names.extend(f"{name}.{member}" for member in vars(obj) if not member.startswith("_"))
    return names


def documented_names():
    found = set()
    for page in REFERENCE.glob("*.md"):
        for heading in HEADING.findall(page.read_text(encoding="utf-8")):
            found.update(HEADING_NAME.findall(heading))
    return found


def test_every_public_name_has_a_reference_entry():
    documented = documented_names()
    missing = [name for name in public_entries() if name not in documented]
    assert not missing, f"no reference entry (### `name` or #### `Class.member`): {missing}"


def test_index_links_every_page():
    index = (DOCS / "index.md").read_text(encoding="utf-8")
    linked = set(re.findall(r"\]\(([^)#]+)", index))
    pages = {p.relative_to(DOCS).as_posix() for p in DOCS.rglob("*.md") if p.name != "index.md"}
    assert not pages - linked, f"pages missing from docs/index.md: {sorted(pages - linked)}"


def test_reference_pages_link_to_existing_pages():
    for page in [DOCS / "index.md", *REFERENCE.glob("*.md")]:
        text = page.read_text(encoding="utf-8")
        for target in re.findall(r"\]\(([^)#:]+\.md)(?:#[^)]*)?\)", text):
            if page.name == "index.md" and not (page.parent / target).exists():
                continue  # the index may list pages that other branches add
            assert (page.parent / target).resolve().exists(), f"{page.name} links to {target}"
