"""SQL workloads side by side: viduvurar, Python's sqlite3 and DuckDB, one run.

The data is generated once (seeded) and loaded into each engine before the timed
part; every workload is timed per engine on its own fresh file database, and the
report gives the time of each engine and viduvurar's ratio to SQLite (and to
DuckDB where the workload means the same thing there). A workload viduvurar
refuses (NotSupportedError or another engine error) is reported as
"unsupported" with the engine's message, never left out.

    .venv/bin/python bench/sql/run.py                 # full sizes
    .venv/bin/python bench/sql/run.py --rows 100000 --inserts 10000   # quick
    .venv/bin/python bench/sql/run.py --only insert,order_by
    .venv/bin/python bench/sql/run.py --defaults       # every engine at its defaults

Tuned settings (equal where the engines have the knob; see bench/README.md):
page size 8192 bytes, cache PAGES pages of it (sqlite3 cache_size, viduvurar
cache_size, DuckDB memory_limit of the same bytes), durability per workload
(viduvurar sync_mode "off"/"full" against SQLite synchronous=OFF/FULL in WAL
mode, foreign keys on), DuckDB on one thread.

With --defaults every engine keeps its own defaults instead, as a new user
meets them: viduvurar DatabaseOptions() but the "iot" key derivation (256
cached pages, sync "full"), sqlite3 as Python opens a file (its page size,
journal and synchronous FULL, a 2 MB cache), DuckDB with no memory limit; a
workload's sync mode is then each engine's default. Only what the workloads'
meaning needs stays: autocommit statements, foreign keys on, one DuckDB thread.

The run ends with a space report: the files each engine wrote for the same
data, ours also after compact().
"""

from __future__ import annotations

import argparse
import datetime
import gc
import importlib.util
import random
import re
import shutil
import sqlite3
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import viduvurar as v

import postgres

try:
    import duckdb
except ImportError:  # the benchmark target installs it; run without it otherwise
    duckdb = None

PAGE_SIZE = 8192
CACHE_PAGES = 16384  # 128 MiB
DEFAULTS = False  # --defaults: every engine at its own default settings


# ---------------------------------------------------------------- engines

class Unsupported(Exception):
    """The engine refused the workload's SQL."""


class Engine:
    name = ""

    def __init__(self, path: Path, sync: str):
        self.path, self.sync = path, sync

    def execute(self, sql: str, params=None): ...
    def rows(self, sql: str, params=None) -> list: ...
    def close(self): ...

    def between_repeats(self):
        """Untimed, before each repeat of a read-only workload: nothing by default."""


class Vidu(Engine):
    name = "viduvurar"

    def __init__(self, path, sync, profile="iot"):
        super().__init__(path, sync)
        opts = (v.DatabaseOptions(argon2_profile=profile) if DEFAULTS
                else v.DatabaseOptions(argon2_profile=profile, sync_mode=sync, cache_size=CACHE_PAGES))
        self.db = v.connect(str(path), key="bench", options=opts)

    def execute(self, sql, params=None):
        try:
            return self.db.execute(sql, params) if params is not None else self.db.execute(sql)
        except v.ReduvezError as e:
            raise Unsupported(f"{type(e).__name__}: {e}") from None

    def rows(self, sql, params=None):
        try:
            return (self.db.query(sql, params) if params is not None else self.db.query(sql)).rows
        except v.ReduvezError as e:
            raise Unsupported(f"{type(e).__name__}: {e}") from None

    def between_repeats(self):
        # A compiled SELECT keeps its last result for the commit generation it
        # read; one small commit elsewhere makes every repeat compute its
        # result again, as the peers do, instead of timing that cache.
        tick = getattr(self, "_tick", 0)
        if tick == 0:
            self.execute("CREATE TABLE bench_generation (n INTEGER PRIMARY KEY)")
        self._tick = tick + 1
        self.execute(f"INSERT INTO bench_generation VALUES ({self._tick})")

    def close(self):
        self.db.close()


_DOLLAR = re.compile(r"\$(\d+)")


