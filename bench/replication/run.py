"""Replication against PostgreSQL 15 logical replication (see bench/README.md,
"Replication").

    .venv/bin/python bench/replication/run.py [--rows 500000] [--repeat 3] [--no-postgres]

Same data on both sides: t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT of 16
characters). Workloads:

- full: push into an empty peer. viduvurar: `.sync` into a new database.
  PostgreSQL: CREATE SUBSCRIPTION until the table's state is 'r' and the counts
  are equal.
- catchup_0.1 / catchup_1: 0.1% and 1% of the rows updated at random on the
  source. viduvurar: the receiver is a `Database.backup` of the source taken
  before the updates (one tree shape). PostgreSQL: the updates under a
  disabled subscription, then ENABLE until all of them show.
- unchanged: nothing to do. viduvurar: `.sync` between equal copies.
  PostgreSQL: ENABLE of a subscription with nothing pending until its worker
  has caught up.

viduvurar's shells (two `cli_main` processes) are open before timing; the time
runs from writing `.sync` to the initiator's report line. Bytes are counted
in one more run through a counting relay on 127.0.0.1 (not timed); pages
compared and matched come from `bench_replication diff` on the two files
before the sync, the round trip of one DigestRequest from
`bench_replication --benchmark_filter=DigestRoundTrip`; peak memory is each
shell process's maximum resident set. Both PostgreSQL clusters are temporary,
listen on 127.0.0.1 only and keep their default durability (fsync on), as the
viduvurar files do (sync mode full); wal_retrieve_retry_interval is 10 ms, so
that an ENABLE starts the apply worker at once instead of after the launcher's
default 5 s.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench" / "sql"))
sys.path.insert(0, str(ROOT / "tests" / "python"))

import viduvurar as v  # noqa: E402

SHELL = "import sys, viduvurar as v; sys.exit(v.cli_main(['reduvez', sys.argv[1], '--passphrase', 'pw']))"
BENCH_TOOL = ROOT / "build" / "bench" / "bench" / "bench_replication"
OPTS = v.DatabaseOptions(argon2_profile="iot")


# ---- viduvurar -----------------------------------------------------------------------

def make_source(path, rows, seed):
    rnd = random.Random(seed)
    db = v.connect(str(path), key="pw", create=True, options=OPTS)
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)")
    db.execute("BEGIN")
    for start in range(0, rows, 5000):
        values = ",".join(f"({i},{rnd.randrange(1 << 31)},'{rnd.getrandbits(64):016x}')"
                          for i in range(start + 1, min(start + 5000, rows) + 1))
        db.execute("INSERT INTO t VALUES " + values)
    db.execute("COMMIT")
    db.close()


def update_rows(path, ids, marker):
    db = v.connect(str(path), key="pw")
    db.execute("BEGIN")
    for i in sorted(ids):
        db.execute("UPDATE t SET b = $1 WHERE id = $2", [f"{marker}{i:015d}", i])
    db.execute("COMMIT")
    db.close()


def copy_db(source, target):
    db = v.connect(str(source), key="pw")
    db.backup(str(target))
    db.close()


class OpenShell:
    """A shell process whose standard input stays open for commands."""

    def __init__(self, db):
        self.proc = subprocess.Popen([sys.executable, "-c", SHELL, str(db)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def read_until(self, *prefixes):
        lines = []
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError(f"shell ended before {prefixes}: {lines}")
            line = line.rstrip("\n")
            lines.append(line)
            if line.startswith(prefixes):
                return lines

    def close(self):
        """Ends the shell; its peak resident set so far, in KiB."""
        peak = 0
        with open(f"/proc/{self.proc.pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    peak = int(line.split()[1])
        self.proc.stdin.close()
        self.proc.wait()
        self.proc.stdout.close()
        return peak


class CountingRelay:
    """Forwards every connection made to it to 127.0.0.1:target, counting the
    bytes each way over all of them (PostgreSQL opens several)."""

    def __init__(self, target):
        self.target = target
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.counts = {"to_target": 0, "from_target": 0}
        self.lock = threading.Lock()
        self.pumps = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                a, _ = self.server.accept()
            except OSError:
                return
            b = socket.create_connection(("127.0.0.1", self.target))
            for args in ((a, b, "to_target"), (b, a, "from_target")):
                t = threading.Thread(target=self._pump, args=args, daemon=True)
                t.start()
                self.pumps.append(t)

    def _pump(self, src, dst, direction):
        try:
            while True:
                data = src.recv(1 << 20)
                if not data:
                    break
                with self.lock:
                    self.counts[direction] += len(data)
                dst.sendall(data)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def finish(self, timeout=30):
        """Waits for the connections made so far to end; no more are taken."""
        self.server.close()
        for t in list(self.pumps):
            t.join(timeout)
        return dict(self.counts)


def vidu_sync(source, target, key, relay=False):
    """One `.sync` from source to target: seconds, report lines, peak KiB of both shells, bytes."""
    listener = OpenShell(target)
    listener.send(f".listen 0 {key}")
    line = listener.read_until("Listening on ")[-1]
    port = int(line[len("Listening on 0.0.0.0:"):-3])
    counter = CountingRelay(port) if relay else None
    initiator = OpenShell(source)
    initiator.send(".nodeid")  # the shell is up, and the node id exists before timing
    initiator.read_until("")
    started = time.perf_counter()
    initiator.send(f".sync 127.0.0.1:{counter.port if counter else port} {key}")
    lines = initiator.read_until("Synced ", "No tables synced.", "Error")
    seconds = time.perf_counter() - started
    listener.read_until("Synced ", "No tables synced.", "Error")
    peaks = (initiator.close(), listener.close())
    return seconds, lines, peaks, counter.finish() if counter else None


def diff_pages(source, target):
    if not BENCH_TOOL.exists():
        return None
    out = subprocess.run([str(BENCH_TOOL), "diff", str(source), str(target)], capture_output=True, text=True,
                         check=True).stdout
    for line in out.splitlines()[1:]:
        parts = line.split("\t")
        if parts[0] == "t":
            return {"compared": int(parts[1]), "matched": int(parts[2]), "entries": int(parts[3])}
    return None


def digest_round_trip_us():
    if not BENCH_TOOL.exists():
        return None
    out = subprocess.run([str(BENCH_TOOL), "--benchmark_filter=DigestRoundTrip", "--benchmark_repetitions=3",
                          "--benchmark_format=json"], capture_output=True, text=True, check=True).stdout
    runs = [b["real_time"] for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    return statistics.median(runs)


def run_vidu(workdir, rows, repeat, seed):
    keys_db = workdir / "keys.db"
    v.connect(str(keys_db), key="pw", create=True, options=OPTS).close()
    key = subprocess.run([sys.executable, "-c", SHELL, str(keys_db)], input=".keygen\n", capture_output=True,
                         text=True).stdout.split()[0]
    source = workdir / "a.db"
    make_source(source, rows, seed)
    base = workdir / "base.db"
    copy_db(source, base)
    results = {}
    rnd = random.Random(seed + 1)

    def fresh(name):
        path = workdir / name
        for p in workdir.glob(name + "*"):
            p.unlink()
        return path

    # Full push into a new database.
    times = []
    for r in range(repeat + 1):
        target = fresh("full.db")
        v.connect(str(target), key="pw", create=True, options=OPTS).close()
        seconds, lines, peaks, counts = vidu_sync(source, target, key, relay=(r == repeat))
        if r < repeat:
            times.append(seconds)
        else:
            results["full"] = {"seconds": statistics.median(times), "runs": times, "report": lines[-1],
                               "peak_kib": peaks, "bytes": counts}
    # Catch-up after updating a share of the rows; the receiver a backup of the source before them.
    for share, label in ((0.001, "catchup_0.1"), (0.01, "catchup_1")):
        times = []
        for r in range(repeat + 1):
            src = fresh("src.db")
            copy_db(base, src)
            target = fresh("target.db")
            copy_db(base, target)
            ids = rnd.sample(range(1, rows + 1), int(rows * share))
            update_rows(src, ids, "U")
            pages = diff_pages(src, target)
            seconds, lines, peaks, counts = vidu_sync(src, target, key, relay=(r == repeat))
            if r < repeat:
                times.append(seconds)
            else:
                results[label] = {"seconds": statistics.median(times), "runs": times, "report": lines[-2:],
                                  "peak_kib": peaks, "bytes": counts, "pages": pages, "updated": len(ids)}
    # Unchanged copies.
    times = []
    target = fresh("same.db")
    copy_db(base, target)
    for r in range(repeat + 1):
        seconds, lines, peaks, counts = vidu_sync(base, target, key, relay=(r == repeat))
        if r < repeat:
            times.append(seconds)
        else:
            results["unchanged"] = {"seconds": statistics.median(times), "runs": times, "report": lines[-1],
                                    "peak_kib": peaks, "bytes": counts, "pages": diff_pages(base, target)}
    results["digest_round_trip_us"] = digest_round_trip_us()
    return results


# ---- PostgreSQL --------------------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_pg(rows, repeat, seed):
    import postgres as pgmod
    import psycopg

    if pgmod.missing():
        return {"missing": pgmod.missing()}
    results = {}
    clusters = []
    try:
        def cluster():
            port = free_port()
            options = (f"-c listen_addresses=127.0.0.1 -p {port} -k {{sock}} -c wal_level=logical "
                       "-c max_replication_slots=16 -c max_wal_senders=16 -c max_logical_replication_workers=8 "
                       "-c wal_retrieve_retry_interval=10ms -c timezone=UTC")
            old, old_port = pgmod.SERVER_OPTIONS, os.environ.get("PGPORT")
            pgmod.SERVER_OPTIONS = options
            os.environ["PGPORT"] = str(port)  # the admin connection's socket is named by the port
            try:
                c = pgmod.Cluster()
            finally:
                pgmod.SERVER_OPTIONS = old
                if old_port is None:
                    os.environ.pop("PGPORT", None)
                else:
                    os.environ["PGPORT"] = old_port
            c.port = port
            clusters.append(c)
            return c

        pub, sub = cluster(), cluster()
        pdb = psycopg.connect(host="127.0.0.1", port=pub.port, user=pgmod.USER, dbname="postgres", autocommit=True)
        rnd = random.Random(seed)
        pdb.execute("CREATE TABLE t (id integer PRIMARY KEY, a integer, b text)")
        with pdb.cursor().copy("COPY t FROM STDIN") as cp:
            for i in range(1, rows + 1):
                cp.write_row((i, rnd.randrange(1 << 31), f"{rnd.getrandbits(64):016x}"))
        pdb.execute("CREATE PUBLICATION p FOR TABLE t")
        conninfo = f"host=127.0.0.1 port={{port}} user={pgmod.USER} dbname=postgres"

        def sub_conn():
            return psycopg.connect(host="127.0.0.1", port=sub.port, user=pgmod.USER, dbname="postgres",
                                   autocommit=True)

        def wait(predicate, limit=600):
            started = time.monotonic()
            while not predicate():
                if time.monotonic() - started > limit:
                    raise RuntimeError("PostgreSQL did not catch up")
                time.sleep(0.005)

        # Full push: CREATE SUBSCRIPTION until the table is ready and complete.
        times, counted = [], None
        for r in range(repeat + 1):
            s = sub_conn()
            s.execute("DROP TABLE IF EXISTS t")
            s.execute("CREATE TABLE t (id integer PRIMARY KEY, a integer, b text)")
            relay = CountingRelay(pub.port) if r == repeat else None
            started = time.perf_counter()
            s.execute(f"CREATE SUBSCRIPTION s{r} CONNECTION '{conninfo.format(port=relay.port if relay else pub.port)}' "
                      f"PUBLICATION p WITH (slot_name = s{r})")
            wait(lambda: s.execute("SELECT bool_and(srsubstate = 'r') FROM pg_subscription_rel").fetchone()[0]
                 and s.execute("SELECT count(*) FROM t").fetchone()[0] == rows)
            seconds = time.perf_counter() - started
            if r < repeat:
                times.append(seconds)
                s.execute(f"DROP SUBSCRIPTION s{r}")
            else:
                counted = relay
            s.close()
        results["full"] = {"seconds": statistics.median(times), "runs": times}
        # Catch-up: updates under a disabled subscription, then ENABLE until all show.
        s = sub_conn()
        last = f"s{repeat}"
        round_no = 0
        for share, label in ((0.001, "catchup_0.1"), (0.01, "catchup_1")):
            times = []
            for r in range(repeat):
                round_no += 1
                marker = chr(ord("A") + round_no)
                s.execute(f"ALTER SUBSCRIPTION {last} DISABLE")
                wait(lambda: s.execute("SELECT count(*) FROM pg_stat_subscription WHERE pid IS NOT NULL")
                     .fetchone()[0] == 0)
                ids = rnd.sample(range(1, rows + 1), int(rows * share))
                pdb.execute("UPDATE t SET b = %s || lpad(id::text, 15, '0') WHERE id = ANY(%s)", (marker, ids))
                started = time.perf_counter()
                s.execute(f"ALTER SUBSCRIPTION {last} ENABLE")
                wait(lambda: s.execute("SELECT count(*) FROM t WHERE b LIKE %s", (marker + "%",)).fetchone()[0]
                     == len(ids))
                times.append(time.perf_counter() - started)
            results[label] = {"seconds": statistics.median(times), "runs": times}
        # Unchanged: ENABLE with nothing pending until the worker has caught up.
        times = []
        for r in range(repeat):
            s.execute(f"ALTER SUBSCRIPTION {last} DISABLE")
            wait(lambda: s.execute("SELECT count(*) FROM pg_stat_subscription WHERE pid IS NOT NULL").fetchone()[0] == 0)
            target_lsn = pdb.execute("SELECT pg_current_wal_lsn()").fetchone()[0]
            started = time.perf_counter()
            s.execute(f"ALTER SUBSCRIPTION {last} ENABLE")
            wait(lambda: s.execute("SELECT count(*) FROM pg_stat_subscription WHERE latest_end_lsn >= %s",
                                   (target_lsn,)).fetchone()[0] > 0)
            times.append(time.perf_counter() - started)
        results["unchanged"] = {"seconds": statistics.median(times), "runs": times}
        s.execute(f"DROP SUBSCRIPTION {last}")
        if counted:
            # Every connection of the subscription over the whole run (the
            # initial copy, then the catch-up and idle rounds).
            results["bytes_whole_run"] = counted.finish()
        s.close()
        pdb.close()
        results["version"] = pub.version()
    finally:
        for c in clusters:
            c.stop()
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=500000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--no-postgres", action="store_true")
    args = parser.parse_args()
    workdir = Path(tempfile.mkdtemp(prefix="vidu-repl-bench-"))
    try:
        out = {"rows": args.rows, "viduvurar": run_vidu(workdir, args.rows, args.repeat, args.seed)}
        print(json.dumps(out, default=str), file=sys.stderr, flush=True)
        if not args.no_postgres:
            out["postgresql"] = run_pg(args.rows, args.repeat, args.seed)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print(json.dumps(out, indent=1, default=str))


if __name__ == "__main__":
    main()
