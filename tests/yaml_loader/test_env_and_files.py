"""Environment interpolation before parsing, and YAML files read from disk."""

import errno
import os
import stat
import threading

import pytest

import pelrin_native as pn


@pytest.fixture
def env(monkeypatch):
    monkeypatch.setenv("PELRIN_HOME", "/home/me")
    monkeypatch.setenv("PELRIN_EMPTY", "")
    monkeypatch.delenv("PELRIN_UNSET", raising=False)
    return monkeypatch


@pytest.mark.parametrize("text, expected", [
    ("h: $env.PELRIN_HOME", {"h": "/home/me"}),
    ("h: ${PELRIN_HOME}", {"h": "/home/me"}),
    ("h: ${PELRIN_HOME:-x}", {"h": "/home/me"}),
    ("h: $env.PELRIN_UNSET", {"h": "$env.PELRIN_UNSET"}),
    ("h: ${PELRIN_UNSET}", {"h": None}),
    ("h: '${PELRIN_UNSET}'", {"h": ""}),
    ("h: ${PELRIN_UNSET:-x}", {"h": "x"}),
    ("h: ${PELRIN_UNSET:-}", {"h": None}),
    ("h: '${PELRIN_EMPTY:-x}'", {"h": ""}),
    ("h: $env.PELRIN_HOMEX", {"h": "$env.PELRIN_HOMEX"}),
    ("h: $env.PELRIN_HOME/bin", {"h": "/home/me/bin"}),
    ("h: ${PELRIN_HOME-x}", {"h": "${PELRIN_HOME-x}"}),
    ("h: $env.1A", {"h": "$env.1A"}),
    ("h: \"${PELRIN_UNSET:-a\n  b}\"", {"h": "a b"}),
    ("h: \"${PELRIN_UNSET:-$1\\\\}\"", {"h": "$1\\"}),
    ("${PELRIN_UNSET:-key}: v  # $env.PELRIN_UNSET", {"key": "v"}),
    ("n: ${PELRIN_UNSET:-42}", {"n": 42}),
], ids=repr)
def test_interpolation(env, text, expected):
    assert pn.parse_yaml_with_env(text) == expected


def test_first_pass_output_feeds_the_second(env):
    env.setenv("PELRIN_INDIRECT", "${PELRIN_HOME}")
    env.setenv("PELRIN_DOLLAR", "$env.PELRIN_HOME")
    assert pn.parse_yaml_with_env("a: $env.PELRIN_INDIRECT\nb: ${PELRIN_DOLLAR}") == {
        "a": "/home/me", "b": "$env.PELRIN_HOME"}


def test_values_change_the_document_structure(env):
    env.setenv("PELRIN_COLON", "a: b")
    with pytest.raises(ValueError, match=r"^Invalid YAML: .* at line \d+ column \d+"):
        pn.parse_yaml_with_env("key: $env.PELRIN_COLON")
    env.setenv("PELRIN_LIST", "[1, 2]")
    assert pn.parse_yaml_with_env("key: ${PELRIN_LIST}") == {"key": [1, 2]}


def test_values_that_are_not_utf8_count_as_unset(env):
    os.environb[b"PELRIN_BYTES"] = b"\xff\xfe"
    try:
        assert pn.parse_yaml_with_env("a: $env.PELRIN_BYTES\nb: ${PELRIN_BYTES:-d}") == {
            "a": "$env.PELRIN_BYTES", "b": "d"}
    finally:
        del os.environb[b"PELRIN_BYTES"]


def test_plain_parse_does_not_interpolate(env):
    assert pn.parse_yaml("h: ${PELRIN_HOME}") == {"h": "${PELRIN_HOME}"}


@pytest.fixture
def write(tmp_path):
    def _write(data, name="doc.yaml"):
        path = tmp_path / name
        path.write_bytes(data if isinstance(data, bytes) else data.encode())
        return str(path)

    return _write


def test_parse_yaml_file(env, write):
    path = write("name: \u00e9t\u00e9\nhome: ${PELRIN_HOME}\nlist: [1, 2]\n")
    assert pn.parse_yaml_file(path) == {"name": "\u00e9t\u00e9", "home": "${PELRIN_HOME}", "list": [1, 2]}
    assert pn.parse_yaml_file_with_env(path)["home"] == "/home/me"
    assert pn.parse_yaml_file(write(b"\xef\xbb\xbfa: 1\n", "bom.yaml")) == {"a": 1}
    assert pn.parse_yaml_file(write(b"", "empty.yaml")) is None


@pytest.mark.parametrize("fn", [pn.parse_yaml_file, pn.parse_yaml_file_with_env])
def test_bad_yaml_in_a_file_is_a_value_error(fn, write):
    with pytest.raises(ValueError, match="^Invalid YAML: "):
        fn(write("a: [1"))


def unreadable(tmp_path, kind):
    if kind == "missing":
        return str(tmp_path / "missing.yaml"), FileNotFoundError
    if kind == "directory":
        return str(tmp_path), IsADirectoryError
    if kind == "fifo":
        path = tmp_path / "pipe"
        os.mkfifo(path)
        return str(path), OSError
    if kind == "device":
        return "/dev/zero", OSError
    if kind == "not-utf8":
        path = tmp_path / "latin1.yaml"
        path.write_bytes(b"name: caf\xe9\n")
        return str(path), OSError
    if kind == "not-a-directory":
        path = tmp_path / "plain.yaml"
        path.write_text("a: 1")
        return str(path / "inner.yaml"), NotADirectoryError
    if kind == "symlink-loop":
        path = tmp_path / "loop.yaml"
        path.symlink_to(path)
        return str(path), OSError
    if kind == "nul-in-path":
        return str(tmp_path / "a\0b"), OSError
    if kind == "no-permission":
        if os.geteuid() == 0:
            pytest.skip("root reads any file")
        path = tmp_path / "secret.yaml"
        path.write_text("a: 1")
        path.chmod(0)
        return str(path), PermissionError
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["missing", "directory", "not-a-directory", "symlink-loop", "fifo",
                                  "device", "not-utf8", "nul-in-path", "no-permission"])
@pytest.mark.parametrize("fn", [pn.parse_yaml_file, pn.parse_yaml_file_with_env], ids=["plain", "env"])
def test_unreadable_files(tmp_path, kind, fn):
    path, error = unreadable(tmp_path, kind)
    result = {}
    # A reader that blocked on the FIFO would never return: run it aside.
    worker = threading.Thread(target=lambda: result.setdefault("e", pytest.raises(error, fn, path)))
    worker.daemon = True
    worker.start()
    worker.join(10)
    assert not worker.is_alive(), "reading blocked"
    message = str(result["e"].value)
    assert message.startswith("Failed to read file: ") and len(message) > len("Failed to read file: ")
    assert result["e"].value.__notes__ == [f"while reading {path!r}"]
    # The errno and the subclass are those Python itself gives for the failure.
    expected_errno = {"missing": errno.ENOENT, "directory": errno.EISDIR,
                      "not-a-directory": errno.ENOTDIR, "symlink-loop": errno.ELOOP}.get(kind)
    if expected_errno is not None:
        assert result["e"].value.errno == expected_errno
        assert type(result["e"].value) is type(OSError(expected_errno, ""))
    if kind == "no-permission":
        os.chmod(path, stat.S_IRUSR)


def test_file_path_must_be_str():
    with pytest.raises(TypeError):
        pn.parse_yaml_file(b"/tmp/x.yaml")