class Lite(Engine):
    name = "sqlite3"

    def __init__(self, path, sync):
        super().__init__(path, sync)
        self.db = sqlite3.connect(str(path), isolation_level=None)
        tuned = (f"page_size={PAGE_SIZE}", "journal_mode=WAL", f"synchronous={sync.upper()}",
                 f"cache_size={CACHE_PAGES}")
        for pragma in (() if DEFAULTS else tuned) + ("foreign_keys=ON",):
            self.db.execute(f"PRAGMA {pragma}")
        self.cur = self.db.cursor()

    def execute(self, sql, params=None):
        # $N placeholders become SQLite's ?N (the same positional meaning).
        self.cur.execute(_DOLLAR.sub(r"?\1", sql), params or ())

    def rows(self, sql, params=None):
        return self.cur.execute(_DOLLAR.sub(r"?\1", sql), params or ()).fetchall()

    def close(self):
        self.db.close()


Pg = postgres.Pg  # a fresh database of a temporary PostgreSQL 15 cluster


class Duck(Engine):
    name = "duckdb"

    def __init__(self, path, sync):
        super().__init__(path, sync)
        self.db = duckdb.connect(str(path))
        self.db.execute("SET threads = 1")
        if not DEFAULTS:
            self.db.execute(f"SET memory_limit = '{CACHE_PAGES * PAGE_SIZE // (1 << 20)}MB'")

    def execute(self, sql, params=None):
        self.db.execute(sql, params) if params is not None else self.db.execute(sql)

    def rows(self, sql, params=None):
        return (self.db.execute(sql, params) if params is not None else self.db.execute(sql)).fetchall()

    def close(self):
        self.db.close()


# ---------------------------------------------------------------- data

@dataclass
class Data:
    rows: int
    inserts: int
    wide: list = field(default_factory=list)       # (id, n, x, s, flag): five mixed-type columns
    small: list = field(default_factory=list)      # (id, a, s) for single-row inserts
    _dated: list | None = None                     # wide rows plus a TIMESTAMP column, made on first use
    _keyed: list | None = None                     # (id, k10, k1k, k100k, v, r), made on first use

    @staticmethod
    def make(rows: int, inserts: int, seed: int = 20261214) -> "Data":
        rnd = random.Random(seed)
        words = ["alpha", "Beta", "gamma", "Delta", "epsilon", "Zeta", "eta", "Theta", "iota", "Kappa"]
        d = Data(rows, inserts)
        ids = list(range(1, rows + 1))
        rnd.shuffle(ids)
        d.wide = [(i, rnd.randrange(1_000_000), rnd.random() * 1000.0,
                   f"{rnd.choice(words)}-{rnd.randrange(100_000):05d}", None if i % 7 == 0 else rnd.randrange(50))
                  for i in ids]
        d.small = [(i, rnd.randrange(1_000_000), f"name-{i}") for i in range(1, inserts + 1)]
        return d

    def dated(self) -> list:
        """The wide rows with a TIMESTAMP (as 'YYYY-MM-DD HH:MM:SS' text) spread over 2024-2025."""
        if self._dated is None:
            rnd = random.Random(15)
            base = datetime.datetime(2024, 1, 1)
            span = 2 * 365 * 86400
            self._dated = [r + ((base + datetime.timedelta(seconds=rnd.randrange(span))).strftime("%Y-%m-%d %H:%M:%S"),)
                           for r in self.wide]
        return self._dated

    def keyed(self) -> list:
        """Rows with TEXT grouping keys of 10, 1,000 and 100,000 distinct values."""
        if self._keyed is None:
            rnd = random.Random(28)
            self._keyed = [(i, f"k{rnd.randrange(10)}", f"k{rnd.randrange(1000):03d}", f"k{rnd.randrange(100_000):05d}",
                            rnd.randrange(1_000_000), rnd.random() * 1000.0) for i in range(1, self.rows + 1)]
        return self._keyed


