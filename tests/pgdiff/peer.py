"""One viduvurar database and one PostgreSQL 15 database, run side by side.

`Pair` opens a fresh encrypted file and a fresh database of a throw-away
PostgreSQL cluster (bench/sql/postgres.py: Unix socket only, fsync off,
timezone UTC, C locale), runs the same statement on both and returns one
`Outcome` per engine. `differs` says whether two outcomes disagree, after
`canon` has brought both engines' Python values to one form:

  - NULL, booleans, integers and text compare exactly;
  - floating-point numbers (and PostgreSQL's NUMERIC, as float) compare with a
    relative tolerance, NaN equal to NaN;
  - byte strings as bytes; arrays as tuples; JSON documents as parsed values;
  - timestamps with a zone as UTC without one;
  - intervals as (months, days, microseconds) where the engine keeps them apart
    (ours does; psycopg folds months into days, so an interval the peer returns
    compares as days only: cast intervals to text to compare them exactly).

Anything else compares by `repr`, so a generator should cast a value whose
Python form differs between the two engines (tsvector, tsquery, interval) to
text in the statement itself, which also checks its text form.

Both engines run each statement on its own (autocommit). An error on both
sides is agreement unless `strict_errors` asks that the error classes match
as well (`SQLSTATE_CLASS` maps PostgreSQL's two-letter class to ours).
"""
from __future__ import annotations

import dataclasses
import datetime
import decimal
import math
import os
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable

ROOT = Path(__file__).resolve().parents[2]
sys.path.append(str(ROOT / "bench" / "sql"))

import postgres  # noqa: E402  (bench/sql/postgres.py)
import viduvurar as v  # noqa: E402

# PostgreSQL's SQLSTATE class -> our exception class.
SQLSTATE_CLASS = {
    "22": "DataError",
    "23": "IntegrityError",
    "42": "ProgrammingError",
    "0A": "NotSupportedError",
    "21": "ProgrammingError",
    "2B": "IntegrityError",
    "40": "OperationalError",
    "54": "OperationalError",
}


@dataclasses.dataclass
class Query:
    """One statement of a workload: its text, whether row order counts, its
    spelling for PostgreSQL where the dialects differ, a float tolerance."""
    sql: str
    ordered: bool = False
    pg_sql: str | None = None
    rel: float = 1e-9
    params: list | None = None
    # The parameters of PostgreSQL's text when they differ from `params`
    # (an empty list: none, e.g. when `pg_sql` holds the expected value).
    pg_params: list | None = None
    # Absolute float tolerance on top of `rel`: for sums and averages whose
    # rounding depends on the order of addition (scale it to the inputs).
    abs_tol: float = 0.0
    # Maps each row of the reference (canonical values) before the comparison:
    # a value PostgreSQL writes differently on purpose, or the expected value
    # computed from what `ours_ref` reads.
    ref_row: Callable[[tuple], tuple] | None = None
    # Run this text on ours as the reference instead of asking PostgreSQL:
    # for results where the engines differ on purpose (e.g. rank formulas),
    # ours must still agree with itself across access paths.
    ours_ref: str | None = None
    # Optional hook called with each value of both engines' rows (in the
    # canonical form of `canon`); its return value, also canonical, is compared
    # in its place (e.g. JSON text whose spelling differs by design, parsed).
    post: object = None
    # An error on both sides agrees even under strict_errors: the input is
    # refused by both, with error classes that differ on purpose.
    any_error: bool = False
    # Run on both engines, uncompared, when either engine failed the
    # statement: e.g. "ROLLBACK TO SAVEPOINT x" to bring both transactions
    # back to one state (PostgreSQL aborts its transaction on any error,
    # ours only on a failed write).
    after_error: str | None = None
    # Close our file and open it again before the statement (outside a
    # transaction): what the statement meets must have been made durable.
    # True, or one of `REOPEN_WAYS`: which file is opened again.
    reopen: bool | str = False
    # Compare only whether each engine succeeded (for statements whose result
    # form differs by design, e.g. the row count of TRUNCATE).
    status_only: bool = False
    # A further rule under which ours and the reference agree (called with
    # both outcomes after `post`), for a difference the engines have on
    # purpose that no spelling of the statement avoids.
    agree: Callable[[Outcome, Outcome], bool] | None = None
    # PostgreSQL's text split into one statement per source row, run in
    # order (and as a whole: all or nothing) when PostgreSQL refuses the
    # statement itself with SQLSTATE 21000: an ON CONFLICT DO UPDATE whose
    # rows reach one stored row twice, which this engine handles as that
    # many statements of one row each. Their rows (RETURNING) are joined and
    # their counts added. An entry is a text, or (text, parameters).
    pg_row_by_row: list | None = None


