"""Seeded checks of several connections on one open database file, each on
its own thread, against a model of the committed state kept here (no peer
database; runs on its own):

    .venv/bin/python tests/pgdiff/conns.py --seeds 0:200 [--steps 400] [--threads 2:4]
    .venv/bin/python tests/pgdiff/conns.py --free --seeds 0:20 [--seconds 5]

The public module pins a file database to one thread, so the connections come
from the test-only module `_shared_connections` of the build tree (found as
tests/python/conftest.py finds the probe: VIDUVURAR_PROBE_DIR, else
build/py/tests/python): one engine database and several SQL connections over
it, which the engine's connection layer serves at once.

Interleaved mode (the default): each seed makes one file database with a
parent table, a child table item with a foreign key to it, and 2-4
connections, each on a thread of its own (one seed in three: all on one or
two shared threads); a coordinator hands one step at a time to one
connection, so a seed replays the same interleaving. Steps: BEGIN / BEGIN
READ ONLY / COMMIT / ROLLBACK, savepoints, SET TIME ZONE, point, range, key
moving and upsert writes, INSERT ... SELECT, RETURNING, statements refused
part-way, parent and child writes from different connections, CREATE [
CONCURRENTLY] / DROP INDEX, ALTER TABLE ADD COLUMN, CREATE / REFRESH / DROP
MATERIALIZED VIEW, views, TRUNCATE, a side table dropped and made again in
other shapes, TEMP tables (one may be named item and hide the stored table
from its connection), connections ended and opened again, and reads in the
shapes that the compiled plans and their result caches serve (the same text
again with other parameters or as literals, full-table reads, ORDER BY ...
LIMIT, count(*), aggregates, GROUP BY, a join, SELECT *, a zoned JSON path).
The model says what each connection must see: the last commit outside a
transaction, its own changes inside a read-write one, the commit before
BEGIN inside a read-only one; and which statements fail: a second writer at
once with "a write transaction is already active" (nobody waits),
constraint breaks with IntegrityError, missing or duplicate schema objects
with ProgrammingError, everything inside a write transaction after a
statement failed part-way. Every answer is compared with the model's; at the
end the file is closed, opened again through the public module, read in
every shape and checked whole.

Free mode (--free): the threads run at once, unsynchronised, for a few
seconds: writers move amounts between accounts, and within a table big
enough for parallel scans, and add and remove pairs of rows whose values
cancel, so every committed state has the same totals and an even row count,
while DDL comes and goes (also CREATE INDEX CONCURRENTLY and REFRESH
MATERIALIZED VIEW CONCURRENTLY), TEMP tables are made and connections end
and open, and integrity checks and backups run beside them; readers check
those invariants in every shape, that a read-only transaction (now and then
held for a while) reads the same answers twice, and that the commit counter
never goes back. The only error allowed is the busy writer's. At the end
every value is looked up through the index, and each backup is opened and
checked.

A disagreement prints the seed, the step and the steps of the seed up to it.
"""
from __future__ import annotations

import argparse
import glob
import importlib.util
import os
import pathlib
import queue
import random
import sys
import tempfile
import threading

from conns_free import run_free_seed
from conns_model import (BUSY, HIDDEN_BY_SHADOW, ITEM_WRITES, OK, POISONED, POISONING, POISONING_TEXTS, READ_BY_NAME,
                         READS, WRITES, ZONES, Refused, Returning, State, literal_text, read_sql, zone_rows)

ROOT = pathlib.Path(__file__).resolve().parents[2]


