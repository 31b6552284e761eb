"""A seeded random workload that checks the all-or-nothing promises of the
write path against a Python model of the committed rows.

The schema of one case: a parent `p` (integer key, a UNIQUE NOT NULL code,
a CHECKed count, a plain, a partial and an expression index, a JSONB
document under a GIN index, a text under a full-text index), a child `c`
with a composite key, a UNIQUE column and a reference to `p` whose ON
DELETE action the seed picks (CASCADE, SET NULL, RESTRICT), a grandchild
`d` that RESTRICTs deletes of `c` (so a cascade can fail two levels down),
an `audit` table written by row and statement triggers (a row trigger
divides by zero for one value, failing on the row that carries it; a
statement trigger over the transition table of `d` fails once every row of
a three-row insert is in), and materialized views over `p`. One seed in
four builds the same tables without references and triggers instead, so
that writes take the compiled plans and the in-place, range and leaf-walk
forms that references and triggers keep them off.

The statements: multi-row INSERT (literals or parameters) with a fault at a
random row (duplicate key or code, CHECK, NOT NULL, an overflow or a
division by zero evaluated for that row only, a key too large for the
UNIQUE index), INSERT ... SELECT of the table into itself, UPDATEs whose
new values fail for some rows (CHECK, overflow, division by zero, NULL into
NOT NULL, two rows given one UNIQUE code), DELETEs that cascade, set
references to NULL or are RESTRICTed (also by `d` below a cascade), child
inserts whose trigger fails, REFRESH MATERIALIZED VIEW, a TEMP table
created, written and dropped, and transaction
control (BEGIN, SAVEPOINT, RELEASE, ROLLBACK TO, COMMIT, ROLLBACK), with
the database closed and opened again now and then (also with a transaction
open, which abandons it); a few statements go through `execute_script`.

The model applies each statement to a copy of its state and decides by
itself whether the statement must fail. Outside a transaction a failed
statement must leave nothing. Inside one it must either leave the
transaction as it was, or (when it had changed something) poison it: every
later statement but transaction control then fails with "write transaction
cannot be committed because an earlier mutation failed; roll it back",
COMMIT fails and leaves the file as before BEGIN, and ROLLBACK TO a
savepoint taken while the transaction was healthy makes it usable again.

After every step: each table's rows equal the model (audit as a multiset,
its keys distinct), the materialized view holds what the model refreshed,
queries that go through each index (equality and ranges, the partial and
expression indexes, `@>` on the GIN column, `@@` on the full-text column)
answer what the model answers, and the full-text index agrees with the
same predicate over `(body || '')`, which no index serves;
`integrity_check()` is clean and `in_transaction()` is the model's.

Run by hand:  python tests/python/atomic_workload.py --seeds 0:200 --steps 300 [--heavy]
(--heavy: mostly bulk inserts of hundreds of rows, UPDATE and DELETE over
hundreds of keys, so failures and savepoint rollbacks span many pages).
"""
from __future__ import annotations

import argparse
import os
import random
import sys
import tempfile

import viduvurar as v
from atomic_model import ACTIONS, TAGS, WORDS, Generator, Refused, State, lit, schema

POISONED = "write transaction cannot be committed because an earlier mutation failed; roll it back"


class Mismatch(AssertionError):
    pass