def q(s: str) -> str:
    return "'" + s.replace("'", "''") + "'"


def lit(x) -> str:
    """The SQL literal of a Python value, the same text for both engines (REAL
    infinities and NaNs written as casts that both accept)."""
    if x is None:
        return "NULL"
    if isinstance(x, bool):
        return "true" if x else "false"
    if isinstance(x, int):
        return str(x)
    if isinstance(x, float):
        if x == float("inf"):
            return "'Infinity'::real"
        if x == float("-inf"):
            return "'-Infinity'::real"
        if x != x:
            return "-CAST('nan' AS REAL)" if math.copysign(1.0, x) < 0 else "CAST('nan' AS REAL)"
        return repr(x)
    return q(x)


# Values of different classes compare here by class: every number below
# every text (NULL gives NULL). PostgreSQL refuses such comparisons.
VALUE_CLASS = {"int": 0, "real": 0, "text": 1}
COMPARE = {"=": lambda a, b: a == b, "<>": lambda a, b: a != b, "<": lambda a, b: a < b,
           "<=": lambda a, b: a <= b, ">": lambda a, b: a > b, ">=": lambda a, b: a >= b}


def mixed_compare(col: str, col_kind: str, op: str, key: str, branches: list) -> tuple[str, str]:
    """`col op <bound>` whose bound changes type from one outer row to the
    next: a CASE over `key % len(branches)` (`key` an INTEGER of the outer
    row) picking one of `branches`, each (kind, expression of the outer row)
    with kind "int", "real", "text" or "null"; the last is also the ELSE.
    CASE keeps each branch's own type here, so a key bound is converted
    again row by row. Returns (ours, PostgreSQL's): PostgreSQL gets one
    comparison per branch, and for a bound of the other class than `col_kind`
    the truth this engine gives it (by `VALUE_CLASS`), NULL when either side
    is NULL."""
    m = len(branches)
    ours_arms, pg_arms = [], []
    for i, (kind, e) in enumerate(branches):
        head = "ELSE" if i == m - 1 else "WHEN %d THEN" % i
        ours_arms.append("%s %s" % (head, "NULL" if kind == "null" else e))
        pg_arms.append("%s (%s)" % (head, pg_compare(col, col_kind, op, kind, e)))
    return ("%s %s CASE %s %% %d %s END" % (col, op, key, m, " ".join(ours_arms)),
            "CASE %s %% %d %s END" % (key, m, " ".join(pg_arms)))


def key_read(col: str, table: str, key_col: str, key_kind: str, key: str, branches: list) -> tuple[str, str]:
    """A scalar subquery reading `col` of `table`'s row whose key `key_col`
    (of kind `key_kind`) equals a bound that changes type from one outer row
    to the next (`mixed_compare` over `key` and `branches`), or with one
    branch equals that one expression (a key the planner reads as one): the
    key an outer row holds may be absent from the table, NULL, a REAL with
    or without a fraction or a TEXT of digits (no number equals a text
    here). Returns (ours, PostgreSQL's)."""
    if len(branches) == 1:
        kind, e = branches[0]
        ours, pg = "%s = %s" % (key_col, "NULL" if kind == "null" else e), pg_compare(key_col, key_kind, "=", kind, e)
    else:
        ours, pg = mixed_compare(key_col, key_kind, "=", key, branches)
    return "(SELECT %s FROM %s WHERE %s)" % (col, table, ours), "(SELECT %s FROM %s WHERE %s)" % (col, table, pg)


