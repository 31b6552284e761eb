#!/usr/bin/env bash
# Runs a command holding the tree's lock, build/.tree.lock, the one
# scripts/bootstrap.sh holds: steps that install into .venv or the system
# (pip, apt) wait for each other when several make targets run at once in one
# tree, e.g. two `make pgdiff` started together.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mkdir -p "$root/build"
exec flock "$root/build/.tree.lock" "$@"