class Case:
    def __init__(self, seed, folder, log=None, heavy=False, memory=False):
        self.seed, self.rng = seed, random.Random(seed)
        self.action = self.rng.choice(ACTIONS)
        self.gen = Generator(self.rng, self.action, heavy)
        self.path = None if memory else os.path.join(folder, f"atomic{seed}.db")
        self.history = []
        self.log = log
        self.db = v.connect(self.path, key="k", create=True, options=v.DatabaseOptions(argon2_profile="iot"))
        for sql in schema(self.action):
            self.run(sql)
        self.committed = State(self.action == "plain")  # what the file holds
        self.cur = None           # the open transaction's state, None outside one
        self.savepoints = []      # (name, state at SAVEPOINT or None when taken poisoned)
        self.poisoned = False
        self.stats = {"ok": 0, "refused": 0, "poisoned": 0, "clean_fail_in_txn": 0, "commits": 0, "reopens": 0}

    def fail(self, what):
        tail = "\n".join(self.history[-25:])
        raise Mismatch(f"seed {self.seed} ({self.action}): {what}\nlast statements:\n{tail}")

    def run(self, sql, params=()):
        self.history.append(sql if not params else f"{sql}  -- {list(params)!r}"[:600])
        if self.log:
            print(self.history[-1][:300], file=self.log)
        return self.db.execute(sql, list(params))

    def attempt(self, sql, params=()):
        try:
            return True, self.run(sql, params)
        except v.ReduvezError as e:
            if self.log:
                print(f"  -> {type(e).__name__}: {e}", file=self.log)
            return False, e

    def attempt_script(self, sql):
        self.history.append(f"-- as a script: {sql}"[:600])
        try:
            self.db.execute_script(sql)
            return True, None
        except v.ReduvezError as e:
            return False, e

    @property
    def state(self):
        return self.cur if self.cur is not None else self.committed

    # One random step.
    def step(self):
        r = self.rng
        if self.cur is None:
            if r.random() < 0.15:
                ok, _ = self.attempt("BEGIN")
                if not ok:
                    self.fail("BEGIN failed")
                self.cur, self.savepoints, self.poisoned = self.committed.copy(), [], False
                return
            if r.random() < 0.03:
                self.reopen()
                return
        else:
            roll = r.random()
            if self.poisoned and roll < 0.5:
                roll = r.choice([0.01, 0.06, 0.11, 0.16, 0.5])
            if roll < 0.05:
                return self.commit()
            if roll < 0.09:
                return self.rollback()
            if roll < 0.15:
                name = f"s{r.randint(1, 3)}"
                ok, _ = self.attempt(f"SAVEPOINT {name}")
                if not ok:
                    self.fail("SAVEPOINT failed")
                self.savepoints.append((name, None if self.poisoned else self.cur.copy()))
                return
            if roll < 0.19 and self.savepoints:
                return self.rollback_to(r.choice(self.savepoints)[0])
            if roll < 0.22 and self.savepoints:
                return self.release(r.choice(self.savepoints)[0])
            if 0.22 <= roll < 0.23:
                # Closing the last handle abandons the open transaction.
                self.cur, self.savepoints, self.poisoned = None, [], False
                return self.reopen()
        self.write(self.gen.statement(self.state))

    def write(self, st):
        expect = self.state.copy()
        refused = None
        try:
            st.apply(expect)
            expect.validate()
            if self.cur is None:
                expect.validate_deferred()
        except Refused as e:
            refused = str(e)
        if not st.params and self.rng.random() < 0.1:
            ok, outcome = self.attempt_script(st.sql)  # the script entry: no statement cache
        else:
            ok, outcome = self.attempt(st.sql, st.params)
        if self.poisoned:
            if ok or POISONED not in str(outcome):
                self.fail(f"statement in a poisoned transaction gave {outcome!r}")
            return
        if ok and refused:
            self.fail(f"statement succeeded, model expected a failure ({refused})")
        if not ok and not refused and not expect.order_dependent:
            self.fail(f"statement failed, model expected success: {type(outcome).__name__}: {outcome}")
        expect.order_dependent = False
        if ok:
            self.stats["ok"] += 1
            if self.cur is None:
                self.committed = expect
            else:
                self.cur = expect
            return
        self.stats["refused"] += 1
        if self.cur is not None:
            # Inside a transaction: untouched, or poisoned when it had changed something.
            probe_ok, probe = self.attempt("SELECT count(*) FROM p")
            if not probe_ok:
                if POISONED not in str(probe):
                    self.fail(f"probe after a failed statement: {probe}")
                self.poisoned = True
                self.stats["poisoned"] += 1
            else:
                self.stats["clean_fail_in_txn"] += 1

    def commit(self):
        ok, outcome = self.attempt("COMMIT")
        dangling = None
        try:
            self.cur.validate_deferred()
        except Refused as e:
            dangling = str(e)
        if self.poisoned or dangling:
            if ok:
                self.fail(f"COMMIT succeeded, model expected a failure ({dangling or 'poisoned'})")
        if self.poisoned:
            if ok or POISONED not in str(outcome):
                self.fail(f"COMMIT of a poisoned transaction gave {outcome!r}")
        elif dangling:
            if "FOREIGN KEY" not in str(outcome):
                self.fail(f"COMMIT with a dangling deferred reference gave {outcome!r}")
        elif not ok:
            self.fail(f"COMMIT failed: {outcome}")
        else:
            self.committed = self.cur
            self.stats["commits"] += 1
        self.cur, self.savepoints, self.poisoned = None, [], False

    def rollback(self):
        ok, outcome = self.attempt("ROLLBACK")
        if not ok:
            self.fail(f"ROLLBACK failed: {outcome}")
        self.cur, self.savepoints, self.poisoned = None, [], False

    def find(self, name):
        return max(i for i, (n, _) in enumerate(self.savepoints) if n == name)

    def rollback_to(self, name):
        ok, outcome = self.attempt(f"ROLLBACK TO SAVEPOINT {name}")
        if not ok:
            self.fail(f"ROLLBACK TO failed: {outcome}")
        i = self.find(name)
        del self.savepoints[i + 1:]
        saved = self.savepoints[i][1]
        if saved is not None:
            self.cur, self.poisoned = saved.copy(), False

    def release(self, name):
        ok, outcome = self.attempt(f"RELEASE SAVEPOINT {name}")
        if not ok:
            self.fail(f"RELEASE failed: {outcome}")
        del self.savepoints[self.find(name):]

    def reopen(self):
        if self.path is None:
            if self.cur is None and self.db.in_transaction():
                self.run("ROLLBACK")  # an in-memory database ends with its handle: abandon instead
            return
        self.db.close()
        self.history.append("-- close and open again")
        self.db = v.connect(self.path, key="k")
        self.committed.tt = None  # TEMP tables end with the connection
        self.stats["reopens"] += 1

    # The checks after a step.
    def rows(self, sql, params=()):
        ok, outcome = self.attempt(sql, params)
        if not ok:
            self.fail(f"check query failed: {sql}: {outcome}")
        return [tuple(row) for row in outcome.rows]

    def ids(self, sql, params=()):
        return sorted(row[0] for row in self.rows(sql, params))

    def expect(self, what, got, want):
        if got != want:
            self.fail(f"{what}: engine {got!r}, model {want!r}")

    def check(self):
        if self.db.in_transaction() is not (self.cur is not None):
            self.fail(f"in_transaction() is {self.db.in_transaction()}, model {self.cur is not None}")
        if self.poisoned:
            return
        s, r = self.state, self.rng
        self.expect("p", self.rows("SELECT * FROM p ORDER BY id"), [tuple(s.p[k]) for k in sorted(s.p)])
        self.expect("c", self.rows("SELECT * FROM c ORDER BY a, b"), [tuple(s.c[k]) for k in sorted(s.c)])
        self.expect("d", self.rows("SELECT * FROM d ORDER BY id"), [tuple(s.d[k]) for k in sorted(s.d)])
        audit = self.rows("SELECT id, op, k FROM audit")
        self.expect("audit keys", len({row[0] for row in audit}), len(audit))
        self.expect("audit", sorted(row[1:] for row in audit), sorted(s.audit))
        self.expect("mv", self.rows("SELECT cnt, s FROM mv"), [s.mv])
        self.expect("mv2", self.rows("SELECT id, q FROM mv2 ORDER BY id"), s.mv2)
        self.expect("e", self.rows("SELECT * FROM e ORDER BY id"), [tuple(s.e[k]) for k in sorted(s.e)])
        if s.tt is None:
            ok, outcome = self.attempt("SELECT * FROM tt")
            if ok or "not found" not in str(outcome):
                self.fail(f"tt should not exist: {outcome!r}")
        else:
            self.expect("tt", self.rows("SELECT id, v FROM tt ORDER BY id"), sorted(s.tt.items()))
        ok, x = self.attempt("SELECT * FROM x ORDER BY id")
        if not ok:
            self.fail(f"SELECT * FROM x: {x}")
        self.expect("x columns", list(x.columns), ["id", "a"] + [c[0] for c in s.x_cols])
        self.expect("x", [tuple(row) for row in x.rows],
                    [(k, s.x[k]["a"], *(s.x[k][c[0]] for c in s.x_cols)) for k in sorted(s.x)])
        p = list(s.p.values())
        n = r.randint(0, 50)
        self.expect("p_n =", self.ids("SELECT id FROM p WHERE n = $1", [n]), sorted(x[0] for x in p if x[2] == n))
        lo = r.randint(0, 50)
        self.expect("p_n range", self.ids(f"SELECT id FROM p WHERE n BETWEEN {lo} AND {lo + 10}"),
                    sorted(x[0] for x in p if lo <= x[2] <= lo + 10))
        k = r.choice([x[1] for x in p] or ["k1"])
        self.expect("code =", self.ids("SELECT id FROM p WHERE code = $1", [k]), sorted(x[0] for x in p if x[1] == k))
        self.expect("lower(code) =", self.ids(f"SELECT id FROM p WHERE lower(code) = {lit(k.lower())}"),
                    sorted(x[0] for x in p if x[1].lower() == k.lower()))
        w = r.randint(11, 30)
        self.expect("partial w =", self.ids(f"SELECT id FROM p WHERE w > 10 AND w = {w}"),
                    sorted(x[0] for x in p if x[3] == w))
        self.expect("partial w >", self.ids(f"SELECT id FROM p WHERE w > {w}"),
                    sorted(x[0] for x in p if x[3] is not None and x[3] > w))
        tag = r.choice(TAGS)
        self.expect("doc @>", self.ids(f"SELECT id FROM p WHERE doc @> '{{\"t\": \"{tag}\"}}'::jsonb"),
                    sorted(x[0] for x in p if x[4] is not None and x[4].get("t") == tag))
        g = r.randint(0, 9)
        self.expect("doc @> array", self.ids(f"SELECT id FROM p WHERE doc @> '{{\"g\": [{g}]}}'::jsonb"),
                    sorted(x[0] for x in p if x[4] is not None and g in x[4].get("g", [])))
        word = r.choice(WORDS)
        fts = self.ids(f"SELECT id FROM p WHERE body @@ to_tsquery('simple', '{word}')")
        self.expect("body @@ vs (body || '')", fts,
                    self.ids(f"SELECT id FROM p WHERE (body || '') @@ to_tsquery('simple', '{word}')"))
        self.expect("body @@", fts, sorted(x[0] for x in p if x[5] is not None and word in x[5].split()))
        c = list(s.c.values())
        val = r.choice([x[3] for x in c] or [1])
        self.expect("c_v =", self.rows(f"SELECT a, b FROM c WHERE v = {val}"),
                    [(x[0], x[1]) for x in c if x[3] == val])
        pid = r.choice([x[2] for x in c if x[2] is not None] or [1])
        self.expect("c_pid =", sorted(self.rows("SELECT a, b FROM c WHERE pid = $1", [pid])),
                    sorted((x[0], x[1]) for x in c if x[2] == pid))
        a = r.randint(1, 5)
        self.expect("c key prefix", sorted(self.rows(f"SELECT a, b FROM c WHERE a = {a}")),
                    sorted((x[0], x[1]) for x in c if x[0] == a))
        if self.cur is not None:
            return  # the checker takes the writer flag, which the transaction holds
        report = self.db.integrity_check()
        if not report["ok"]:
            self.fail(f"integrity_check: {report}")

    def close(self):
        self.db.close()