def pg_compare(col: str, col_kind: str, op: str, kind: str, e: str) -> str:
    """PostgreSQL's text of `col op e` for `e` of kind `kind` ("int",
    "real", "text" or "null"): the comparison itself within one class, else
    the truth this engine gives it (`VALUE_CLASS`), NULL when either side
    is NULL."""
    if kind == "null":
        return "NULL::boolean"
    if VALUE_CLASS[kind] == VALUE_CLASS[col_kind]:
        return "%s %s %s" % (col, op, e)
    truth = COMPARE[op](VALUE_CLASS[col_kind], VALUE_CLASS[kind])
    return "CASE WHEN %s IS NULL OR %s IS NULL THEN NULL ELSE %s END" % (col, e, "true" if truth else "false")


def under_savepoint(q: Query, name: str = "stmt") -> list:
    """`q` inside an open transaction, under a savepoint of its own that its
    failure rolls back: one statement's failure takes back that statement
    only on both engines (PostgreSQL aborts its whole transaction on any
    error, ours only on a failed write)."""
    q.after_error = "ROLLBACK TO SAVEPOINT " + name
    return [Query("SAVEPOINT " + name), q, Query("RELEASE SAVEPOINT " + name)]


TX_CONTROL = ("BEGIN", "SAVEPOINT", "ROLLBACK", "RELEASE", "COMMIT")


def in_transaction(q: Query) -> list:
    """`q` as a statement of an explicit transaction: under a savepoint of its
    own, rolled back when either engine fails it (PostgreSQL aborts the whole
    transaction on any error, ours only on a failed write). Transaction
    control passes as it is."""
    if q.sql.startswith(TX_CONTROL):
        return [q]
    return under_savepoint(q)


def transaction_turn(g, k: float, begin: float, end: float, out: list) -> bool:
    """One step of a generator `g` (with `in_tx`, `pick` and `checks()`) that
    opens a write transaction when `k` < `begin` and none is open, or ends
    the open one with COMMIT or ROLLBACK (then reads every table) when `k` <
    `end`; the statements go to `out`. False when the step is no such turn."""
    if k < begin and not g.in_tx:
        g.in_tx = True
        out.append(Query("BEGIN"))
        return True
    if k < end and g.in_tx:
        g.in_tx = False
        out.append(Query(g.pick(["COMMIT", "ROLLBACK"])))
        out.extend(g.checks())
        return True
    return False


def with_reads(g, qs: list, reopen_chance: float) -> list:
    """Statements `qs` of a generator `g` (with `in_tx`, `rng`, `checks()`
    and `probes()`) followed by its reads, the first of them now and then
    after our file was closed and opened again (outside a transaction), as
    they run (`steps`). A generator with `reopen_ways` (some of
    `REOPEN_WAYS`) opens one of them, drawn at random."""
    reads = g.checks() + g.probes()
    reads[0].reopen = not g.in_tx and g.rng.random() < reopen_chance
    ways = getattr(g, "reopen_ways", None)
    if reads[0].reopen and ways:
        reads[0].reopen = g.rng.choice(ways)
    return steps(qs + reads, g.in_tx)


def write_steps(g, n: int, begin: float, end: float, reopen_chance: float) -> list:
    """`n` steps of a generator `g` (`transaction_turn`'s and `with_reads`'
    generator, with `write()`): each opens or ends a write transaction, or
    runs one write and the reads after it; an open transaction is committed
    at the end."""
    out = []
    for _ in range(n):
        if transaction_turn(g, g.rng.random(), begin, end, out):
            continue
        out += with_reads(g, g.write(), reopen_chance)
    if g.in_tx:
        g.in_tx = False
        out.append(Query("COMMIT"))
    return out


def file_intact(pair) -> str | None:
    """An area's `final_check`: our file's own integrity check once the
    workload ran (a text of what is wrong, or None)."""
    report = pair.ours.integrity_check()
    return None if report.get("ok") else "integrity check failed: %r" % (report,)


