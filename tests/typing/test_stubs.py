"""The type stubs against the module: every public name, member and parameter.

stubtest (scripts/check-types) compares types with the runtime; this test
pins what stubtest cannot see through the constructors' (*args, **kwargs)
and what the stubs promise beyond it: one entry per name of __all__ in its
order, @final classes, read-only properties, enum members, and parameter
names, kinds and defaults equal to each callable's __text_signature__.
"""

import ast
import inspect
import pathlib
import runpy

import pytest

import pelrin_native as pn

HERE = pathlib.Path(__file__).resolve().parent
STUB = HERE.parents[1] / "src" / "py" / "pelrin_native-stubs" / "__init__.pyi"
TREE = ast.parse(STUB.read_text(), filename=str(STUB))


def _decorators(node):
    return {d.id if isinstance(d, ast.Name) else ast.unparse(d) for d in node.decorator_list}


def _public_entries(body):
    """name -> list of stub nodes (several for overloads) for the public names of a body."""
    entries = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            name = node.name
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            name = node.target.id
        else:
            continue
        if not name.startswith("_") or (name.startswith("__") and name.endswith("__")):
            entries.setdefault(name, []).append(node)
    return entries


MODULE = _public_entries(TREE.body)
CLASSES = [n for n in pn.__all__ if isinstance(getattr(pn, n), type)]
FUNCTIONS = [n for n in pn.__all__ if not isinstance(getattr(pn, n), type) and callable(getattr(pn, n))]


def _stub_all():
    for node in TREE.body:
        if isinstance(node, ast.Assign) and [t.id for t in node.targets] == ["__all__"]:
            return ast.literal_eval(node.value)
    raise AssertionError("the stub has no __all__")


def _stub_params(func, drop_first):
    """(name, kind, default) for each parameter of a stub def; defaults as values."""
    a = func.args
    assert a.vararg is None and a.kwarg is None, f"{func.name}: the module takes no *args/**kwargs"
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + a.defaults
    out = []
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        kind = "positional-only" if i < len(a.posonlyargs) else "positional-or-keyword"
        out.append((arg.arg, kind, inspect.Parameter.empty if default is None else ast.literal_eval(default)))
    out += [(arg.arg, "keyword-only", d) for arg, d in zip(a.kwonlyargs, a.kw_defaults)]
    return out[1:] if drop_first else out


def _runtime_params(obj, drop_first):
    sig = inspect.signature(obj)
    params = list(sig.parameters.values())
    if drop_first:
        params = params[1:]
    kinds = {inspect.Parameter.POSITIONAL_ONLY: "positional-only",
             inspect.Parameter.POSITIONAL_OR_KEYWORD: "positional-or-keyword",
             inspect.Parameter.KEYWORD_ONLY: "keyword-only"}
    return [(p.name, kinds[p.kind], p.default) for p in params]


def _check_signature(label, stub_defs, runtime_obj, method):
    # A method's self (and a constructor's cls) is not in the comparison; a
    # class's own text signature has no self.
    want = _runtime_params(runtime_obj, drop_first=method and not isinstance(runtime_obj, type))
    impls = [d for d in stub_defs if "overload" in _decorators(d)] or stub_defs
    for d in impls:
        assert _stub_params(d, drop_first=method) == want, f"{label} (stub line {d.lineno})"


def test_all_matches_the_module_in_order():
    assert _stub_all() == pn.__all__
    assert len(pn.__all__) == 124


@pytest.mark.parametrize("name", pn.__all__)
def test_every_public_name_has_one_stub_entry(name):
    assert name in MODULE, f"{name} has no stub entry"
    kinds = {type(n) for n in MODULE[name]}
    assert len(kinds) == 1
    runtime = getattr(pn, name)
    if isinstance(runtime, type):
        assert kinds == {ast.ClassDef}
    elif callable(runtime):
        assert kinds == {ast.FunctionDef}
    else:
        assert kinds == {ast.AnnAssign}


def test_stub_has_no_public_name_outside_all():
    assert sorted(set(MODULE) - set(pn.__all__) - {"__all__"}) == []


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_signature_matches_text_signature(name):
    _check_signature(name, MODULE[name], getattr(pn, name), method=False)


