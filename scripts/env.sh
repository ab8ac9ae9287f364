# Shared set-up for the project scripts: finds Python 3.13+, installs the
# system packages (as root, with apt), builds the wheel, repairs it into a
# self-contained manylinux wheel and installs that into .venv. Sourced by
# scripts/tour, scripts/test and scripts/wheel; fails loudly at the first
# problem.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
BUILD_DIR="$ROOT/build/py"
# The repaired wheel that .venv holds.
WHEELHOUSE="$ROOT/build/wheelhouse"
# What the set-up of .venv was made from (see setup_stamp).
SETUP_STAMP="$VENV/.pelrin-setup"

die() { echo "error: $*" >&2; exit 1; }
note() { echo "==> $*" >&2; }

# A candidate counts only if it really runs and is 3.13 or newer (a pyenv
# shim on PATH may exist and still refuse to run).
python_ok() {
  "$1" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 13) else 1)' >/dev/null 2>&1
}

find_python() {
  local c
  if [ -n "${PELRIN_PYTHON:-}" ]; then
    python_ok "$PELRIN_PYTHON" || die "PELRIN_PYTHON=$PELRIN_PYTHON is not a working Python 3.13+"
    echo "$PELRIN_PYTHON"; return
  fi
  for c in python3.14 python3.13; do
    if command -v "$c" >/dev/null 2>&1 && python_ok "$c"; then command -v "$c"; return; fi
  done
  for c in "$HOME"/.pyenv/versions/3.1[3-9]*/bin/python3 "$HOME"/.local/share/uv/python/cpython-3.1[3-9]*/bin/python3 \
    /usr/bin/python3.14 /usr/bin/python3.13 /usr/bin/python3 python3; do
    if [ -x "$c" ] || command -v "$c" >/dev/null 2>&1; then
      if python_ok "$c"; then echo "$c"; return; fi
    fi
  done
  return 1
}

apt_install() {
  if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1; then
    die "missing system packages ($*); install them with apt-get as root"
  fi
  note "apt-get install $*"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || die "apt-get update failed"
  apt-get install -y -qq --no-install-recommends "$@" >/dev/null || die "apt-get install $* failed"
}