# The files `Pair.reopen_ours` opens again: the same one, a compacted copy
# our open database writes first (its free space reclaimed, every table and
# index rewritten), or its backup; the seed goes on in the copy.
REOPEN_WAYS = ("reopen", "compact", "backup")


def steps(qs, in_tx: bool) -> list:
    """`qs` as they run: each under a savepoint of its own inside a
    transaction (`in_transaction`), as they are outside one."""
    return [x for q in qs for x in (in_transaction(q) if in_tx else [q])]


class RandomChoices:
    """The random choices every area's generator makes, over its `self.rng`."""
    rng: "random.Random"

    def pick(self, xs):
        return self.rng.choice(xs)

    def chance(self, p):
        return self.rng.random() < p


@dataclasses.dataclass
class Workload:
    """What one seed runs: setup statements, then the compared queries.
    `pg_ctype` opens the PostgreSQL database with that LC_CTYPE."""
    setup: list = dataclasses.field(default_factory=list)
    queries: list = dataclasses.field(default_factory=list)
    pg_ctype: str | None = None
    # Our connection's options for the seed (`storage_options`), kept across
    # reopening.
    ours_options: dict | None = None


def storage_options(rng) -> dict:
    """Our storage settings for one seed: now and then a page cache of a few
    pages (trees and overflow chains read back through eviction) and secure
    delete (freed pages overwritten as they are freed)."""
    opts = {}
    cache = rng.choice([None, None, 16, 64])
    if cache is not None:
        opts["cache_size"] = cache
    if rng.random() < 0.3:
        opts["secure_delete"] = True
    return opts


@dataclasses.dataclass
class Outcome:
    kind: str                  # "rows" | "error"
    rows: list | None = None   # list of tuples of canonical values
    error_class: str = ""      # ours: exception class; PostgreSQL: SQLSTATE
    message: str = ""

    def short(self) -> str:
        if self.kind == "error":
            return "error %s: %s" % (self.error_class, self.message.splitlines()[0] if self.message else "")
        return repr(self.rows)


def canon(x):
    if x is None or isinstance(x, (bool, int, str)):
        return x
    if isinstance(x, float):
        # -0.0 and 0.0 compare equal; one form keeps unordered rows sorting alike.
        return ("float", 0.0 if x == 0 else x)
    if isinstance(x, decimal.Decimal):
        return ("float", float(x))
    if isinstance(x, (bytes, bytearray, memoryview)):
        return bytes(x)
    if isinstance(x, (list, tuple)):
        return tuple(canon(y) for y in x)
    if isinstance(x, dict):
        if set(x) == {"months", "days", "micros"}:
            return ("interval", x["months"] * 30 + x["days"], x["micros"])
        return ("object", tuple(sorted((k, canon(val)) for k, val in x.items())))
    if isinstance(x, datetime.timedelta):
        return ("interval", x.days, x.seconds * 1_000_000 + x.microseconds)
    if isinstance(x, datetime.datetime):
        if x.tzinfo is not None:
            x = x.astimezone(datetime.timezone.utc).replace(tzinfo=None)
        return ("timestamp", x.isoformat())
    if isinstance(x, (datetime.date, datetime.time)):
        return (type(x).__name__, x.isoformat())
    return ("repr", repr(x))


def apply_post(outcome: Outcome, post) -> Outcome:
    """`outcome` with `post` applied to every value of its rows."""
    if post is None or outcome.kind != "rows":
        return outcome
    rows = [tuple(post(x) for x in row) for row in outcome.rows]
    return Outcome("rows", rows=rows)


def same_value(a, b, rel=1e-9, abs_tol=0.0) -> bool:
    if isinstance(a, tuple) and isinstance(b, tuple):
        if len(a) == 2 and len(b) == 2 and a[0] == "float" and b[0] == "float":
            x, y = a[1], b[1]
            if math.isnan(x) or math.isnan(y):
                return math.isnan(x) and math.isnan(y)
            return x == y or math.isclose(x, y, rel_tol=rel, abs_tol=max(abs_tol, 1e-300))
        return len(a) == len(b) and all(same_value(p, q, rel, abs_tol) for p, q in zip(a, b))
    # An integer on one side and a float on the other (e.g. 2 vs 2.0 from
    # different result types) counts as a difference: the types disagree.
    return type(a) is type(b) and a == b