def _class_members(cls):
    """Runtime members of a class: name -> 'method' | 'property' | 'member'."""
    out = {}
    for key, value in vars(cls).items():
        if key.startswith("_"):
            continue
        if inspect.isgetsetdescriptor(value):
            out[key] = "property"
        elif isinstance(value, cls):
            out[key] = "member"
        elif inspect.ismethoddescriptor(value):
            out[key] = "method"
        else:
            raise AssertionError(f"{cls.__name__}.{key}: unexpected {type(value).__name__}")
    return out


def _stub_members(node):
    out = {}
    for name, defs in _public_entries(node.body).items():
        if name.startswith("__"):
            continue
        first = defs[0]
        if isinstance(first, ast.AnnAssign):
            out[name] = "member"
        elif "property" in _decorators(first):
            assert len(defs) == 1, f"{node.name}.{name} has a setter or deleter in the stub"
            out[name] = "property"
        else:
            out[name] = "method"
    return out


@pytest.mark.parametrize("name", CLASSES)
def test_class_members_match(name):
    cls = getattr(pn, name)
    (node,) = MODULE[name]
    assert "final" in _decorators(node), f"{name} is not @final in the stub"
    assert _stub_members(node) == _class_members(cls)
    for key, defs in _public_entries(node.body).items():
        if key.startswith("__"):
            continue
        if isinstance(defs[0], ast.AnnAssign):
            # Enumeration members: Final[Cls], one object per member.
            assert ast.unparse(defs[0].annotation) == f"Final[{name}]"
        elif "property" not in _decorators(defs[0]):
            _check_signature(f"{name}.{key}", defs, getattr(cls, key), method=True)


@pytest.mark.parametrize("name", CLASSES)
def test_constructor_matches_class_text_signature(name):
    cls = getattr(pn, name)
    (node,) = MODULE[name]
    body = _public_entries(node.body)
    assert "__init__" not in body
    if cls.__text_signature__ is None:
        # No constructor: the class refuses instantiation at run time.
        assert "__new__" not in body
        with pytest.raises(TypeError):
            cls()
    else:
        _check_signature(f"{name}()", body["__new__"], cls, method=True)


def test_read_only_properties_refuse_assignment(tmp_path):
    # Every property the stubs declare read-only really is read-only.
    log = tmp_path / "usage.jsonl"
    log.write_text('{"session_id": "s1", "event_type": "tool_call"}\n' * 2)
    samples = {
        "ToolCall": pn.ToolCall("c", "n"),
        "Usage": pn.Usage(),
        "Message": pn.Message(pn.Role.User),
        "StreamChunk": pn.StreamChunk(),
        "StreamingChunkResult": pn.StreamingFilter().flush(),
        "ClassificationResult": pn.classify_task("fix"),
        "ChunkInfoNative": pn.ChunkInfoNative("t", 1, 1, 0, 1, 0, 0),
        "SecretMatch": pn.scan_secrets("password = 'hunter22hunter'")[0],
        "PatternMatcher": pn.PatternMatcher(["a"]),
        "PatternMatch": pn.find_all_patterns("a", ["a"])[0],
        "QuantizedEmbedding": pn.QuantizedEmbedding([1], 1.0, 0),
        "BpeTokenizer": pn.BpeTokenizer("t", [(b"a", 0)], []),
        "MessageSlot": pn.MessageSlot(0, 1, 1, "user", 0.5),
        "FitResult": pn.fit_context([], 1),
        "SessionStats": pn.scan_usage_file(str(log))[0],
    }
    for name in CLASSES:
        props = [k for k, v in _class_members(getattr(pn, name)).items() if v == "property"]
        if not props:
            continue
        if name == "PatternAnalysis":
            continue  # no operation of the module returns one
        for prop in props:
            with pytest.raises(AttributeError):
                setattr(samples[name], prop, getattr(samples[name], prop))


def test_user_script_runs(capsys):
    # The type-checked example is real code: it runs against the module.
    runpy.run_path(str(HERE / "user_script.py"), run_name="__main__")
    assert pn.__version__ in capsys.readouterr().out
