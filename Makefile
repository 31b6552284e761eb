# The two commands of the README are `make demo` and `make test`; both
# bootstrap whatever is missing (scripts/bootstrap.sh) first.
SHELL := /bin/bash
ROOT := $(abspath .)
VENV := $(ROOT)/.venv
PY := $(VENV)/bin/python
BUILD := $(ROOT)/build/py
JOBS ?= $(shell nproc)
export PATH := $(VENV)/bin:$(PATH)
export CMAKE_BUILD_PARALLEL_LEVEL ?= $(JOBS)

.PHONY: all bootstrap build demo test test-cpp test-python test-slow test-crash sanitize tsan bench bench-sql bench-memory pgdiff fuzz fuzz-seeds cross-build-files format clean

all: build

bootstrap:
	@scripts/bootstrap.sh

# The engine, the extension module and every test binary, in the one build tree.
build: bootstrap
	@scripts/with-tree-lock.sh cmake --build $(BUILD)

demo: build
	@$(PY) examples/demo.py
	@$(PY) examples/memory_erasure.py
	@$(BUILD)/examples/storage_tour

test: build
	@scripts/run-tests.sh

test-cpp: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE slow

test-python: build
	@VIDUVURAR_PROBE_DIR=$(BUILD)/tests/python $(PY) -m pytest -n $${PYTEST_WORKERS:-$(JOBS)} tests/python tests/scripts tests/sql

# Longer suites (crash loops, fuzz replays with more time, big files).
test-slow: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L slow

# The durability suites at a chosen size: CRASH_KILLS kills in all,
# WORKLOAD_ROUNDS extra commits in the power-loss and I/O-fault workload
# (more cut points and faults), POWER_LOSS_SHUFFLES reordered images per
# cut point. Example: make test-crash CRASH_KILLS=20000 WORKLOAD_ROUNDS=100
CRASH_KILLS ?= 2000
WORKLOAD_ROUNDS ?= 30
POWER_LOSS_SHUFFLES ?= 16
test-crash: build
	@CRASH_KILLS=$(CRASH_KILLS) WORKLOAD_ROUNDS=$(WORKLOAD_ROUNDS) POWER_LOSS_SHUFFLES=$(POWER_LOSS_SHUFFLES) \
	  $(BUILD)/tests/test_durability --gtest_brief=1

# The default suites under AddressSanitizer and UndefinedBehaviorSanitizer, in a tree of
# their own (the long "slow" runs stay out): every ctest entry, then the Python suites
# of `make test` (tests/python, tests/scripts, tests/sql) against the sanitized
# extension, loaded from build/asan/pkg with the sanitizer runtimes preloaded into the
# interpreter (the run first checks that the module it imports is that one). Python
# allocates through malloc there, so that reads past a Python buffer are caught too;
# leak detection is off there, since the interpreter keeps objects until the process
# ends. Both parts run even when the first fails; the status is non-zero when either
# failed (any sanitizer report aborts its process: -fno-sanitize-recover). -O1 keeps
# the instrumented build affordable; the checks are the same as at -O2.
SANITIZER_RUNTIMES = $$(c++ -print-file-name=libasan.so) $$(c++ -print-file-name=libubsan.so)
# The interpreter with the sanitized extension of build/asan/pkg and the runtimes preloaded.
ASAN_ENV = LD_PRELOAD="$(SANITIZER_RUNTIMES)" UBSAN_OPTIONS=print_stacktrace=1 \
  PYTHONMALLOC=malloc PYTHONPATH=$(ROOT)/build/asan/pkg VIDUVURAR_PROBE_DIR=$(ROOT)/build/asan/tests/python
ASAN_PYTHON = $(ASAN_ENV) ASAN_OPTIONS=detect_leaks=0 $(PY)
# The same with leak detection, its stderr read by scripts/leak-filter.py, which keeps
# the leak reports holding a frame of src/ and fails when one is left: the full
# unwinder (the stacks go through the interpreter), the command's own exit status
# kept by the leak check at exit (exitcode=0), any other ASan error an abort.
ASAN_LEAK_PYTHON = $(PY) scripts/leak-filter.py -- env $(ASAN_ENV) \
  ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0:exitcode=0:abort_on_error=1 $(PY)