WIDE_DDL = "CREATE TABLE {t} (id INTEGER PRIMARY KEY, n INTEGER, x REAL, s TEXT, g INTEGER)"
SMALL_DDL = "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)"
DATED_DDL = "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, x REAL, s TEXT, g INTEGER, ts TIMESTAMP)"
KEYED_DDL = "CREATE TABLE t (id INTEGER PRIMARY KEY, k10 TEXT, k1k TEXT, k100k TEXT, v INTEGER, r REAL)"


def literal(value) -> str:
    if value is None:
        return "NULL"
    if isinstance(value, str):
        return "'" + value.replace("'", "''") + "'"
    return repr(value)


def load(e: Engine, table: str, rows: list, batch: int = 500) -> None:
    """Untimed setup: multi-row literal INSERTs in one transaction (COPY for PostgreSQL)."""
    if isinstance(e, Pg):
        return e.load_rows(table, rows)
    e.execute("BEGIN")
    for k in range(0, len(rows), batch):
        chunk = rows[k:k + batch]
        e.execute(f"INSERT INTO {table} VALUES " + ",".join("(" + ",".join(map(literal, r)) + ")" for r in chunk))
    e.execute("COMMIT")


# ---------------------------------------------------------------- workloads

@dataclass
class Workload:
    name: str
    group: str
    setup: Callable[[Engine, Data], None]
    run: Callable[[Engine, Data], object]
    sync: str = "off"
    reads: bool = False        # read-only: best of several runs, setup shared with the next read-only workload
    duck: bool = True          # DuckDB runs it (it is not built for single-row writes: those leave it out)
    pg: bool = False           # PostgreSQL runs it (bench/sql/postgres.py): where neither other peer does the work
    lite: bool = True          # sqlite3 runs it (off where it has no such function)
    target: str = ""


def no_setup(e, d):
    pass


def small_table(e, d):
    e.execute(SMALL_DDL)


def wide_table(e, d):
    e.execute(WIDE_DDL.format(t="t"))
    load(e, "t", d.wide)


def insert_param(e, d, n=None, txn=False):
    rows = d.small[: n or d.inserts]
    if txn:
        e.execute("BEGIN")
    for r in rows:
        e.execute("INSERT INTO t VALUES ($1, $2, $3)", list(r))
    if txn:
        e.execute("COMMIT")


def insert_literal(e, d, n=None, txn=False):
    rows = d.small[: n or d.inserts]
    if txn:
        e.execute("BEGIN")
    for i, a, s in rows:
        e.execute(f"INSERT INTO t VALUES ({i}, {a}, '{s}')")
    if txn:
        e.execute("COMMIT")


def upsert_setup(e, d):
    e.execute("CREATE TABLE c (id INTEGER PRIMARY KEY, n INTEGER NOT NULL)")


def upsert_run(e, d):
    e.execute("BEGIN")
    for k in range(d.inserts):
        e.execute("INSERT INTO c VALUES ($1, 1) ON CONFLICT (id) DO UPDATE SET n = n + 1", [k % 1000])
    e.execute("COMMIT")


def insert_select_setup(e, d):
    wide_table(e, d)
    e.execute(WIDE_DDL.format(t="t2"))


def indexed_setup(e, d):
    e.execute(WIDE_DDL.format(t="t"))
    for col in ("n", "x", "s"):
        e.execute(f"CREATE INDEX t_{col} ON t ({col})")


def indexed_run(e, d):
    e.execute("BEGIN")
    for r in d.wide:
        e.execute("INSERT INTO t VALUES ($1, $2, $3, $4, $5)", list(r))
    e.execute("COMMIT")


def fk_setup(e, d):
    e.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY, name TEXT)")
    e.execute("INSERT INTO parent VALUES (1, 'one')")
    e.execute("CREATE TABLE child (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES parent(id), v INTEGER)")


def fk_run(e, d):
    e.execute("BEGIN")
    for i, a, _ in d.small:
        e.execute("INSERT INTO child VALUES ($1, 1, $2)", [i, a])
    e.execute("COMMIT")