def load_module():
    """The test-only module `_shared_connections` of the build tree."""
    folder = os.environ.get("VIDUVURAR_PROBE_DIR") or str(ROOT / "build" / "py" / "tests" / "python")
    found = sorted(glob.glob(os.path.join(folder, "_shared_connections*.so")))
    if not found:
        raise SystemExit(f"_shared_connections is not built in {folder} (make build)")
    spec = importlib.util.spec_from_file_location("_shared_connections", found[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# ---- the threads -------------------------------------------------------------

class Handle:
    """A connection as the coordinator drives it: `call(job)` runs a job where the
    connection lives and returns ("ok", result) or ("err", (class name, message))."""

    mod = None
    conn = None
    db = None

    def call(self, job):
        raise NotImplementedError

    def reopen(self):
        """Ends the connection and opens a new one over the same database."""
        def job():
            self.mod.close(self.conn)
            self.conn = self.mod.connection(self.db)
        return self.call(job)

    def run(self, sql, params=None, query=False):
        def job():
            out = self.mod.run(self.conn, sql, params, query)
            return (out.columns, out.rows) if hasattr(out, "columns") else out
        return self.call(job)


class Worker(Handle):
    """One thread, owning one connection unless `db` is None; runs the calls handed to it."""

    def __init__(self, mod, db):
        self.mod = mod
        self.inbox: queue.Queue = queue.Queue()
        self.outbox: queue.Queue = queue.Queue()
        self.db = db
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()
        self.call(lambda: None)

    def loop(self):
        if self.db is not None:
            self.conn = self.mod.connection(self.db)
        while True:
            job = self.inbox.get()
            if job is None:
                if self.conn is not None:
                    self.mod.close(self.conn)
                self.conn = None
                self.outbox.put(("ok", None))
                return
            try:
                self.outbox.put(("ok", job()))
            except Exception as e:  # noqa: BLE001 - every engine error is an answer
                self.outbox.put(("err", (type(e).__name__, str(e))))

    def call(self, job):
        self.inbox.put(job)
        return self.outbox.get()

    def stop(self):
        self.call(None)
        self.db = None


class Roaming(Handle):
    """A connection pinned to no thread: each call runs on a thread of `pool` that
    the seed picks, so connections meet each other's thread-local state."""

    def __init__(self, mod, db, pool, rng):
        self.mod, self.db, self.pool, self.rng = mod, db, pool, rng
        self.conn = self.call(lambda: mod.connection(db))[1]

    def call(self, job):
        return self.rng.choice(self.pool).call(job)

    def stop(self):
        self.call(lambda: self.mod.close(self.conn))
        self.conn = self.db = None


def short(text, limit=300):
    return text if len(text) <= limit else text[:limit] + f"... ({len(text)} chars)"


class Mismatch(Exception):
    pass


class Interleaved:
    """One seed of the interleaved mode."""

    def __init__(self, mod, seed, steps, threads, folder):
        self.mod, self.seed, self.steps = mod, seed, steps
        self.r = random.Random(seed)
        self.nthreads = self.r.randint(*threads)
        self.path = os.path.join(folder, f"conns-{seed}.db")
        self.cache = self.r.choice([16, 64, 256])
        self.sync = self.r.choice(["off", "off", "normal", "full"])
        self.secure_delete = self.r.random() < 0.3  # freed pages zeroed once no snapshot can read them
        # One seed in three runs its connections on one or two shared threads instead of one each.
        self.roaming = self.r.random() < 1 / 3
        self.log: list[str] = []
        self.committed = State()
        self.version = 0
        self.writer: int | None = None
        self.txn: list = []  # per thread: None, ("rw", State, savepoints) or ("ro", State)

    def expect(self, who, label, got, want):
        """Compares an answer with the model's: `want` is rows, (columns, rows), None/int or a Refused."""
        if isinstance(want, Refused):
            ok = got[0] == "err" and got[1][0] == want.kind and want.text in got[1][1]
        elif got[0] == "err":
            ok = False
        elif want is OK:
            ok = True
        elif isinstance(want, Returning):  # the rows of RETURNING, in any order
            ok = isinstance(got[1], tuple) and sorted(got[1][1]) == sorted(want.rows)
        else:
            ok = got[1] == want
        shown = got[1] if got[0] == "ok" else got[1][0] + ": " + got[1][1]
        self.log.append(f"  t{who} {short(label)} -> {short(repr(shown))}")
        if not ok:
            shown = f"{want.kind} ~ {want.text!r}" if isinstance(want, Refused) else repr(want)
            raise Mismatch(f"seed {self.seed}: t{who} {label}\n  got  {got[1]!r}\n  want {shown}")

    def view(self, i):
        t = self.txn[i]
        return self.committed if t is None else t[1]

    def step_read(self, w, i):
        r = self.r
        name = r.choice(READS)[0]
        params = READ_BY_NAME[name][2](r)
        sql, bound = read_sql(name, params)
        state = self.view(i).seen_by(i)
        try:
            rows = READ_BY_NAME[name][3](state, params, i) if name != "zone" else zone_rows(self.zone[i], params)
            want = rows
        except Refused as e:
            want = e
        if self.poisoned[i]:
            want = POISONED
        how = r.random()
        if how < 0.15 and bound:
            text = literal_text(sql, bound)
            got = w.run(text, None, True)
            label = text
        else:
            got = w.run(sql, bound, how < 0.6)
            label = f"{sql} {bound}"
        if got[0] == "ok" and isinstance(got[1], tuple):
            columns, rows = got[1]
            if name == "star" and columns != state.columns():
                self.expect(i, label + " (columns)", ("ok", columns), state.columns())
            got = ("ok", rows)
        self.expect(i, label, got, want)

    def pick_write(self, state, allow_refusal, who):
        """A write, the state after it, and its predicted refusal. Inside a write
        transaction a refusal that leaves it unusable (a parent deleted under its
        children) is not picked."""
        shadowed = who in state.shadows
        for _ in range(50):
            make = self.r.choices([w for w, _ in WRITES], [n for _, n in WRITES])[0]
            if shadowed and make in HIDDEN_BY_SHADOW:
                continue
            sql, params, apply = make(self.r, state.seen_by(who) if make in ITEM_WRITES else state, who)
            trial = state.clone()
            try:
                returned = apply(trial.seen_by(who) if make in ITEM_WRITES else trial)
                return sql, params, trial, OK if returned is None else Returning(returned)
            except Refused as e:
                if allow_refusal or make not in POISONING:
                    return sql, params, state, e
        return None

    def step_write(self, w, i):
        t = self.txn[i]
        if t is None:
            picked = self.pick_write(self.committed, True, i)
            sql, params, after, want = picked
            refused = want if isinstance(want, Refused) else None
            if self.writer is not None:
                refused = Refused("ProgrammingError", BUSY)
            if params and self.r.random() < 0.3:  # as a literal text: an INSERT becomes a template
                sql, params = literal_text(sql, params), None
            got = w.run(sql, params)
            label = f"{sql} {params}"
            if refused is not None:
                self.expect(i, label, got, refused)
                return
            self.expect(i, label, got, want)
            self.committed = after
            self.version += 1
            return
        if t[0] != "rw":
            sql, params, _, _ = self.pick_write(t[1], True, i)
            got = w.run(sql, params)
            return self.expect(i, f"{sql} {params}", got, Refused("NotSupportedError", "read-only transaction"))
        # Now and then a write refused after it changed rows: the transaction is then
        # refused everything until ROLLBACK, or ROLLBACK TO a savepoint from before.
        picked = self.pick_write(t[1], self.r.random() < 0.3, i)
        if picked is None:
            return
        sql, params, after, want = picked
        if self.poisoned[i]:
            after, want = t[1], POISONED
        got = w.run(sql, params)
        self.expect(i, f"{sql} {params}", got, want)
        self.txn[i] = ("rw", after, t[2])
        if isinstance(want, Refused) and not self.poisoned[i] and any(sql.startswith(p) for p in POISONING_TEXTS):
            # Whether rows changed before the refusal (a row of an INSERT ... SELECT written
            # before the duplicate, say) is the engine's order: a probe shows which it was,
            # and either way nothing of the statement may be seen.
            got = w.run("SELECT count(*) FROM parent", None, True)
            self.poisoned[i] = got[0] == "err"
            if not self.poisoned[i]:
                got = ("ok", got[1][1])  # the rows
            self.expect(i, "SELECT count(*) FROM parent (after the refusal)", got,
                        POISONED if self.poisoned[i] else [(len(t[1].parents),)])

    def step_txn(self, w, i):
        r = self.r
        t = self.txn[i]
        if t is None:
            if r.random() < 0.25:
                self.expect(i, "BEGIN READ ONLY", w.run("BEGIN READ ONLY"), None)
                self.txn[i] = ("ro", self.committed)
                self.zone_at_begin[i] = self.zone[i]
                return
            got = w.run("BEGIN")
            if self.writer is not None:
                self.expect(i, "BEGIN", got, Refused("ProgrammingError", BUSY))
                return
            self.expect(i, "BEGIN", got, None)
            self.txn[i] = ("rw", self.committed.clone(), [])
            self.zone_at_begin[i] = self.zone[i]
            self.writer = i
            return
        if t[0] == "ro":
            word = r.choice(["COMMIT", "ROLLBACK"])
            self.expect(i, word, w.run(word), None)
            self.txn[i] = None
            if word == "ROLLBACK":  # the session's time zone as it was at BEGIN
                self.zone[i] = self.zone_at_begin[i]
            return
        _, state, saves = t
        x = r.random()
        if x < 0.25:
            name = f"s{r.randint(1, 3)}"
            self.expect(i, f"SAVEPOINT {name}", w.run(f"SAVEPOINT {name}"), None)
            saves.append((name, state.clone(), self.zone[i], self.poisoned[i]))
        elif x < 0.5 and saves:
            name = r.choice(saves)[0]
            at = max(n for n, saved in enumerate(saves) if saved[0] == name)
            if r.random() < 0.5:
                self.expect(i, f"ROLLBACK TO SAVEPOINT {name}", w.run(f"ROLLBACK TO SAVEPOINT {name}"), None)
                del saves[at + 1:]
                self.txn[i] = ("rw", saves[at][1].clone(), saves)
                self.zone[i], self.poisoned[i] = saves[at][2], saves[at][3]
            else:
                self.expect(i, f"RELEASE SAVEPOINT {name}", w.run(f"RELEASE SAVEPOINT {name}"), None)
                del saves[at:]
        elif x < 0.75 and self.poisoned[i]:  # the commit refuses; nothing reaches the file
            self.expect(i, "COMMIT", w.run("COMMIT"), POISONED)
            self.txn[i], self.writer, self.poisoned[i] = None, None, False
            self.zone[i] = self.zone_at_begin[i]
        elif x < 0.75:
            self.expect(i, "COMMIT", w.run("COMMIT"), None)
            self.committed = state
            self.version += 1
            self.txn[i], self.writer = None, None
        else:
            self.expect(i, "ROLLBACK", w.run("ROLLBACK"), None)
            self.txn[i], self.writer, self.poisoned[i] = None, None, False
            self.zone[i] = self.zone_at_begin[i]

    def step_zone(self, w, i):
        """SET TIME ZONE: the connection's own session setting, undone by ROLLBACK and
        by ROLLBACK TO a savepoint taken before it."""
        zone = self.r.choice(sorted(ZONES))
        got = w.run(f"SET TIME ZONE '{zone}'")
        self.expect(i, f"SET TIME ZONE '{zone}'", got, POISONED if self.poisoned[i] else None)
        if not self.poisoned[i]:
            self.zone[i] = zone

    def step_reconnect(self, w, i):
        """Ends the thread's connection (abandoning its transaction, queueing its TEMP
        table's drop) and opens a new one."""
        t = self.txn[i]
        self.expect(i, "reconnect", w.reopen(), None)
        if t is not None and t[0] == "rw":
            self.writer = None
        self.txn[i] = None
        self.zone[i], self.poisoned[i] = "UTC", False
        # Its TEMP tables are gone for good, also from the writer's transaction that began before.
        self.committed = self.committed.clone()
        self.committed.forget(i)
        for t in self.txn:
            if t is not None and t[0] == "rw":
                for state in [t[1]] + [saved[1] for saved in t[2]]:
                    state.forget(i)

    def setup(self, w):
        for sql in ["CREATE TABLE parent (id INTEGER PRIMARY KEY, name TEXT)",
                    "CREATE TABLE item (id INTEGER PRIMARY KEY, grp INTEGER, val INTEGER, "
                    "pid INTEGER REFERENCES parent(id), pad TEXT)"]:
            self.expect(0, sql, w.run(sql), None)

    def run(self) -> str | None:
        db = self.mod.open_database(self.path, "k", self.cache, self.sync, self.secure_delete)
        if self.roaming:
            pool = [Worker(self.mod, None) for _ in range(self.r.randint(1, 2))]
            workers = [Roaming(self.mod, db, pool, self.r) for _ in range(self.nthreads)]
        else:
            pool, workers = [], [Worker(self.mod, db) for _ in range(self.nthreads)]
        self.txn = [None] * self.nthreads
        self.zone = ["UTC"] * self.nthreads
        self.zone_at_begin = ["UTC"] * self.nthreads
        self.poisoned = [False] * self.nthreads
        self.log.append(f"seed {self.seed}: {self.nthreads} connections"
                        f"{' on roaming threads' if self.roaming else ''}, cache {self.cache} pages, "
                        f"sync {self.sync}{', secure delete' if self.secure_delete else ''}")
        try:
            self.setup(workers[0])
            for n in range(self.steps):
                # A thread in a transaction tends to go on with it.
                busy = [i for i, t in enumerate(self.txn) if t is not None]
                i = self.r.choice(busy) if busy and self.r.random() < 0.5 else self.r.randrange(self.nthreads)
                x = self.r.random()
                self.log.append(f"step {n}:")
                if x < 0.45:
                    self.step_read(workers[i], i)
                elif x < 0.8:
                    self.step_write(workers[i], i)
                elif x < 0.96:
                    self.step_txn(workers[i], i)
                elif x < 0.98:
                    self.step_zone(workers[i], i)
                else:
                    self.step_reconnect(workers[i], i)
        except Mismatch as e:
            return str(e) + "\n" + "\n".join(self.log[-int(os.environ.get("CONNS_TAIL", "60")):])
        finally:
            for worker in workers + pool:
                worker.stop()
            del db, workers, worker, pool  # the last reference to the database: the file closes
        return self.reopened()

    def reopened(self) -> str | None:
        """The file, closed and opened again through the public module, holds the
        last commit: every read shape agrees with it and the integrity check passes."""
        import viduvurar

        self.log.append("closed; opened again:")
        db = viduvurar.connect(self.path, key="k")
        try:
            state = self.committed
            for name, sql, make, expected in READS:
                if name.startswith("temp") or name == "zone":
                    continue
                for _ in range(3):
                    params = make(self.r)
                    text, bound = read_sql(name, params)
                    try:
                        want = expected(state, params, None)
                    except Refused as e:
                        want = e
                    try:
                        got = ("ok", db.query(text, bound).rows)
                    except viduvurar.ReduvezError as e:
                        got = ("err", (type(e).__name__, str(e)))
                    self.expect("-", f"{text} {bound}", got, want)
            self.expect("-", "columns", ("ok", db.query("SELECT * FROM item").columns), state.columns())
            report = db.integrity_check()
            self.expect("-", "integrity_check", ("ok", report["ok"]), True)
            return None
        except Mismatch as e:
            return str(e) + "\n" + "\n".join(self.log[-int(os.environ.get("CONNS_TAIL", "60")):])
        finally:
            db.close()


def run_seed(mod, seed, steps=400, threads=(2, 4), folder=None):
    """One interleaved seed: None, or the text of the first disagreement."""
    with tempfile.TemporaryDirectory() as tmp:
        return Interleaved(mod, seed, steps, threads, folder or tmp).run()


def parse_range(text):
    a, b = text.split(":")
    return int(a), int(b)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--seeds", default="0:50", help="FROM:TO (TO excluded)")
    ap.add_argument("--steps", type=int, default=400, help="steps per seed (interleaved mode)")
    ap.add_argument("--threads", default="2:4", help="MIN:MAX threads per seed")
    ap.add_argument("--free", action="store_true", help="real parallelism, invariants only")
    ap.add_argument("--seconds", type=float, default=3.0, help="run time per seed (free mode)")
    ap.add_argument("--max", type=int, default=5, help="stop after this many failing seeds")
    args = ap.parse_args(argv)
    mod = load_module()
    first, last = parse_range(args.seeds)
    threads = parse_range(args.threads)
    failures = 0
    for seed in range(first, last):
        if args.free:
            problem = run_free_seed(mod, seed, args.seconds, threads)
        else:
            problem = run_seed(mod, seed, args.steps, threads)
        if problem:
            failures += 1
            print(problem, flush=True)
            if failures >= args.max:
                break
    print(f"conns: {last - first} seeds, {failures} failing", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