def run_case(seed, folder, steps=150, log=None, heavy=False, memory=False):
    case = Case(seed, folder, log, heavy, memory)
    try:
        for _ in range(steps):
            case.step()
            case.check()
        if case.cur is not None:
            case.rollback()
            case.check()
        case.reopen()
        case.check()
        return case.stats
    finally:
        case.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", default="0:20", help="FROM:TO (TO excluded)")
    parser.add_argument("--steps", type=int, default=150)
    parser.add_argument("--log", action="store_true", help="print every statement")
    parser.add_argument("--heavy", action="store_true", help="many bulk inserts, wide UPDATE and DELETE ranges")
    parser.add_argument("--memory", action="store_true", help="an in-memory database (never reopened)")
    args = parser.parse_args()
    low, _, high = args.seeds.rpartition(":")
    totals, failures = {}, 0
    for seed in range(int(low or 0), int(high)):
        with tempfile.TemporaryDirectory() as folder:
            try:
                stats = run_case(seed, folder, args.steps, sys.stdout if args.log else None, args.heavy,
                                 args.memory)
            except Mismatch as e:
                failures += 1
                print(e, "\n")
                continue
        for key, value in stats.items():
            totals[key] = totals.get(key, 0) + value
    print(f"seeds {args.seeds}, {args.steps} steps each: {failures} failing; {totals}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
