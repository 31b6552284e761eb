"""The free mode of tests/pgdiff/conns.py: the threads run at once,
unsynchronised, and only invariants that every committed state keeps are
checked (see conns.py for what runs)."""
from __future__ import annotations

import contextlib
import glob
import os
import random
import tempfile
import threading
import time

from conns_model import BUSY

ACCOUNTS = 20
TOTAL = 100 * ACCOUNTS
BIG_ROWS = 3000  # about 300 leaf pages: plain aggregates over it scan in parallel


class Free:
    """One seed of the free mode: the threads run at once; invariants only."""

    def __init__(self, mod, seed, seconds, threads, folder):
        self.mod, self.seed, self.seconds = mod, seed, seconds
        r = random.Random(seed)
        self.nthreads = r.randint(*threads)
        self.cache = r.choice([16, 64, 256])
        self.seeds = [r.randrange(1 << 30) for _ in range(self.nthreads)]
        self.secure_delete = r.random() < 0.5
        self.path = os.path.join(folder, f"free-{seed}.db")
        self.problems: list[str] = []
        self.counts = {"commits": 0, "busy": 0, "reads": 0, "backups": 0}
        self.db = None
        self.lock = threading.Lock()

    def fail(self, who, text):
        with self.lock:
            self.problems.append(f"seed {self.seed} (free): t{who} {text}")

    def count(self, what):
        with self.lock:
            self.counts[what] += 1

    def setup(self, conn):
        run = self.mod.run
        run(conn, "CREATE TABLE acct (id INTEGER PRIMARY KEY, bal INTEGER, grp INTEGER)")
        run(conn, "CREATE TABLE pairs (id INTEGER PRIMARY KEY, v INTEGER, pad TEXT)")
        run(conn, "CREATE TABLE meta (k INTEGER PRIMARY KEY, n INTEGER)")
        run(conn, "INSERT INTO meta (k, n) VALUES (1, 0)")
        for i in range(1, ACCOUNTS + 1):
            run(conn, "INSERT INTO acct (id, bal, grp) VALUES ($1, 100, $2)", [i, i % 4])
        run(conn, "CREATE MATERIALIZED VIEW mv AS SELECT count(*) AS n, sum(bal) AS total FROM acct")
        run(conn, "CREATE TABLE big (id INTEGER PRIMARY KEY, v INTEGER, pad TEXT)")
        run(conn, "BEGIN")
        for i in range(1, BIG_ROWS + 1):
            run(conn, "INSERT INTO big (id, v, pad) VALUES ($1, 0, $2)", [i, "b" * 700])
        run(conn, "COMMIT")
        run(conn, "CREATE UNIQUE INDEX mv_n ON mv (n)")
        run(conn, "CREATE MATERIALIZED VIEW mvb AS SELECT count(*) AS n, sum(v) AS s FROM big")
        run(conn, "CREATE UNIQUE INDEX mvb_n ON mvb (n)")

    # A writer's transactions; each keeps every invariant at its commit.
    def write(self, r, conn, who):
        run = self.mod.run
        x = r.random()
        if x < 0.1:
            name = r.choice(["acct_bal", "acct_grp"])
            col = name.split("_")[1]
            text = r.choice([f"CREATE INDEX {name} ON acct ({col})", f"DROP INDEX {name}"])
            return self.ddl(conn, text)
        if x < 0.15:
            return self.ddl(conn, r.choice(["REFRESH MATERIALIZED VIEW mv", "REFRESH MATERIALIZED VIEW CONCURRENTLY mv",
                                            "REFRESH MATERIALIZED VIEW CONCURRENTLY mvb",
                                            "CREATE INDEX CONCURRENTLY big_v ON big (v)", "DROP INDEX big_v"]))
        if x < 0.17:
            table = r.choice(["pairs", "acct"])
            return self.ddl(conn, f"ALTER TABLE {table} ADD COLUMN c{r.randrange(1 << 20)} INTEGER DEFAULT 1")
        if x < 0.2:  # a table that comes and goes under the readers, in two shapes
            return self.ddl(conn, r.choice(["DROP TABLE side", "CREATE TABLE side (id INTEGER PRIMARY KEY, v INTEGER)",
                                            "CREATE TABLE side (id INTEGER PRIMARY KEY, w TEXT, v INTEGER)"]))
        if x < 0.23:  # the pairs replaced wholesale inside one transaction
            with self.transaction(conn):
                run(conn, r.choice(["TRUNCATE pairs", "DELETE FROM pairs"]))
                for k in r.sample(range(200), 3):
                    run(conn, "INSERT INTO pairs (id, v, pad) VALUES ($1, $2, ''), ($3, $4, '')",
                        [2 * k, k, 2 * k + 1, -k])
                run(conn, "UPDATE meta SET n = n + 1 WHERE k = 1")
            return True
        if x < 0.3:  # moves within the big table, now and then growing or shrinking a row
            a, b, amount = r.randint(1, BIG_ROWS), r.randint(1, BIG_ROWS), r.randint(1, 9)
            with self.transaction(conn):
                run(conn, "UPDATE big SET v = v + $1 WHERE id = $2", [amount, a])
                run(conn, "UPDATE big SET v = v - $1 WHERE id = $2", [amount, b])
                if r.random() < 0.3:
                    run(conn, "UPDATE big SET pad = $1 WHERE id = $2", ["b" * r.choice([10, 700, 2500]), a])
            return True
        if x < 0.31:  # the whole-file check and a backup beside the writers
            if r.random() < 0.5:
                findings = self.mod.integrity_check(self.db)
                if findings:
                    self.fail(who, f"integrity check: {findings} findings")
            else:
                dest = f"{self.path}.backup{who}"
                for leftover in glob.glob(dest + "*"):
                    os.remove(leftover)
                self.mod.backup(self.db, dest)
                self.count("backups")
            return True
        if x < 0.32:  # inside the transaction nobody else can drop the table between the look and the write
            with self.transaction(conn):
                if self.side_exists(conn):
                    run(conn, "INSERT INTO side (id, v) VALUES ($1, 1) ON CONFLICT (id) DO UPDATE SET v = side.v + 1",
                        [r.randint(1, 5)])
            return True
        if x < 0.4:  # one statement, its own transaction
            a, b, amount = r.randint(1, ACCOUNTS), r.randint(1, ACCOUNTS), r.randint(1, 30)
            run(conn, "UPDATE acct SET bal = CASE WHEN id = $1 THEN bal - $3 ELSE bal + $3 END "
                      "WHERE id = $1 OR id = $2", [a, b, amount] if a != b else [a, a, 0])
            return True
        with self.transaction(conn):
            if x < 0.65:
                a, b, amount = r.sample(range(1, ACCOUNTS + 1), 2) + [r.randint(1, 30)]
                run(conn, "UPDATE acct SET bal = bal - $1 WHERE id = $2", [amount, a])
                if r.random() < 0.3:
                    run(conn, "SAVEPOINT s")
                    run(conn, "UPDATE acct SET bal = bal * 2 WHERE grp = $1", [r.randrange(4)])
                    run(conn, "ROLLBACK TO SAVEPOINT s")
                run(conn, "UPDATE acct SET bal = bal + $1 WHERE id = $2", [amount, b])
            elif x < 0.85:
                k, v = r.randrange(200), r.randint(-50, 50)
                pad = "p" * r.choice([0, 300, 1500])
                run(conn, "INSERT INTO pairs (id, v, pad) VALUES ($1, $2, $3) ON CONFLICT (id) DO NOTHING",
                    [2 * k, v, pad])
                run(conn, "INSERT INTO pairs (id, v, pad) VALUES ($1, $2, $3) ON CONFLICT (id) DO UPDATE "
                          "SET v = excluded.v", [2 * k + 1, -v, pad])
                run(conn, "UPDATE pairs SET v = $2 WHERE id = $1", [2 * k, v])
            else:
                k = r.randrange(200)
                run(conn, "DELETE FROM pairs WHERE id BETWEEN $1 AND $2", [2 * k, 2 * k + 1])
            run(conn, "UPDATE meta SET n = n + 1 WHERE k = 1")
            if r.random() < 0.15:
                run(conn, "ROLLBACK")
        return True

    @contextlib.contextmanager
    def transaction(self, conn):
        """BEGIN, the body, then COMMIT unless the body ended the transaction;
        a failure rolls back and goes on up."""
        self.mod.run(conn, "BEGIN")
        try:
            yield
        except BaseException:
            if self.mod.in_transaction(conn):
                self.mod.run(conn, "ROLLBACK")
            raise
        if self.mod.in_transaction(conn):
            self.mod.run(conn, "COMMIT")
            self.count("commits")

    def side_exists(self, conn):
        return bool(self.mod.run(conn, "SELECT count(*) FROM information_schema.tables WHERE table_name = 'side'",
                                 None, True).rows[0][0])

    def ddl(self, conn, text):
        try:
            self.mod.run(conn, text)
        except Exception as e:  # noqa: BLE001
            # Creating an index that is there, or dropping one that is not: the schema moved under us.
            if "already exists" not in str(e) and "not found" not in str(e):
                raise
        return True

    # A reader's checks of one committed state.
    def check_state(self, conn, who, last_n, snapshot):
        """`snapshot`: inside a read-only transaction, where all statements read one commit."""
        q = lambda sql, p=None: self.mod.run(conn, sql, p, True).rows  # noqa: E731
        got = {}
        got["acct"] = q("SELECT count(*), sum(bal) FROM acct")
        if got["acct"] != [(ACCOUNTS, TOTAL)]:
            self.fail(who, f"accounts {got['acct']} != {(ACCOUNTS, TOTAL)}")
        groups = q("SELECT grp, sum(bal) FROM acct GROUP BY grp ORDER BY grp")
        if sum(t for _, t in groups) != TOTAL:
            self.fail(who, f"group totals {groups}")
        top = q("SELECT id, bal FROM acct ORDER BY bal DESC, id LIMIT 5")
        got["top"] = top
        by_group = [q("SELECT count(*) FROM acct WHERE grp = $1", [g])[0][0] for g in range(4)]
        if snapshot and by_group != [ACCOUNTS // 4 + (1 if g < ACCOUNTS % 4 else 0) for g in range(4)]:
            self.fail(who, f"accounts per group {by_group}")
        low = q("SELECT id, bal FROM acct WHERE bal >= $1 ORDER BY bal, id LIMIT 3", [0])
        if len(low) != 3:
            self.fail(who, f"lowest balances {low}")
        star = q("SELECT * FROM acct WHERE id = $1", [1])
        if len(star) != 1 or star[0][0] != 1:
            self.fail(who, f"SELECT * of account 1: {star}")
        try:
            got["side"] = q("SELECT * FROM side ORDER BY id")
        except Exception as e:  # noqa: BLE001 - it comes and goes
            if "table 'side' not found" not in str(e):
                raise
            got["side"] = None
        rows = q("SELECT id, v FROM pairs ORDER BY id")
        pairs = dict(rows)
        if any(k ^ 1 not in pairs or pairs[k] != -pairs[k ^ 1] for k in pairs):
            self.fail(who, f"half a pair: {rows}")
        agg = q("SELECT count(*), sum(v) FROM pairs")
        if agg[0][0] % 2 or agg[0][1] not in (0, None):
            self.fail(who, f"pairs count/sum {agg}")
        if snapshot and agg != [(len(rows), sum(pairs.values()) if rows else None)]:
            self.fail(who, f"pairs count/sum {agg} against the rows {len(rows)}")
        got["pairs"] = rows
        big = q("SELECT count(*), sum(v) FROM big")
        if big != [(BIG_ROWS, 0)]:
            self.fail(who, f"big table count/sum {big}")
        got["big"] = big
        if q("SELECT * FROM mvb") != [(BIG_ROWS, 0)]:
            self.fail(who, f"materialized view over the big table {q('SELECT * FROM mvb')}")
        if snapshot:  # the ranges through big_v when it is there
            up = q("SELECT count(*), sum(v) FROM big WHERE v > 0")[0]
            down = q("SELECT count(*), sum(v) FROM big WHERE v < 0")[0]
            zero = q("SELECT count(*) FROM big WHERE v = $1", [0])[0][0]
            if up[0] + down[0] + zero != BIG_ROWS or (up[1] or 0) + (down[1] or 0) != 0:
                self.fail(who, f"big table by ranges: above {up}, below {down}, zero {zero}")
        mv = q("SELECT * FROM mv")
        if mv != [(ACCOUNTS, TOTAL)]:
            self.fail(who, f"materialized view {mv}")
        n = q("SELECT n FROM meta WHERE k = 1")[0][0]
        if n < last_n:
            self.fail(who, f"commit counter went back from {last_n} to {n}")
        got["n"] = n
        return got

    def read(self, r, conn, who, last_n):
        if r.random() < 0.4:
            self.mod.run(conn, "BEGIN READ ONLY")
            try:
                first = self.check_state(conn, who, last_n, True)
                # Now and then the snapshot is held while the writers commit many times over
                # (the pages it reads must not be reused under it).
                time.sleep(r.random() * (0.3 if r.random() < 0.05 else 0.002))
                second = self.check_state(conn, who, last_n, True)
                if first != second:
                    self.fail(who, f"a read-only transaction read two states: {first} then {second}")
            finally:
                self.mod.run(conn, "COMMIT")
        else:
            first = self.check_state(conn, who, last_n, False)
        self.count("reads")
        return first["n"]

    def temp(self, r, conn, who, rows):
        """The connection's own TEMP table: made, written and read back. `rows` is
        what it holds, None before it is made; changed as each statement succeeds."""
        run = self.mod.run
        if rows.get("made") is None:
            run(conn, "CREATE TEMP TABLE tmp (id INTEGER PRIMARY KEY, v INTEGER)")
            rows["made"] = {}
        k, v = r.randint(1, 5), r.randint(0, 9)
        run(conn, "INSERT INTO tmp (id, v) VALUES ($1, $2) ON CONFLICT (id) DO UPDATE SET v = excluded.v", [k, v])
        rows["made"][k] = v
        got = run(conn, "SELECT id, v FROM tmp ORDER BY id", None, True).rows
        if got != sorted(rows["made"].items()):
            self.fail(who, f"own TEMP table {got} != {sorted(rows['made'].items())}")

    def connect(self, db):
        """A new connection; opening one may meet the busy writer (a queued TEMP drop to run)."""
        while True:
            try:
                return self.mod.connection(db)
            except Exception as e:  # noqa: BLE001
                if BUSY not in str(e):
                    raise
                self.count("busy")

    def thread(self, who, db, start, deadline):
        r = random.Random(self.seeds[who])
        conn = self.connect(db)
        last_n, temp_rows = 0, {}
        start.wait()
        try:
            while time.monotonic() < deadline and not self.problems:
                try:
                    x = r.random()
                    if x < 0.02:  # a new connection; the old one's TEMP table is queued for its drop
                        self.mod.close(conn)
                        conn, temp_rows = self.connect(db), {}
                    elif x < 0.06:
                        self.temp(r, conn, who, temp_rows)
                    elif x < 0.53:
                        self.write(r, conn, who)
                    else:
                        last_n = self.read(r, conn, who, last_n)
                except Exception as e:  # noqa: BLE001
                    if BUSY in str(e) and type(e).__name__ == "ProgrammingError":
                        self.count("busy")
                        continue
                    self.fail(who, f"{type(e).__name__}: {e}")
        finally:
            self.mod.close(conn)

    def check_backups(self):
        """Each thread's last backup holds one whole commit: the invariants hold there too."""
        import viduvurar

        for who in range(self.nthreads):
            dest = f"{self.path}.backup{who}"
            if not os.path.exists(dest):
                continue
            db = viduvurar.connect(dest, key="k")
            try:
                q = lambda sql: db.query(sql).rows  # noqa: E731
                if q("SELECT count(*), sum(bal) FROM acct") != [(ACCOUNTS, TOTAL)]:
                    self.fail(who, f"backup accounts {q('SELECT count(*), sum(bal) FROM acct')}")
                if q("SELECT count(*), sum(v) FROM big") != [(BIG_ROWS, 0)]:
                    self.fail(who, f"backup big table {q('SELECT count(*), sum(v) FROM big')}")
                pairs = dict(q("SELECT id, v FROM pairs"))
                if any(k ^ 1 not in pairs or pairs[k] != -pairs[k ^ 1] for k in pairs):
                    self.fail(who, "half a pair in the backup")
                if not db.integrity_check()["ok"]:
                    self.fail(who, "the backup fails its integrity check")
            finally:
                db.close()

    def run(self) -> str | None:
        db = self.db = self.mod.open_database(self.path, "k", self.cache, "off", self.secure_delete)
        setup = self.mod.connection(db)
        self.setup(setup)
        self.mod.close(setup)
        start = threading.Barrier(self.nthreads)
        deadline = time.monotonic() + self.seconds
        threads = [threading.Thread(target=self.thread, args=(i, db, start, deadline)) for i in range(self.nthreads)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        check = self.mod.connection(db)
        final = self.mod.run(check, "SELECT count(*), sum(bal) FROM acct", None, True).rows
        if final != [(ACCOUNTS, TOTAL)]:
            self.fail("-", f"final accounts {final}")
        # Every value of the big table found through big_v (when it is there) as often as it is stored.
        stored: dict[int, int] = {}
        for (v,) in self.mod.run(check, "SELECT v FROM big", None, True).rows:
            stored[v] = stored.get(v, 0) + 1
        for v, n in sorted(stored.items()):
            found = self.mod.run(check, "SELECT count(*) FROM big WHERE v = $1", [v], True).rows[0][0]
            if found != n:
                self.fail("-", f"big.v = {v}: {found} rows found, {n} stored")
                break
        self.mod.close(check)
        del db
        self.db = None
        self.check_backups()
        if self.problems:
            return "\n".join(self.problems[:10])
        return None


def run_free_seed(mod, seed, seconds=3.0, threads=(2, 4), folder=None):
    """One free-running seed: None, or the text of what broke."""
    with tempfile.TemporaryDirectory() as tmp:
        free = Free(mod, seed, seconds, threads, folder or tmp)
        problem = free.run()
        if os.environ.get("CONNS_VERBOSE"):
            print(f"seed {seed} (free): {free.nthreads} threads, cache {free.cache}"
                  f"{', secure delete' if free.secure_delete else ''}: {free.counts}", flush=True)
        return problem
