"""Seeded random checks of the VECTOR type and exact vector search against a
float32 reference computed here (PostgreSQL has no vector type, so this area
needs no peer and runs on its own):

    .venv/bin/python tests/pgdiff/vectors.py --seeds 0:50 [--max N]

Each seed makes one table t(id INTEGER PRIMARY KEY, g INTEGER, e VECTOR(d))
with NULL vectors, duplicate vectors (exact ties) and either small integers or
random float32 components, written as NumPy float32 parameters or as text
literals, then checks:

  - text input (`CAST(text AS VECTOR(d))`): brackets, spaces, empty places,
    NaN and infinities, malformed elements and wrong element counts, each with
    the engine's own message;
  - output: the Python value and `CAST(e AS TEXT)` read back to the very
    float32 bits stored;
  - `<->`, `<#>`, `<=>` over literals, parameters and rows against sums taken
    in double precision in index order (NULL for a cosine with a zero norm, the
    dimension-mismatch error);
  - comparisons, BETWEEN, ORDER BY e, MIN/MAX and COUNT(DISTINCT) of the
    column, with and without an index on it, against the value order
    (element count, then each element in the float32 total order);
  - ORDER BY e <op> q [NULLS FIRST|LAST] LIMIT k [OFFSET o] with WHERE
    filters, k beyond the table, in a read snapshot and inside a write
    transaction, after updates and deletes and after reopening the file:
    exactly the reference's rows in its order (distance, then key order; NULL
    distances first unless NULLS LAST), where rounding-level near ties may
    swap.

Tables with NaN and infinite components run only the vector top-k shape
(ORDER BY column <op> query, ascending, with a LIMIT), where distances order
under the IEEE 754 total order; elsewhere ORDER BY compares a NaN equal to
every number. Left out: ANN indexes, whose answers are approximate (their
tests are in tests/sql and tests/python).
"""
from __future__ import annotations

import argparse
import math
import os
import random
import struct
import sys
import tempfile

import numpy as np
import viduvurar as v

OPS = {"<->": "l2", "<#>": "ip", "<=>": "cos"}


def f32(xs) -> np.ndarray:
    return np.asarray(xs, dtype=np.float32)


def distance(op: str, a, b):
    """The engine's arithmetic: float32 components widened to double, sums in index order."""
    a = [float(x) for x in a]
    b = [float(x) for x in b]
    if op == "<->":
        s = 0.0
        for x, y in zip(a, b):
            s += (x - y) * (x - y)
        return math.sqrt(s)
    if op == "<#>":
        s = 0.0
        for x, y in zip(a, b):
            s += x * y
        return -s
    dot = na = nb = 0.0
    for x, y in zip(a, b):
        dot += x * y
        na += x * x
        nb += y * y
    p = math.sqrt(na) * math.sqrt(nb)
    return None if p == 0 else 1 - dot / p


def order_key(vec: np.ndarray):
    """The value order of a VECTOR: element count, then each element in the
    float32 total order (bits as a signed integer, lower 31 bits inverted when
    negative)."""
    bits = np.asarray(vec, dtype=np.float32).view(np.int32).astype(np.int64)
    return (len(bits), tuple(int(b) ^ 0x7FFFFFFF if b < 0 else int(b) for b in bits))


def total_order(x: float) -> int:
    """The IEEE 754 total order of doubles (negative NaNs first, positive NaNs last)."""
    bits = struct.unpack("<q", struct.pack("<d", x))[0]
    return bits ^ 0x7FFFFFFFFFFFFFFF if bits < 0 else bits


CMP = {"=": lambda a, b: a == b, "<>": lambda a, b: a != b, "<": lambda a, b: a < b,
       "<=": lambda a, b: a <= b, ">": lambda a, b: a > b, ">=": lambda a, b: a >= b}


def same_float(x, y, rel=1e-12) -> bool:
    if x is None or y is None:
        return x is None and y is None
    if math.isnan(x) or math.isnan(y):
        return math.isnan(x) and math.isnan(y)
    return x == y or math.isclose(x, y, rel_tol=rel, abs_tol=1e-300)


def same_vector(got, want: np.ndarray) -> bool:
    got = f32(got)
    return got.shape == want.shape and got.tobytes() == want.tobytes()