def two_halves(e, d):
    half = len(d.wide) // 2
    e.execute(WIDE_DDL.format(t="a"))
    e.execute(WIDE_DDL.format(t="b"))
    # b overlaps a by half of its rows, so every set operator has work on both sides.
    load(e, "a", d.wide[:half])
    load(e, "b", d.wide[half // 2: half + half // 2])


def view_setup(e, d):
    wide_table(e, d)
    e.execute("CREATE VIEW cheap AS SELECT id, n, x, s FROM t WHERE x < 500")


def dated_table(e, d):
    e.execute(DATED_DDL)
    load(e, "t", d.dated())


def keyed_table(e, d):
    e.execute(KEYED_DDL)
    load(e, "t", d.keyed())


def query(sql):
    return lambda e, d: len(e.rows(sql))


def spelled(default: str, **by_engine: str):
    """One computation in each engine's own spelling (keyed by engine name)."""
    return lambda e, d: len(e.rows(by_engine.get(e.name, default)))


def count_where(expr: str):
    return query(f"SELECT count(*) FROM t WHERE {expr}")


# The month of a TIMESTAMP: SQLite keeps it as text and formats it; the others truncate it.
DATE_MONTH = "SELECT count(*) FROM t WHERE date_trunc('month', ts) = TIMESTAMP '2024-03-01 00:00:00'"
DATE_MONTH_SQLITE = "SELECT count(*) FROM t WHERE strftime('%Y-%m', ts) = '2024-03'"

GROUPED = "SELECT {k}, COUNT(*), SUM(v), AVG(r), MIN(v), MAX(v) FROM t GROUP BY {k}"
RUNNING_SUM = "SELECT id, v, SUM(v) OVER (ORDER BY id ROWS UNBOUNDED PRECEDING) FROM t"
RANK_PARTITION = "SELECT id, k1k, v, RANK() OVER (PARTITION BY k1k ORDER BY v) FROM t"
# Frames from the row to the partition's end: rows leave each frame at its start.
SUFFIX_SUM = ("SELECT id, v, SUM(v) OVER (PARTITION BY k10 ORDER BY id ROWS BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING), "
              "MAX(v) OVER (PARTITION BY k10 ORDER BY id ROWS BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING) FROM t")


def recursive_count(e, d):
    got = e.rows("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 9999) "
                 "SELECT count(*) FROM c")
    return got[0][0]


WORKLOADS = [
    Workload("insert_param_autocommit_off", "insert", small_table, insert_param, duck=False, target="<= 1.0"),
    Workload("insert_literal_autocommit_off", "insert", small_table, insert_literal, duck=False, target="<= 1.0"),
    Workload("insert_param_autocommit_full", "insert", small_table,
             lambda e, d: insert_param(e, d, n=max(1, d.inserts // 10)), sync="full", duck=False, target="<= 1.0"),
    Workload("insert_literal_autocommit_full", "insert", small_table,
             lambda e, d: insert_literal(e, d, n=max(1, d.inserts // 10)), sync="full", duck=False, target="<= 1.0"),
    Workload("insert_param_one_txn", "insert", small_table, lambda e, d: insert_param(e, d, txn=True), duck=False,
             target="<= 1.0"),
    Workload("insert_literal_one_txn", "insert", small_table, lambda e, d: insert_literal(e, d, txn=True),
             duck=False, target="<= 1.0"),
    Workload("upsert_counter_1000_keys", "insert", upsert_setup, upsert_run, duck=False, target="<= 1.0"),
    Workload("insert_select_all", "insert", insert_select_setup,
             lambda e, d: e.execute("INSERT INTO t2 SELECT * FROM t"), target="<= 1.5"),
    Workload("insert_three_indexes", "insert", indexed_setup, indexed_run, duck=False, target="<= 1.5"),
    Workload("insert_child_rows_fk", "insert", fk_setup, fk_run, duck=False, target="<= 1.5"),
    Workload("read_all_rows", "read", wide_table, query("SELECT id, n, x, s, g FROM t"), reads=True, target="<= 1.5"),
    Workload("order_by_integer", "order_by", wide_table, query("SELECT * FROM t ORDER BY n"),
             reads=True, target="<= 1.5"),
    Workload("order_by_nocase_text", "order_by", wide_table, query("SELECT * FROM t ORDER BY s COLLATE NOCASE"),
             reads=True, target="<= 1.5"),
    Workload("order_by_two_keys", "order_by", wide_table, query("SELECT * FROM t ORDER BY g, n"),
             reads=True, target="<= 1.5"),
    Workload("order_by_limit_offset", "order_by", wide_table,
             query("SELECT * FROM t ORDER BY n LIMIT 10 OFFSET 10"), reads=True, target="<= 1.5"),
    Workload("distinct_mod_1000", "sets", wide_table, query("SELECT DISTINCT n % 1000 FROM t"),
             reads=True, target="<= 1.5"),
    Workload("union", "sets", two_halves, query("SELECT n, s FROM a UNION SELECT n, s FROM b"),
             reads=True, target="<= 1.5"),
    Workload("intersect", "sets", two_halves, query("SELECT n, s FROM a INTERSECT SELECT n, s FROM b"),
             reads=True, target="<= 1.5"),
    Workload("except", "sets", two_halves, query("SELECT n, s FROM a EXCEPT SELECT n, s FROM b"),
             reads=True, target="<= 1.5"),
    Workload("recursive_cte_9999", "sets", no_setup, recursive_count, reads=True, target="<= 1.5"),
    Workload("view_filtered", "sets", view_setup, query("SELECT id, s FROM cheap WHERE n < 100000"),
             reads=True, target="<= 1.5"),
    Workload("view_as_table_query", "sets", view_setup,
             query("SELECT id, s FROM t WHERE x < 500 AND n < 100000"), reads=True, target="<= 1.5"),
    Workload("filter_arithmetic", "filter", dated_table, count_where("n * 3 + g > 1500000"),
             reads=True, target="<= 1.5"),
    Workload("filter_in_list_10", "filter", dated_table,
             count_where("g IN (1, 3, 5, 7, 11, 13, 17, 19, 23, 29)"), reads=True, target="<= 1.5"),
    Workload("filter_between", "filter", dated_table, count_where("x BETWEEN 250.0 AND 750.0"),
             reads=True, target="<= 1.5"),
    Workload("filter_case", "filter", dated_table,
             count_where("CASE WHEN g IS NULL THEN 0 WHEN g < 10 THEN n ELSE n * 2 END > 500000"),
             reads=True, target="<= 1.5"),
    Workload("filter_like_infix", "filter", dated_table, count_where("s LIKE '%ta-1%'"),
             reads=True, target="<= 1.5"),
    Workload("filter_date_month", "filter", dated_table, spelled(DATE_MONTH, sqlite3=DATE_MONTH_SQLITE),
             reads=True, target="<= 1.5"),
    Workload("group_by_10_keys", "aggregate", keyed_table, query(GROUPED.format(k="k10")),
             reads=True, target="<= 1.5"),
    Workload("group_by_100k_keys", "aggregate", keyed_table, query(GROUPED.format(k="k100k")),
             reads=True, target="<= 1.5"),
    Workload("window_running_sum", "aggregate", keyed_table, query(RUNNING_SUM), reads=True, target="<= 1.5"),
    Workload("window_rank_partition", "aggregate", keyed_table, query(RANK_PARTITION), reads=True, target="<= 1.5"),
    Workload("window_suffix_sum", "aggregate", keyed_table, query(SUFFIX_SUM), reads=True, target="<= 1.5"),
]


_group_modules = []


def group_modules() -> list:
    """The group modules of bench/sql/groups/, loaded once. Each defines
    `workloads(h)`, h being this module (engines, Data, Workload, helpers), and
    returns its Workload list; it may define `space(h)`, a (label, setup,
    engine names) triple whose data the space report loads. A group lives in its own file so that
    adding one never touches another's."""
    if not _group_modules:
        for f in sorted((Path(__file__).resolve().parent / "groups").glob("*.py")):
            spec = importlib.util.spec_from_file_location(f"bench_sql_group_{f.stem}", f)
            mod = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(mod)
            _group_modules.append(mod)
    return _group_modules


def group_workloads() -> list:
    here = sys.modules[__name__]
    return [w for mod in group_modules() for w in mod.workloads(here)]


def target_of(w: Workload) -> str:
    """A workload's target. At the engines' defaults an autocommitted statement
    is durable on both sides, so its line is the format's sync floor (about 2x:
    two syncs a commit where SQLite's journal pays its own), not the tuned 1.0."""
    if DEFAULTS and "autocommit" in w.name:
        return "sync floor (about 2)"
    return w.target


# ---------------------------------------------------------------- runner

def timed(fn) -> float:
    gc.collect()
    gc.disable()
    try:
        t0 = time.perf_counter()
        fn()
        return time.perf_counter() - t0
    finally:
        gc.enable()


def engines(with_duck: bool, with_pg: bool = False):
    out = [Vidu, Lite]
    if with_duck and duckdb is not None:
        out.append(Duck)
    if with_pg and not postgres.missing():
        out.append(Pg)
    return out


class Runner:
    """Runs workloads per engine. Consecutive read-only workloads with the same
    setup share one loaded database per engine; a write workload gets a fresh one."""

    def __init__(self, d: Data, kinds, tmp: Path, repeats: int):
        self.d, self.kinds, self.tmp, self.repeats = d, kinds, tmp, repeats
        self.shared = {}  # engine name -> (setup, engine, directory)

    def _drop(self, name):
        if name in self.shared:
            _, e, where = self.shared.pop(name)
            e.close()
            shutil.rmtree(where, ignore_errors=True)

    def _engine(self, kind, w: Workload):
        held = self.shared.get(kind.name)
        if w.reads and held and held[0] is w.setup:
            return held[1]
        self._drop(kind.name)
        where = self.tmp / f"{w.name}.{kind.name}"
        where.mkdir()
        e = kind(where / "db", w.sync)
        self.shared[kind.name] = (w.setup, e, where)
        try:
            w.setup(e, self.d)
        except BaseException:
            self._drop(kind.name)
            raise
        return e

    def run(self, w: Workload) -> dict:
        result = {}
        for kind in self.kinds:
            if (kind is Duck and not w.duck) or (kind is Pg and not w.pg) or (kind is Lite and not w.lite):
                continue
            try:
                e = self._engine(kind, w)
                times = []
                for _ in range(self.repeats if w.reads else 1):
                    if w.reads and hasattr(e, "between_repeats"):
                        e.between_repeats()
                    times.append(timed(lambda: w.run(e, self.d)))
                result[kind.name] = min(times)
            except Unsupported as err:
                result[kind.name] = f"unsupported ({err})"
            except Exception as err:  # a peer's failure is reported, not hidden
                first_line = (str(err).splitlines() or [""])[0]  # one table cell
                result[kind.name] = f"failed ({type(err).__name__}: {first_line})"
            if not w.reads:
                self._drop(kind.name)
        return result

    def close(self):
        for name in list(self.shared):
            self._drop(name)


SORTS = ("SELECT * FROM t ORDER BY n", "SELECT * FROM t ORDER BY s COLLATE NOCASE", "SELECT * FROM t ORDER BY g, n")


def cancel_token_ratio(d: Data, tmp: Path, repeats: int, setup=wide_table, sqls=SORTS) -> list:
    """The queries again with an untripped CancelToken installed, against the tokenless run."""
    out = []
    where = tmp / "cancel"
    where.mkdir()
    e = Vidu(where / "db", "off")
    try:
        setup(e, d)
        for sql in sqls:
            try:
                plain = min(timed(lambda: e.rows(sql)) for _ in range(repeats))
                e.db.set_cancel(v.CancelToken())
                token = min(timed(lambda: e.rows(sql)) for _ in range(repeats))
                e.db.set_cancel(None)
                out.append((sql, plain, token))
            except Unsupported as err:
                out.append((sql, f"unsupported ({err})", None))
    finally:
        e.close()
        shutil.rmtree(where, ignore_errors=True)
    return out


def connect_times(tmp: Path) -> list:
    out = []
    for profile in ("iot", "desktop", "server"):
        where = tmp / f"connect-{profile}"
        where.mkdir()
        path = where / "db"
        Vidu(path, "off", profile).close()  # create
        opts = v.DatabaseOptions(argon2_profile=profile, cache_size=CACHE_PAGES)
        best = min(timed(lambda: v.connect(str(path), key="bench", options=opts).close()) for _ in range(3))
        out.append((profile, best))
        shutil.rmtree(where, ignore_errors=True)
    return out


def files_bytes(where: Path, prefix: str = "") -> int:
    return sum(f.stat().st_size for f in where.iterdir() if f.is_file() and f.name.startswith(prefix))


def space_report(kinds, d: Data, tmp: Path, groups: list) -> list:
    """Each engine loads the same data into a fresh file database and closes it;
    the bytes of every file it wrote (ours also after compact(), which writes a
    copy with the free pages reclaimed). Which data: the wide table of --rows
    rows, and the data of each chosen group that names some (`space(h)`)."""
    here = sys.modules[__name__]
    sets = [(f"wide table, {d.rows:,} rows", wide_table, None)]
    sets += [mod.space(here) for mod in group_modules()
             if hasattr(mod, "space") and (not groups or Path(mod.__file__).stem in groups)]
    out = []
    for label, setup, names in sets:
        sizes = {}
        for kind in kinds:
            if kind is Pg or (names and kind.name not in names):
                continue
            where = tmp / f"space.{kind.name}"
            where.mkdir()
            try:
                e = kind(where / "db", "off")
                try:
                    setup(e, d)
                    if kind is Vidu:
                        (where / "compacted").mkdir()
                        e.db.compact(str(where / "compacted" / "db"))
                        sizes["compacted"] = files_bytes(where / "compacted")
                finally:
                    e.close()
                sizes[kind.name] = files_bytes(where)
            except Unsupported as err:
                sizes[kind.name] = f"unsupported ({err})"
            except Exception as err:  # reported, not hidden
                sizes[kind.name] = f"failed ({type(err).__name__}: {(str(err).splitlines() or [''])[0]})"
            finally:
                shutil.rmtree(where, ignore_errors=True)
        out.append((label, sizes))
    return out


def fmt_bytes(n) -> str:
    if n is None:
        return "-"
    if isinstance(n, str):
        return n
    return f"{n / 1e6:.1f} MB"


def fmt_time(t) -> str:
    if t is None:  # the engine does not run the workload
        return "-"
    if isinstance(t, str):
        return t
    return f"{t * 1000:.1f} ms" if t < 1 else f"{t:.2f} s"


def ratio(ours, peer) -> str:
    if isinstance(ours, (int, float)) and isinstance(peer, (int, float)) and peer > 0:
        return f"{ours / peer:.2f}"
    return "-"


def print_token_table(what: str, rows: list) -> None:
    print(f"\n| {what} with an untripped CancelToken | tokenless | with token | ratio (target <= 1.1) |")
    print("|---|---|---|---|")
    for sql, plain, token in rows:
        print(f"| `{sql}` | {fmt_time(plain)} | {fmt_time(token) if token else '-'} | {ratio(token, plain)} |")


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--rows", type=int, default=1_000_000, help="rows of the read, sort, set, filter and aggregate workloads")
    p.add_argument("--inserts", type=int, default=100_000, help="single-row INSERTs per insert workload")
    p.add_argument("--repeat", type=int, default=3, help="runs of each read-only workload (best is kept)")
    p.add_argument("--only", default="", help="comma-separated workload names or groups")
    p.add_argument("--no-duckdb", action="store_true")
    p.add_argument("--no-postgres", action="store_true", help="leave out the PostgreSQL 15 peer")
    p.add_argument("--dir", default=None, help="where the database files go (default: a temporary directory)")
    p.add_argument("--defaults", action="store_true",
                   help="every engine at its default settings (ours: DatabaseOptions() but the 'iot' key derivation)")
    args = p.parse_args(argv)
    global DEFAULTS
    DEFAULTS = args.defaults

    picked = [s for s in args.only.split(",") if s]
    everything = WORKLOADS + group_workloads()
    chosen = [w for w in everything if not picked or w.name in picked or w.group in picked]
    print(f"# viduvurar {v.__version__}, sqlite {sqlite3.sqlite_version}, "
          f"duckdb {duckdb.__version__ if duckdb else 'not installed'}; rows={args.rows} inserts={args.inserts}; "
          f"{'default settings' if DEFAULTS else 'tuned settings'}")
    t0 = time.perf_counter()
    d = Data.make(args.rows, args.inserts)
    print(f"# data generated in {time.perf_counter() - t0:.1f} s")
    with_pg = not args.no_postgres and any(w.pg for w in chosen)
    kinds = engines(not args.no_duckdb, with_pg)
    if with_pg:
        print(f"# postgresql: {postgres.missing() or 'PostgreSQL 15, temporary cluster'}")

    base = Path(args.dir) if args.dir else None
    with tempfile.TemporaryDirectory(dir=base) as tmp_name:
        tmp = Path(tmp_name)
        print("| workload | target | viduvurar | sqlite3 | duckdb | postgresql | ratio to sqlite3 | ratio to duckdb "
              "| ratio to postgresql |")
        print("|---|---|---|---|---|---|---|---|---|")
        runner = Runner(d, kinds, tmp, args.repeat)
        ours_by_name = {}
        try:
            for w in chosen:
                r = runner.run(w)
                ours, lite, duck, pg = (r.get(k) for k in ("viduvurar", "sqlite3", "duckdb", "postgresql"))
                ours_by_name[w.name] = ours
                print(f"| {w.name} | {target_of(w)} | {fmt_time(ours)} | {fmt_time(lite)} | {fmt_time(duck)} | "
                      f"{fmt_time(pg)} | {ratio(ours, lite)} | {ratio(ours, duck)} | {ratio(ours, pg)} |", flush=True)
        finally:
            runner.close()
            postgres.shutdown()
        if "view_filtered" in ours_by_name and "view_as_table_query" in ours_by_name:
            print(f"\nviduvurar, view against the same query on the table: "
                  f"{ratio(ours_by_name['view_filtered'], ours_by_name['view_as_table_query'])} (target 1.0)")
        if not picked or "order_by" in picked or "cancel" in picked:
            print_token_table("sort", cancel_token_ratio(d, tmp, args.repeat))
        if not picked or "aggregate" in picked or "cancel" in picked:
            windows = (RUNNING_SUM, RANK_PARTITION)
            print_token_table("window", cancel_token_ratio(d, tmp, args.repeat, keyed_table, windows))
        if not picked or "space" in picked or "notes" in picked:
            print("\n| space: the same data in each engine's files | viduvurar | after compact() | sqlite3 | duckdb "
                  "| ratio to sqlite3 | compacted to sqlite3 |")
            print("|---|---|---|---|---|---|---|")
            for label, sizes in space_report(kinds, d, tmp, picked):
                ours, lite = sizes.get("viduvurar"), sizes.get("sqlite3")
                print(f"| {label} | {fmt_bytes(ours)} | {fmt_bytes(sizes.get('compacted'))} | {fmt_bytes(lite)} | "
                      f"{fmt_bytes(sizes.get('duckdb'))} | {ratio(ours, lite)} | "
                      f"{ratio(sizes.get('compacted'), lite)} |", flush=True)
        if not picked or "connect" in picked:
            print("\n| connect (open an existing file) | time |")
            print("|---|---|")
            for profile, t in connect_times(tmp):
                print(f"| argon2_profile=\"{profile}\" | {fmt_time(t)} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