sanitize: bootstrap
	@cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" \
	  -DVIDUVURAR_SANITIZE=address,undefined -DVIDUVURAR_BUILD_PYTHON=ON -DPython_EXECUTABLE=$(PY) >/dev/null
	@cmake --build build/asan
	@mkdir -p build/asan/pkg/viduvurar
	@cp --remove-destination python/viduvurar/*.py build/asan/src/python/_core*.so build/asan/pkg/viduvurar/
	@status=0; \
	(cd build/asan && UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS) -LE slow) || status=1; \
	$(ASAN_PYTHON) -c 'import sys, viduvurar._core as m; sys.exit(0 if m.__file__.startswith("$(ROOT)/build/asan/pkg/") \
	  else "the sanitized run imported " + m.__file__)' || status=1; \
	$(ASAN_PYTHON) -m pytest -p no:cacheprovider tests/python tests/scripts tests/sql || status=1; \
	exit $$status

# The GoogleTest suites under ThreadSanitizer (scripts/tsan.sh), in build/tsan (GCC,
# -O1 -g1): test_common, test_storage and test_sql, which hold the threaded tests
# (TSAN_ALL=1: every ctest entry but the "slow" ones; TSAN_TESTS=<ctest -R regex> picks
# some), then the Python tests that start threads (TSAN_PYTHON_TESTS; among them
# several connections over one database, test_shared_connections.py) against the
# instrumented extension, with libtsan preloaded into the interpreter. What TSan
# cannot see inside the uninstrumented oneTBB and glibc is muted by
# scripts/tsan.supp, each entry with its reason. Any report fails the run. Cost on a
# busy machine: about an hour to build, test_storage about twelve minutes and
# test_sql about seven under it, the Python part about three (not part of CI).
tsan: bootstrap
	@JOBS=$(JOBS) scripts/tsan.sh

bench: bootstrap
	@APT_INSTALL_TAG=bench scripts/apt-install.sh $$(grep -hEv '^\s*(#|$$)' scripts/apt-packages-bench.txt scripts/apt-packages-bench-sql.txt)
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIDUVURAR_BUILD_BENCH=ON -DVIDUVURAR_ENGINE_OPTIMISATION= \
	  -DVIDUVURAR_BUILD_TESTS=OFF -DVIDUVURAR_BUILD_PYTHON=OFF >/dev/null
	@cmake --build build/bench
	@$(PY) -m pip install -q --disable-pip-version-check -r bench/sql/requirements.txt -r bench/llm/requirements.txt
	@echo "benchmarks built in build/bench/bench; see bench/README.md"

# The SQL workloads against sqlite3, DuckDB and (where a workload asks) PostgreSQL 15
# (bench/sql/run.py); BENCH_SQL_ARGS picks sizes and workloads,
# e.g. make bench-sql BENCH_SQL_ARGS="--rows 100000 --inserts 10000"
BENCH_SQL_ARGS ?=
bench-sql: bootstrap
	@APT_INSTALL_TAG=bench scripts/apt-install.sh $$(grep -Ev '^\s*(#|$$)' scripts/apt-packages-bench-sql.txt)
	@$(PY) -m pip install -q --disable-pip-version-check -r bench/sql/requirements.txt
	@$(PY) bench/sql/run.py $(BENCH_SQL_ARGS)

# The memory store against chromadb, lancedb and sqlite3 (bench/memory/run.py, the
# engine's side in build/bench/bench/bench_memory); BENCH_MEMORY_ARGS picks sizes and
# workloads, e.g. make bench-memory BENCH_MEMORY_ARGS="--sizes 10000 --only store"
BENCH_MEMORY_ARGS ?=
bench-memory: bench
	@$(PY) -m pip install -q --disable-pip-version-check -r bench/memory/requirements.txt
	@$(PY) bench/memory/run.py $(BENCH_MEMORY_ARGS)

# Seeded random workloads on viduvurar and PostgreSQL 15 side by side (tests/pgdiff/);
# not part of `make test`. PGDIFF_ARGS: an area and the driver's options,
# e.g. make pgdiff PGDIFF_ARGS="query --seeds 0:200 --strict-errors"; the areas `vectors`
# and `conns` run tests/pgdiff/vectors.py and conns.py, which need no PostgreSQL.
# PGDIFF_ASAN=1 runs it against the extension that `make sanitize` built
# (build/asan/pkg), under AddressSanitizer and UBSan (PGDIFF_LEAKS=1 beside it: with leak
# detection, failing on a leak report with a frame of src/, see ASAN_LEAK_PYTHON);
# PGDIFF_TSAN=1 against the one that `make tsan` built (build/tsan/pkg), under
# ThreadSanitizer (scripts/tsan.sh python).
PGDIFF_ARGS ?= query --seeds 0:20
PGDIFF_STANDALONE = vectors conns
PGDIFF_SCRIPT = $(if $(filter $(PGDIFF_STANDALONE),$(firstword $(PGDIFF_ARGS))),$(firstword $(PGDIFF_ARGS)).py $(wordlist 2,99,$(PGDIFF_ARGS)),run.py $(PGDIFF_ARGS))
pgdiff: bootstrap
	@APT_INSTALL_TAG=bench scripts/with-tree-lock.sh scripts/apt-install.sh $$(grep -Ev '^\s*(#|$$)' scripts/apt-packages-bench-sql.txt)
	@scripts/with-tree-lock.sh $(PY) -m pip install -q --disable-pip-version-check -r bench/sql/requirements.txt \
	  -r tests/pgdiff/requirements.txt
	@$(if $(PGDIFF_ASAN),$(if $(PGDIFF_LEAKS),$(ASAN_LEAK_PYTHON),$(ASAN_PYTHON)),$(if $(PGDIFF_TSAN),scripts/tsan.sh python,$(PY))) tests/pgdiff/$(PGDIFF_SCRIPT)

# The libFuzzer targets (tests/fuzz/), built with clang in build/fuzz, each run
# for FUZZ_SECONDS; FUZZ_TARGETS picks some, FUZZ_JOBS runs several at once.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
fuzz: bootstrap
	@scripts/fuzz.sh $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# Rewrites the seed corpora of tests/fuzz/corpus/ with inputs made by the engine.
fuzz-seeds: bootstrap
	@scripts/fuzz.sh seeds

# Files of an older build and of this tree opened by each other (needs a
# second build of the engine; OLD_COMMIT picks the older tree).
OLD_COMMIT ?= 387ff41
cross-build-files: build
	@JOBS=$(JOBS) scripts/cross-build-files.sh $(OLD_COMMIT)

format:
	@APT_INSTALL_TAG=format scripts/apt-install.sh clang-format
	@clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build