def literal(vec: np.ndarray, rng: random.Random) -> str:
    """A text literal for `vec` in one of the spellings the parser takes."""
    parts = [repr(float(x)) if not math.isfinite(x) or rng.random() < 0.5 else np.format_float_positional(x)
             for x in vec]
    parts = ["NaN" if p == "nan" else p for p in parts]
    sep = rng.choice([",", ", ", " , "])
    body = sep.join(parts)
    return rng.choice(["[%s]", " [%s] ", "[ %s ]"]) % body


class Checker:
    def __init__(self, seed: int, out):
        self.seed, self.out, self.found = seed, out, 0
        self.rng = random.Random(seed)
        self._tmp = tempfile.TemporaryDirectory(prefix="vidu-vectors-")
        self.path = os.path.join(self._tmp.name, "v.vdb")
        self.db = self._connect()

    def _connect(self):
        return v.connect(self.path, key="k", options=v.DatabaseOptions(argon2_profile="iot"))

    def reopen(self):
        self.db.close()
        self.db = self._connect()

    def close(self):
        self.db.close()
        self._tmp.cleanup()

    def report(self, sql, params, why):
        self.found += 1
        shown = "" if params is None else "\n  params: %r" % ([p.tolist() if isinstance(p, np.ndarray) else p
                                                             for p in params],)
        print("seed %d: %s%s\n  %s\n" % (self.seed, sql, shown, why), file=self.out)

    def run(self, sql, params=None):
        """(rows, None) or (None, "Class: message")."""
        try:
            r = self.db.execute(sql, params) if params else self.db.execute(sql)
        except v.ReduvezError as e:
            return None, "%s: %s" % (type(e).__name__, e)
        return (r.rows if r is not None and not isinstance(r, int) else []), None

    def expect_error(self, sql, params, want):
        rows, err = self.run(sql, params)
        if err != want:
            self.report(sql, params, "expected error %r, got %s" % (want, err or rows))

    # -- the checks ----------------------------------------------------------

    def text_input(self, d: int):
        rng = self.rng
        for _ in range(12):
            vec = self.random_vector(d, special=True)
            text = literal(vec, rng)
            sql = "SELECT CAST('%s' AS VECTOR(%d))" % (text, d)
            rows, err = self.run(sql)
            if err or not same_vector(rows[0][0], vec):
                self.report(sql, None, "expected %r, got %s" % (vec.tolist(), err or rows))
        # Empty places add no element; a literal of the wrong length or with a bad element is refused.
        vec = self.random_vector(d)
        pieces = [np.format_float_positional(x) for x in vec]
        text = "[," + ",,".join(pieces) + ",]"
        rows, err = self.run("SELECT CAST('%s' AS VECTOR(%d))" % (text, d))
        if err or not same_vector(rows[0][0], vec):
            self.report(text, None, "empty places: expected %r, got %s" % (vec.tolist(), err or rows))
        for extra in (-1, 1):
            n = d + extra
            if n < 0:
                continue
            text = "[%s]" % ",".join(str(rng.randint(-9, 9)) for _ in range(n))
            self.expect_error("SELECT CAST('%s' AS VECTOR(%d))" % (text, d), None,
                              "DataError: invalid value: vector literal has %d elements, expected %d" % (n, d))
        bad = rng.choice(["x", "1..2", "1e", "--1", "0x10", "[1", "1]", "1 2", "nanx"])
        pieces = [str(rng.randint(-9, 9)) for _ in range(d)]
        pieces[rng.randrange(d)] = bad
        text = ",".join(pieces)
        if not (text.startswith("[") and text.endswith("]")):
            self.expect_error("SELECT CAST('%s' AS VECTOR(%d))" % (text, d), None,
                              "DataError: invalid value: invalid vector element: '%s'" % bad)

    def random_vector(self, d: int, special=False, grid=False) -> np.ndarray:
        rng = self.rng
        if grid:
            return f32([rng.randint(-3, 3) for _ in range(d)])
        xs = []
        for _ in range(d):
            r = rng.random()
            if special and r < 0.08:
                xs.append(rng.choice([math.nan, math.inf, -math.inf, 0.0, -0.0, 1e-45, 3.4028235e38]))
            elif r < 0.2:
                xs.append(rng.randint(-5, 5))
            else:
                xs.append(rng.uniform(-10, 10) * 10 ** rng.randint(-3, 3))
        return f32(xs)

    def distances(self, d: int, rows: dict):
        rng = self.rng
        for _ in range(10):
            a, b = self.random_vector(d, special=True), self.random_vector(d, special=rng.random() < 0.3)
            if rng.random() < 0.15:
                a = f32([0] * d)
            op = rng.choice(list(OPS))
            want = distance(op, a, b)
            for sql, params in (
                    ("SELECT CAST('%s' AS VECTOR(%d)) %s CAST('%s' AS VECTOR(%d))"
                     % (literal(a, rng), d, op, literal(b, rng), d), None),
                    ("SELECT $1 %s $2" % op, [a, b])):
                if params and not (np.isfinite(a).all() and np.isfinite(b).all()):
                    continue  # the binding refuses non-finite vector parameters
                got, err = self.run(sql, params)
                if err or not same_float(got[0][0], want):
                    self.report(sql, params, "expected %r, got %s" % (want, err or got))
        # Rows against a parameter, every operator in one statement.
        q = self.random_vector(d)
        got, err = self.run("SELECT id, e <-> $1, e <#> $1, e <=> $1 FROM t", [q])
        if err:
            self.report("distances of rows", [q], err)
        else:
            for rid, *ds in got:
                e = rows[rid]
                want = [None, None, None] if e is None else [distance(op, e, q) for op in OPS]
                if not all(same_float(x, y) for x, y in zip(ds, want)):
                    self.report("SELECT id, e <-> $1, e <#> $1, e <=> $1 FROM t", [q],
                                "row %d: expected %r, got %r" % (rid, want, ds))
        bad = f32([1.0] * d)
        bad[rng.randrange(d)] = rng.choice([math.nan, math.inf])
        try:
            self.db.execute("SELECT $1", [bad])
            self.report("SELECT $1", [bad], "a non-finite vector parameter was accepted")
        except ValueError as e:
            if str(e) != "vector parameter contains non-finite values (NaN or inf)":
                self.report("SELECT $1", [bad], "unexpected refusal: %s" % e)
        other = d + rng.choice([-1, 1]) if d > 1 else 2
        if any(e is not None for e in rows.values()):
            self.expect_error("SELECT e <-> $1 FROM t WHERE e IS NOT NULL", [self.random_vector(other)],
                              "DataError: invalid value: vector dimension mismatch: %d vs %d" % (d, other))

    def output(self, rows: dict):
        got, err = self.run("SELECT id, e, CAST(e AS TEXT) FROM t")
        if err:
            return self.report("SELECT id, e, CAST(e AS TEXT) FROM t", None, err)
        for rid, e, text in got:
            want = rows[rid]
            if want is None:
                ok = e is None and text is None
            else:
                back = f32([float(x) for x in text.strip("[]").split(",")]) if text != "[]" else f32([])
                ok = same_vector(e, want) and same_vector(back, want)
            if not ok:
                self.report("SELECT id, e, CAST(e AS TEXT) FROM t", None,
                            "row %d: stored %r, read %r / %r" % (rid, None if want is None else want.tolist(), e, text))

    def comparisons(self, d: int, rows: dict, label: str):
        """=, <>, <, <=, >, >=, BETWEEN, ORDER BY, MIN/MAX and DISTINCT on the
        column against the value order (with an index on e in half the seeds)."""
        rng = self.rng
        present = [e for e in rows.values() if e is not None]
        for _ in range(6):
            finite = [e for e in present if np.isfinite(e).all()]
            q = rng.choice(finite) if finite and rng.random() < 0.4 else self.random_vector(d, grid=True)
            op = rng.choice(list(CMP))
            sql = "SELECT id FROM t WHERE e %s $1" % op
            want = sorted(rid for rid, e in rows.items() if e is not None and CMP[op](order_key(e), order_key(q)))
            got, err = self.run(sql, [q])
            if err or sorted(r[0] for r in got) != want:
                self.report(sql, [q], "%s: expected %r, got %s" % (label, want, err or sorted(r[0] for r in got)))
        lo, hi = sorted([self.random_vector(d, grid=True), self.random_vector(d, grid=True)], key=order_key)
        sql = "SELECT id FROM t WHERE e BETWEEN $1 AND $2"
        want = sorted(rid for rid, e in rows.items()
                      if e is not None and order_key(lo) <= order_key(e) <= order_key(hi))
        got, err = self.run(sql, [lo, hi])
        if err or sorted(r[0] for r in got) != want:
            self.report(sql, [lo, hi], "%s: expected %r, got %s" % (label, want, err or sorted(r[0] for r in got)))
        sql = "SELECT id FROM t ORDER BY e, id"
        want = [rid for _, rid in sorted(((0, ()) if e is None else (1, order_key(e)), rid) for rid, e in rows.items())]
        got, err = self.run(sql)
        if err or [r[0] for r in got] != want:
            self.report(sql, None, "%s: expected %r, got %s" % (label, want, err or [r[0] for r in got]))
        sql = "SELECT MIN(e), MAX(e), COUNT(DISTINCT e) FROM t"
        got, err = self.run(sql)
        keys = sorted({order_key(e) for e in present})
        if err:
            self.report(sql, None, "%s: %s" % (label, err))
        elif keys:
            lo_v = min(present, key=order_key)
            hi_v = max(present, key=order_key)
            if not (same_vector(got[0][0], lo_v) and same_vector(got[0][1], hi_v) and got[0][2] == len(keys)):
                self.report(sql, None, "%s: expected %r, %r, %d, got %r" % (
                    label, lo_v.tolist(), hi_v.tolist(), len(keys), got))

    def topk(self, d: int, rows: dict, groups: dict, label: str):
        rng = self.rng
        for _ in range(8):
            op = rng.choice(list(OPS))
            q = self.random_vector(d, grid=rng.random() < 0.5)
            where, keep = "", (lambda rid: True)
            r = rng.random()
            if r < 0.3:
                x = rng.randint(0, 3)
                where, keep = " WHERE g = %d" % x, (lambda rid, x=x: groups[rid] == x)
            elif r < 0.45:
                x = rng.randint(0, 3)
                where, keep = " WHERE g < %d OR id %% 5 = 0" % x, (lambda rid, x=x: groups[rid] < x or rid % 5 == 0)
            elif r < 0.55:
                where, keep = " WHERE e IS NOT NULL", (lambda rid: rows[rid] is not None)
            desc = rng.random() < 0.2 and not self.special
            nulls = rng.choice(["", " NULLS FIRST", " NULLS LAST"])
            nulls_first = nulls == " NULLS FIRST" or (nulls == "" and not desc)
            if desc:
                nulls = " DESC" + nulls
            k = rng.choice([1, 2, 3, 5, 10, len(rows) + 3])
            offset = rng.choice([None, 0, 1, 3, len(rows)])
            limited = rng.random() < 0.85 or self.special
            tail = (" LIMIT %d" % k + ("" if offset is None else " OFFSET %d" % offset)) if limited else ""
            qexpr, params = ("$1", [q]) if rng.random() < 0.6 else ("CAST('%s' AS VECTOR(%d))" % (literal(q, rng), d), None)
            # The ORDER BY spelled as the expression, its alias, its position or
            # with the operands swapped (all three distances are symmetric).
            order = rng.choice(["e %s %s" % (op, qexpr)] if self.special else
                               ["e %s %s" % (op, qexpr), "dist", "2", "%s %s e" % (qexpr, op)])
            sql = "SELECT id, e %s %s AS dist FROM t%s ORDER BY %s%s%s" % (op, qexpr, where, order, nulls, tail)
            keyed = []
            for rid in sorted(rows):
                if not keep(rid):
                    continue
                dist = None if rows[rid] is None else distance(op, rows[rid], q)
                null_key = -math.inf if nulls_first != desc else math.inf
                keyed.append((null_key if dist is None else dist, rid, dist))
            # Equal distances keep key order, in both directions.
            keyed.sort(key=lambda t: t[1])
            keyed.sort(key=lambda t: total_order(t[0]), reverse=desc)
            if limited:
                start = offset or 0
                keyed = keyed[start:start + k]
            got, err = self.run(sql, params)
            if err:
                self.report(sql, params, "%s: %s" % (label, err))
                continue
            want = [(rid, dist) for _, rid, dist in keyed]
            if [g[0] for g in got] == [w[0] for w in want] and all(same_float(g[1], w[1]) for g, w in zip(got, want)):
                continue
            # Rows whose distances differ only by rounding may swap; anything else is a fault.
            if len(got) == len(want) and all(
                    g[0] in rows and keep(g[0]) and same_float(g[1], w[1], rel=1e-9)
                    and same_float(g[1], None if rows[g[0]] is None else distance(op, rows[g[0]], q))
                    for g, w in zip(got, want)):
                continue
            self.report(sql, params, "%s: expected %r, got %r" % (label, want, got))

    def workload(self):
        rng = self.rng
        d = rng.choice([1, 2, 3, 4, 8, 16])
        grid = rng.random() < 0.5
        # Some tables hold NaN and infinite components: only the vector top-k
        # shape defines where their distances sort.
        self.special = rng.random() < 0.25
        self.text_input(d)
        self.run("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, e VECTOR(%d))" % d)
        if rng.random() < 0.5:
            self.run("CREATE INDEX t_e ON t (e)")
        rows, groups = {}, {}
        n = rng.choice([0, 1, 5, 20, 60])
        pool = [self.random_vector(d, grid=grid) for _ in range(max(1, n // 3))]
        for rid in rng.sample(range(1, 4 * n + 2), n):
            e = None if rng.random() < 0.1 else (rng.choice(pool) if rng.random() < 0.3 else self.random_vector(d, grid=grid))
            if e is not None and self.special and rng.random() < 0.3:
                e = e.copy()
                e[rng.randrange(d)] = rng.choice([math.nan, math.inf, -math.inf])
            g = rng.randint(0, 3)
            if e is None or (np.isfinite(e).all() and rng.random() < 0.5):
                sql, params = "INSERT INTO t VALUES ($1, $2, $3)", [rid, g, e]
            else:
                sql, params = "INSERT INTO t VALUES ($1, $2, CAST('%s' AS VECTOR(%d)))" % (literal(e, rng), d), [rid, g]
            _, err = self.run(sql, params)
            if err:
                self.report(sql, params, err)
            rows[rid], groups[rid] = e, g
        self.output(rows)
        self.distances(d, rows)
        self.topk(d, rows, groups, "read")
        self.comparisons(d, rows, "read")
        # Inside a write transaction, over its own uncommitted changes.
        self.run("BEGIN")
        self.mutate(d, rows, groups, grid)
        self.topk(d, rows, groups, "write transaction")
        self.comparisons(d, rows, "write transaction")
        self.run("COMMIT")
        self.topk(d, rows, groups, "after commit")
        self.reopen()
        self.output(rows)
        self.topk(d, rows, groups, "after reopen")
        self.comparisons(d, rows, "after reopen")

    def mutate(self, d, rows, groups, grid):
        rng = self.rng
        for _ in range(rng.randint(1, 6)):
            r = rng.random()
            if rows and r < 0.35:
                rid = rng.choice(sorted(rows))
                self.run("DELETE FROM t WHERE id = $1", [rid])
                del rows[rid], groups[rid]
            elif rows and r < 0.7:
                rid = rng.choice(sorted(rows))
                e = None if rng.random() < 0.15 else self.random_vector(d, grid=grid)
                self.run("UPDATE t SET e = $1 WHERE id = $2", [e, rid])
                rows[rid] = e
            else:
                rid = max(rows, default=0) + rng.randint(1, 3)
                e = self.random_vector(d, grid=grid)
                if self.special and rng.random() < 0.3:
                    e[rng.randrange(d)] = rng.choice([math.nan, math.inf, -math.inf])
                g = rng.randint(0, 3)
                self.run("INSERT INTO t VALUES ($1, $2, CAST('%s' AS VECTOR(%d)))" % (literal(e, rng), d), [rid, g])
                rows[rid], groups[rid] = e, g


def main(argv=None) -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--seeds", default="0:20", help="FROM:TO (TO excluded)")
    ap.add_argument("--max", type=int, default=200, help="stop after this many disagreements")
    args = ap.parse_args(argv)
    lo, hi = (int(x) for x in args.seeds.split(":"))
    total = 0
    for seed in range(lo, hi):
        c = Checker(seed, sys.stdout)
        try:
            c.workload()
        finally:
            c.close()
        total += c.found
        if total >= args.max:
            break
    print("%d disagreement(s) over seeds %d:%d" % (total, lo, hi))
    return 1 if total else 0


if __name__ == "__main__":
    sys.exit(main())