def _sort_key(row):
    return tuple((0, "") if x is None else (1, repr(x)) for x in row)


def differs(ours: Outcome, pg: Outcome, ordered=False, strict_errors=False, rel=1e-9,
            ref_name="postgres", status_only=False, abs_tol=0.0) -> str | None:
    """None when the outcomes agree, else a one-line description naming the
    reference `ref_name`."""
    if status_only and ours.kind == "rows" and pg.kind == "rows":
        return None
    if ours.kind == "error" or pg.kind == "error":
        if ours.kind == pg.kind:
            # a reference run on ours carries our exception class, PostgreSQL its SQLSTATE
            ref_class = pg.error_class if ref_name == "reference" else SQLSTATE_CLASS.get(pg.error_class[:2])
            if strict_errors and ref_class != ours.error_class:
                return "error classes differ: ours %s, %s %s" % (ours.short(), ref_name, pg.short())
            return None
        return "ours %s; %s %s" % (ours.short(), ref_name, pg.short())
    a, b = ours.rows, pg.rows
    if not ordered:
        a, b = sorted(a, key=_sort_key), sorted(b, key=_sort_key)
    if len(a) != len(b) or not all(same_value(x, y, rel, abs_tol) for x, y in zip(a, b)):
        return "rows differ: ours %r; %s %r" % (a[:20], ref_name, b[:20])
    return None


def cursor_outcome(cur, rows=None) -> Outcome:
    """The outcome of a DB-API cursor that ran a statement: its rows (`rows`
    when they were fetched already), or the affected-row count of a statement
    without a result."""
    if cur.description is None:
        return Outcome("rows", rows=[] if cur.rowcount < 0 else [(cur.rowcount,)])
    return Outcome("rows", rows=[tuple(canon(x) for x in row) for row in (cur.fetchall() if rows is None else rows)])


