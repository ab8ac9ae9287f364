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
    blocks = []
    for page in checked_pages():
        text = page.read_text(encoding="utf-8")
        for match in FENCE.finditer(text):
            if match.group("info").strip() not in ("python", "py", "pycon"):
                continue
            line = text.count("\n", 0, match.start()) + 2
            rel = page.relative_to(DOCS).as_posix()
            blocks.append(pytest.param(page, line, match.group("body"), id=f"{rel}:{line}"))
    return blocks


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


def shown_signatures():
    """(name, signature shown under its heading) for every single-name reference entry."""
    for page in sorted(REFERENCE.glob("*.md")):
        sections = re.split(r"^#{2,4} ", page.read_text(encoding="utf-8"), flags=re.M)[1:]
        for section in sections:
            heading, _, body = section.partition("\n")
            names = HEADING_NAME.findall(heading)
            if len(names) != 1:
                continue
            short = names[0].rpartition(".")[2]
            shown = re.search(rf"`({re.escape(short)}\([^`]*\))`", body)
            if shown:
                yield names[0], shown.group(1)


def callables():
    """Every function, constructor and method, with the signature the module reports."""
    for name in pelrin_native.__all__:
        obj = getattr(pelrin_native, name)
        if isinstance(obj, type):
            if obj.__text_signature__ is not None:
                yield name, name, obj.__text_signature__
            for member, attr in vars(obj).items():
                if not member.startswith("_") and callable(attr) and not isinstance(attr, obj):
                    sig = attr.__text_signature__ or "()"
                    sig = sig.replace("$self, ", "").replace("$self", "")
                    yield f"{name}.{member}", member, sig
        elif callable(obj):
            yield name, name, obj.__text_signature__


def test_every_callable_shows_its_signature():
    shown = dict(shown_signatures())
    wrong = [(name, shown.get(name), f"{short}{sig}") for name, short, sig in callables()
             if shown.get(name) != f"{short}{sig}"]
    assert not wrong, f"(entry, shown, expected): {wrong}"
