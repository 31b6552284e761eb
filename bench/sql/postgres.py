"""PostgreSQL 15 as a peer of the SQL benchmark driver (bench/sql/run.py).

One throw-away cluster per run, started on first use and stopped by `shutdown()`
(run.py calls it in a `finally`):

    initdb -D $TMP/pg -A trust -U bench -E UTF8 --locale=C --no-sync
    pg_ctl -w -D $TMP/pg -l $TMP/log -o "-c listen_addresses='' -k $TMP -c fsync=off
           -c max_parallel_workers_per_gather=0 -c timezone=UTC" start
    ...
    pg_ctl -w -D $TMP/pg -m fast stop; rm -r $TMP

The binaries come from /usr/lib/postgresql/15/bin (Debian `postgresql-15`, which
`make bench` and `make bench-sql` install; the tests never need it). The server
listens on a Unix socket in $TMP only (no TCP). initdb refuses to run as root, so
as root every server command runs through `runuser -u postgres` with $TMP owned
by that user. The client is psycopg 3 (bench/sql/requirements.txt).

Each `Pg` engine is a fresh database of that cluster (CREATE DATABASE on open,
DROP DATABASE on close), so a workload's setup starts from nothing as it does for
the file-backed peers. Rows are loaded with COPY (`load_rows`), the way one
loads PostgreSQL in bulk.
"""

from __future__ import annotations

import itertools
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

try:
    import psycopg
except ImportError:  # the benchmark target installs it; the column reads "n/a" otherwise
    psycopg = None

PG_BIN = Path("/usr/lib/postgresql/15/bin")
USER = "bench"
SERVER_OPTIONS = ("-c listen_addresses='' -k {sock} -c fsync=off "
                  "-c max_parallel_workers_per_gather=0 -c timezone=UTC")


def missing() -> str:
    """Why the PostgreSQL peer cannot run here ('' when it can)."""
    if psycopg is None:
        return "psycopg not installed"
    if not (PG_BIN / "initdb").exists():
        return f"{PG_BIN}/initdb not found (Debian postgresql-15)"
    if os.geteuid() == 0 and shutil.which("runuser") is None:
        return "runuser not found"
    return ""


class Cluster:
    """A temporary cluster: initdb, start, and `stop()` which always removes the directory."""

    def __init__(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="vidu-pg-"))
        self.as_user: list[str] = []
        self.started = False
        try:
            if os.geteuid() == 0:
                # initdb refuses root: the postgres user owns the directory and runs the server.
                shutil.chown(self.tmp, user="postgres", group="postgres")
                self.as_user = ["runuser", "-u", "postgres", "--"]
            self._run("initdb", "-D", str(self.tmp / "pg"), "-A", "trust", "-U", USER, "-E", "UTF8",
                      "--locale=C", "--no-sync")
            self._run("pg_ctl", "-w", "-D", str(self.tmp / "pg"), "-l", str(self.tmp / "log"),
                      "-o", SERVER_OPTIONS.format(sock=self.tmp), "start")
            self.started = True
            self.admin = psycopg.connect(**self.params("postgres"), autocommit=True)
        except BaseException:
            self.stop()
            raise
        self._names = itertools.count(1)

    def _run(self, tool: str, *args: str) -> None:
        cmd = self.as_user + [str(PG_BIN / tool), *args]
        # Runtimes preloaded into this interpreter (the sanitized runs of tests/pgdiff) stay
        # out of the server: PostgreSQL under a preloaded AddressSanitizer hangs at start.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        if done.returncode != 0:
            log = self.tmp / "log"
            tail = log.read_text(errors="replace")[-2000:] if log.exists() else ""
            raise RuntimeError(f"{tool} failed ({done.returncode}): {done.stdout.strip()}\n{tail}")

    def params(self, dbname: str) -> dict:
        return {"host": str(self.tmp), "user": USER, "dbname": dbname}

    def new_database(self, ctype: str | None = None) -> str:
        """A fresh database; `ctype` (e.g. "C.UTF-8") gives it that character
        classification, so that text search and lower() know non-ASCII letters."""
        name = f"w{next(self._names)}"
        if ctype:
            self.admin.execute(f"CREATE DATABASE {name} TEMPLATE template0 LC_CTYPE '{ctype}' LC_COLLATE 'C'")
        else:
            self.admin.execute(f"CREATE DATABASE {name}")
        return name

    def drop_database(self, name: str) -> None:
        self.admin.execute(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")

    def version(self) -> str:
        return self.admin.execute("SHOW server_version").fetchone()[0]

    def stop(self) -> None:
        try:
            if getattr(self, "admin", None) is not None:
                self.admin.close()
                self.admin = None
            if self.started:
                self.started = False
                self._run("pg_ctl", "-w", "-D", str(self.tmp / "pg"), "-m", "fast", "stop")
        finally:
            shutil.rmtree(self.tmp, ignore_errors=True)


_cluster: Cluster | None = None


def cluster() -> Cluster:
    global _cluster
    if _cluster is None:
        _cluster = Cluster()
    return _cluster


def shutdown() -> None:
    """Stops the cluster (if one was started) and removes its directory."""
    global _cluster
    if _cluster is not None:
        c, _cluster = _cluster, None
        c.stop()


_DOLLAR = re.compile(r"\$(\d+)")


def to_pyformat(sql: str, params) -> tuple[str, list]:
    """`$N` placeholders as psycopg's `%s`, the parameters reordered to match
    (a `$N` may repeat); a literal `%` is doubled."""
    order = [int(m) - 1 for m in _DOLLAR.findall(sql)]
    return _DOLLAR.sub("%s", sql.replace("%", "%%")), [params[i] for i in order]


class Pg:
    """A fresh database of the run's cluster, with run.py's engine interface
    (execute, rows, close) and `load_rows` for COPY."""

    name = "postgresql"

    def __init__(self, path, sync):
        self.path, self.sync = path, sync
        self.cluster = cluster()
        self.dbname = self.cluster.new_database()
        self.db = psycopg.connect(**self.cluster.params(self.dbname), autocommit=True)
        if sync == "off":
            self.db.execute("SET synchronous_commit = off")
        self.cur = self.db.cursor()

    def _go(self, sql, params):
        if params is None:
            return self.cur.execute(sql)
        return self.cur.execute(*to_pyformat(sql, params))

    def execute(self, sql, params=None):
        self._go(sql, params)

    def rows(self, sql, params=None):
        return self._go(sql, params).fetchall()

    def load_rows(self, table: str, rows: list) -> None:
        """COPY, then ANALYZE so that the planner knows the table as after autovacuum."""
        with self.cur.copy(f"COPY {table} FROM STDIN") as cp:
            for r in rows:
                cp.write_row(r)
        self.cur.execute(f"ANALYZE {table}")

    def close(self):
        try:
            self.db.close()
        finally:
            self.cluster.drop_database(self.dbname)