class Pair:
    """A fresh viduvurar file and a fresh PostgreSQL database; `close()` drops both."""

    def __init__(self, folder: str | None = None, options: dict | None = None, pg_ctype: str | None = None):
        reason = postgres.missing()
        if reason:
            raise RuntimeError("PostgreSQL peer unavailable: " + reason)
        self.open_ours(folder, options)
        self.cluster = postgres.cluster()
        self.dbname = self.cluster.new_database(pg_ctype)
        # No server-side prepared statements: a statement repeated after a schema
        # change would fail with "cached plan must not change result type".
        self.pg = postgres.psycopg.connect(**self.cluster.params(self.dbname), autocommit=True,
                                           prepare_threshold=None)

    def open_ours(self, folder: str | None, options: dict | None):
        """Creates our fresh file (in `folder`, else a temporary folder) and connects to it."""
        self._tmp = None if folder else tempfile.TemporaryDirectory(prefix="vidu-pgdiff-")
        self.path = os.path.join(folder or self._tmp.name, "ours.vdb")
        opts = dict(argon2_profile="iot")
        opts.update(options or {})
        self._opts = opts
        self.ours = v.connect(self.path, key="k", options=v.DatabaseOptions(**opts))

    def run_ours(self, sql: str, params=None) -> Outcome:
        try:
            r = self.ours.execute(sql, params) if params else self.ours.execute(sql)
        except v.ReduvezError as e:
            return Outcome("error", error_class=type(e).__name__, message=str(e))
        if r is None or isinstance(r, int):
            return Outcome("rows", rows=[] if r is None else [(r,)])
        return Outcome("rows", rows=[tuple(canon(x) for x in row) for row in r.rows])

    def run_pg(self, sql: str, params=None) -> Outcome:
        try:
            cur = self.pg.execute(*postgres.to_pyformat(sql, params)) if params else self.pg.execute(sql)
        except postgres.psycopg.Error as e:
            return Outcome("error", error_class=e.sqlstate or "", message=str(e))
        self.pg_last_has_rows = cur.description is not None
        return cursor_outcome(cur)

    def run_pg_row_by_row(self, sql: str, params, steps: list) -> Outcome:
        """`sql` on PostgreSQL; when refused with SQLSTATE 21000 (a row
        affected twice), `steps` one after another instead, all or nothing
        (inside an open transaction under a savepoint of their own)."""
        idle = self.pg.info.transaction_status == postgres.psycopg.pq.TransactionStatus.IDLE
        begin, undo, done = (("BEGIN", "ROLLBACK", "COMMIT") if idle else
                             ("SAVEPOINT pgdiff_rows", "ROLLBACK TO SAVEPOINT pgdiff_rows",
                              "RELEASE SAVEPOINT pgdiff_rows"))

        def end(sql_end, outcome):
            # (a reference checked at commit may refuse the COMMIT itself)
            ended = self.run_pg(sql_end)
            if not idle and sql_end == undo:
                self.pg.execute(done)
            return ended if ended.kind == "error" else outcome

        self.pg.execute(begin)
        first = self.run_pg(sql, params)
        if first.kind != "error":
            return end(done, first)
        if first.error_class != "21000":
            return end(undo, first)
        self.pg.execute(undo)
        if idle:
            self.pg.execute(begin)
        rows, count, counted = [], 0, False
        for step in steps:
            text, step_params = (step, None) if isinstance(step, str) else step
            out = self.run_pg(text, step_params)
            if out.kind == "error":
                return end(undo, out)
            if self.pg_last_has_rows:
                rows += out.rows
            else:
                counted = True
                count += out.rows[0][0] if out.rows else 0
        return end(done, Outcome("rows", rows=[(count,)] if counted else rows))

    # Seconds the last `both` or `compare` spent on ours and on the reference.
    last_times = (0.0, 0.0)

    def both(self, sql: str, params=None, pg_sql: str | None = None) -> tuple[Outcome, Outcome]:
        """Runs `sql` on ours and `pg_sql` (default: the same text) on PostgreSQL."""
        t0 = time.perf_counter()
        ours = self.run_ours(sql, params)
        t1 = time.perf_counter()
        pg = self.run_pg(pg_sql or sql, params)
        self.last_times = (t1 - t0, time.perf_counter() - t1)
        return ours, pg

    def compare(self, q: "Query") -> tuple[Outcome, Outcome]:
        """Ours and the reference of one query: PostgreSQL, or ours again
        running `q.ours_ref`; the reference's rows mapped by `q.ref_row`."""
        t0 = time.perf_counter()
        ours = self.run_ours(q.sql, q.params)
        t1 = time.perf_counter()
        if q.ours_ref is not None:
            ref = self.run_ours(q.ours_ref, q.params)
        elif q.pg_row_by_row is not None:
            ref = self.run_pg_row_by_row(q.pg_sql or q.sql, q.params if q.pg_params is None else q.pg_params,
                                         q.pg_row_by_row)
        else:
            ref = self.run_pg(q.pg_sql or q.sql, q.params if q.pg_params is None else q.pg_params)
        self.last_times = (t1 - t0, time.perf_counter() - t1)
        if q.ref_row is not None and ref.kind == "rows":
            ref.rows = [q.ref_row(r) for r in ref.rows]
        return ours, ref

    def reopen_ours(self, way: str = "reopen"):
        """Closes our database and connects to its file again, or (`way` one
        of `REOPEN_WAYS`) to the compacted copy or backup it wrote first."""
        if way != "reopen":
            self._copies = getattr(self, "_copies", 0) + 1
            dest = os.path.join(os.path.dirname(self.path), "ours-%s-%d.vdb" % (way, self._copies))
            getattr(self.ours, way)(dest)
            self.ours.close()
            self.path = dest
        else:
            self.ours.close()
        self.ours = v.connect(self.path, key="k", options=v.DatabaseOptions(**self._opts))

    def close(self):
        try:
            self.ours.close()
            self.pg.close()
            self.cluster.drop_database(self.dbname)
        finally:
            if self._tmp is not None:
                self._tmp.cleanup()


def shutdown():
    """Stops the PostgreSQL cluster (call once at the end of a run)."""
    postgres.shutdown()
