#!/usr/bin/env bash
# Data files written by an older build and by this tree, each opened by the
# other: builds tests/tools/file_exchange.cpp against an older commit (in a
# temporary git worktree) and against this tree, lets each build write a file
# by the same seeded workload, then has each build open the other's file,
# run the whole-file integrity check, compare every table with the workload,
# commit more work on it and check again (also after a reopen).
#
#   scripts/cross-build-files.sh [OLD_COMMIT] [SEED]
#
# OLD_COMMIT defaults to 387ff41, the tree before the work on small commits
# (page maps sized to the transaction, digests kept in memory, batched IVs,
# flat pending-free tables). This tree's tool is built in build/py (`make
# build` first). Needs a second build of the engine, so it is not part of
# the default test run: `make cross-build-files`. Exit status 0 when both
# directions pass.
set -euo pipefail
old_rev=${1:-387ff41}
seed=${2:-20261215}
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-3}
work=$(mktemp -d)
old_tree="$work/old-tree"
cleanup() {
  git -C "$root" worktree remove --force "$old_tree" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
export PATH="$root/.venv/bin:$PATH"

echo "== building file_exchange at $old_rev"
git -C "$root" worktree add --detach "$old_tree" "$old_rev" >/dev/null
cp "$root/tests/tools/file_exchange.cpp" "$old_tree/tests/tools/"
# The tool needs only the storage layers: a library of src/common and
# src/storage (declared in src/, so per-file compile options apply) spares
# building the SQL layers of the older tree.
cat >>"$old_tree/src/CMakeLists.txt" <<'EOF'
file(GLOB_RECURSE FILE_EXCHANGE_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/common/*.cpp
     ${CMAKE_CURRENT_SOURCE_DIR}/storage/*.cpp)
add_library(file_exchange_storage STATIC ${FILE_EXCHANGE_SOURCES})
target_include_directories(file_exchange_storage PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(file_exchange_storage PUBLIC $<TARGET_PROPERTY:viduvurar_engine,INTERFACE_LINK_LIBRARIES>)
add_executable(file_exchange ${CMAKE_SOURCE_DIR}/tests/tools/file_exchange.cpp)
target_link_libraries(file_exchange PRIVATE file_exchange_storage)
EOF
cmake -S "$old_tree" -B "$work/old-build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIDUVURAR_BUILD_TESTS=OFF \
  -DVIDUVURAR_BUILD_PYTHON=OFF -DVIDUVURAR_BUILD_BENCH=OFF >"$work/old-configure.log" 2>&1 ||
  { cat "$work/old-configure.log"; exit 1; }
cmake --build "$work/old-build" -j "$jobs" --target file_exchange >"$work/old-build.log" 2>&1 ||
  { tail -40 "$work/old-build.log"; exit 1; }
old_bin="$work/old-build/src/file_exchange"

echo "== building file_exchange in this tree"
cmake --build "$root/build/py" -j "$jobs" --target file_exchange >"$work/new-build.log" 2>&1 ||
  { tail -40 "$work/new-build.log"; exit 1; }
new_bin="$root/build/py/tests/file_exchange"

mkdir -p "$work/files"
echo "== $old_rev writes"
"$old_bin" write "$work/files/old.vdb" "$seed"
echo "== this tree writes"
"$new_bin" write "$work/files/new.vdb" "$seed"
echo "== this tree opens the file of $old_rev"
"$new_bin" check "$work/files/old.vdb" "$seed"
echo "== $old_rev opens the file of this tree"
"$old_bin" check "$work/files/new.vdb" "$seed"
echo "== both directions passed"