install_system_packages() {
  local missing=() p
  while read -r p; do
    [ -z "$p" ] && continue
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done < "$ROOT/scripts/apt-packages.txt"
  if [ ${#missing[@]} -gt 0 ]; then
    if command -v dpkg >/dev/null 2>&1; then apt_install "${missing[@]}"; fi
  fi
}

no_python() {
  cat >&2 <<'MSG'
error: no Python 3.13 or newer was found, and this system offers none to install
(Debian 12 has no python3.13 package). Get one in one of these ways, then run
this command again; set PELRIN_PYTHON=/path/to/python3.13 if it is not found
on PATH, under ~/.pyenv or under uv's ~/.local/share/uv/python:
  - Debian 13 (trixie) or newer, as root: apt-get install python3.13-dev python3.13-venv
  - uv (https://docs.astral.sh/uv/): uv python install 3.13
  - pyenv (https://github.com/pyenv/pyenv): pyenv install 3.13
MSG
  exit 1
}

# Whether apt can install python3.13 here (Debian 13 can, Debian 12 cannot).
apt_offers_python313() {
  [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1 || return 1
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null 2>&1 || return 1
  local candidate
  candidate="$(apt-cache policy python3.13 2>/dev/null | awk '/Candidate:/ {print $2}')"
  [ -n "$candidate" ] && [ "$candidate" != "(none)" ]
}

ensure_python() {
  local py
  if ! py="$(find_python)"; then
    apt_offers_python313 || no_python
    apt_install python3.13-dev python3.13-venv
    py="$(find_python)" || die "no Python 3.13+ found after installing python3.13"
  fi
  # The build needs the interpreter's headers; Debian's python3.13 keeps them
  # in a separate package.
  if ! "$py" -c 'import sysconfig, os, sys; sys.exit(0 if os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")) else 1)'; then
    local v; v="$("$py" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')"
    apt_install "python$v-dev" "python$v-venv"
  fi
  echo "$py"
}

ensure_venv() {
  local py="$1"
  if [ -x "$VENV/bin/python" ] && ! python_ok "$VENV/bin/python"; then rm -rf "$VENV"; fi
  if [ ! -x "$VENV/bin/python" ]; then
    note "creating $VENV with $py"
    "$py" -m venv "$VENV" || die "could not create the virtual environment"
  fi
  # pip's own check takes seconds; the requirements' hash says whether it is due.
  local want have=""
  want="$(sha256sum < "$ROOT/scripts/requirements-dev.txt")"
  [ -f "$VENV/.pelrin-requirements" ] && have="$(cat "$VENV/.pelrin-requirements")"
  if [ "$want" != "$have" ]; then
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check -r "$ROOT/scripts/requirements-dev.txt" \
      || die "pip install of the development requirements failed"
    echo "$want" > "$VENV/.pelrin-requirements"
  fi
}

# Builds the wheel in the persistent build directory $1 (incremental) with
# PELRIN_TESTING=$2 and repairs it into $3 with auditwheel: the shared
# libraries it needs are copied into the wheel and it gets a manylinux tag.
# Testing targets (GoogleTest, the test-only extension) are built in the build
# directory but never put in the wheel.
build_repaired_wheel() {
  local build_dir="$1" testing="$2" out="$3" raw="$1/wheel-raw"
  mkdir -p "$build_dir" "$out"
  rm -rf "$raw"
  local t0=$SECONDS
  PATH="$VENV/bin:$PATH" "$VENV/bin/python" -m pip wheel -q --disable-pip-version-check \
    --no-build-isolation --no-deps -w "$raw" \
    -C build-dir="$build_dir" -C cmake.define.PELRIN_TESTING="$testing" \
    -C cmake.define.PELRIN_WERROR="${PELRIN_WERROR:-OFF}" -C cmake.build-type=Release \
    "$ROOT" || die "building the wheel failed"
  local t1=$SECONDS
  rm -f "$out"/pelrin_native-*.whl
  # The tag is pinned so that a newer symbol (glibc, libstdc++) creeping into
  # the module fails here instead of quietly narrowing where the wheel installs.
  PATH="$VENV/bin:$PATH" "$VENV/bin/auditwheel" repair --plat "manylinux_2_34_$(uname -m)" \
    -w "$out" "$raw"/pelrin_native-*.whl \
    >"$build_dir/auditwheel.log" 2>&1 || { cat "$build_dir/auditwheel.log" >&2; die "auditwheel repair failed"; }
  note "wheel built in $((t1 - t0)) s, repaired in $((SECONDS - t1)) s: $(basename "$out"/pelrin_native-*.whl)"
}

# A hash of everything the installed module is made from: the sources, the
# build files and the development requirements.
setup_stamp() {
  (
    cd "$ROOT"
    find src tools cmake -type f -print0 | sort -z | xargs -0 sha256sum
    sha256sum CMakeLists.txt pyproject.toml README.md scripts/requirements-dev.txt
  ) | sha256sum
}

# Builds the repaired wheel into $WHEELHOUSE and installs it into .venv.
build_module() {
  note "building pelrin_native into $VENV"
  build_repaired_wheel "$BUILD_DIR" ON "$WHEELHOUSE"
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check --no-deps --force-reinstall \
    "$WHEELHOUSE"/pelrin_native-*.whl || die "installing the wheel failed"
}

setup_all() {
  # Hashed first, so that an edit made during the build is not taken as built.
  local stamp; stamp="$(setup_stamp)"
  install_system_packages
  local py; py="$(ensure_python)"
  ensure_venv "$py"
  build_module
  echo "$stamp" > "$SETUP_STAMP"
}

# setup_all, skipped when .venv was set up from exactly these files.
setup_if_changed() {
  if [ -x "$VENV/bin/python" ] && [ -f "$SETUP_STAMP" ] && [ "$(setup_stamp)" = "$(cat "$SETUP_STAMP")" ]; then
    return
  fi
  setup_all
}
