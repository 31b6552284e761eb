#!/usr/bin/env bash
# Brings a fresh machine to a built, installed viduvurar: Debian packages,
# a Python 3.13 virtual environment, pinned Python packages, and the
# extension module installed into .venv. Idempotent: every step is skipped
# when its result is already there, and the build is incremental.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
venv="$root/.venv"
log() { printf '[bootstrap] %s\n' "$*" >&2; }

# One bootstrap at a time per tree: two at once (two `make pgdiff` started
# together) would install into one .venv and build the module in one build
# tree, each breaking the other's build. The lock is held until this script
# ends; a second run waits for it and then finds every step done.
# scripts/with-tree-lock.sh takes the same lock for the make targets' own
# package steps.
mkdir -p build
exec 9>build/.tree.lock
flock 9

# 1. Debian packages (the list lives in scripts/apt-packages.txt).
mapfile -t pkgs < <(grep -Ev '^\s*(#|$)' scripts/apt-packages.txt)
APT_INSTALL_TAG=bootstrap scripts/apt-install.sh "${pkgs[@]}"

# 2. A CPython 3.13 and the virtual environment.
find_python() {
  local c
  if c=$(command -v python3.13 2>/dev/null) && "$c" -c 'import sys' >/dev/null 2>&1; then
    echo "$c"; return 0
  fi
  for c in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13; do
    if [ -x "$c" ] && "$c" -c 'import sys' >/dev/null 2>&1; then echo "$c"; return 0; fi
  done
  return 1
}
if [ ! -x "$venv/bin/python" ]; then
  py=$(find_python) || { echo "error: CPython 3.13 is required: put python3.13 on PATH or install it under pyenv (\$PYENV_ROOT/versions/3.13.x)" >&2; exit 1; }
  log "creating .venv with $py"
  "$py" -m venv "$venv"
fi

# 3. Pinned Python packages (re-run only when requirements.txt changes).
req_stamp="$venv/.requirements.sha256"
req_sum=$(sha256sum requirements.txt | cut -d' ' -f1)
if [ ! -f "$req_stamp" ] || [ "$(cat "$req_stamp")" != "$req_sum" ]; then
  log "installing Python packages from requirements.txt"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check "$(grep -E '^pip==' requirements.txt)"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check -r requirements.txt
  echo "$req_sum" > "$req_stamp"
fi

# 4. Build and install the package when a source is newer than the last install
#    or the build tree is gone (make clean).
pkg_stamp="$venv/.viduvurar-installed"
if [ ! -f "$pkg_stamp" ] || [ ! -f build/py/build.ninja ] ||
  [ -n "$(find src python cmake CMakeLists.txt pyproject.toml -newer "$pkg_stamp" -print -quit)" ]; then
  log "building and installing viduvurar into .venv"
  touch "$pkg_stamp.new"
  # With CI set (the value cmake/BuildSpeed.cmake reads), pip's build compiles
  # every target of the tree, the tests' too, instead of the module alone: in
  # one build the tests' sources keep both cores busy while the module's last
  # sources compile and link, where two builds left one core idle at the end of
  # the first and waited for pip in between. Elsewhere `make build` builds the
  # rest after the install, as before.
  build_targets=()
  what="the module"
  case "${CI:-}" in
    "" | 0 | false | FALSE | no | NO) ;;
    *) build_targets=(--config-settings=build.targets=all); what="the tree" ;;
  esac
  # pip hides the compiler's output; it goes to a log, and its warnings are
  # shown, so that a warning in the module's sources is never missed.
  mkdir -p build
  install_log="$root/build/module-install.log"
  if ! PATH="$venv/bin:$PATH" CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
    "$venv/bin/python" -m pip install -v --disable-pip-version-check --no-build-isolation --no-deps \
    "${build_targets[@]}" . > "$install_log" 2>&1; then
    tail -n 60 "$install_log" >&2
    log "building $what failed; the whole output is in $install_log"
    exit 1
  fi
  if grep -q "warning:" "$install_log"; then
    grep -B2 -A6 "warning:" "$install_log" >&2
    log "the build of $what printed the compiler warnings above (whole output: $install_log)"
  fi
  mv "$pkg_stamp.new" "$pkg_stamp"
fi
