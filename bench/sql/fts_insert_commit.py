"""`fts_insert_rows` split into its statements and its commit, on a database
page_loads.py set up, each run on a fresh copy of it.

    INSERTS=1000 .venv/bin/python bench/sql/page_loads.py setup <dir> fts_insert_rows
    .venv/bin/python bench/sql/fts_insert_commit.py <dir> [runs] [--sqlite]

Each run copies the set-up file (written back before it is opened, so that the
commit's sync flushes only what the commit wrote), opens it at default
settings, runs the INSERTs of the workload (INSERTS / 10 documents, as run.py's
--inserts gives them) inside BEGIN, then COMMIT, and prints both times and the
process CPU of each. With PERF_CTL_FIFO and PERF_ACK_FIFO (the fifos of `perf
record -D -1 --control fifo:CTL,ACK`) events are enabled around the COMMIT
alone, so that a profile shows the commit only.
`--built` loads the table and builds its index in the same connection first,
as run.py does (the commit then finds the digests the build committed in
memory), instead of opening a copy. `--sqlite` runs the FTS5 peer the same way on a sqlite3 file of the same
documents (made on the first run beside the set-up file).
"""

from __future__ import annotations

import os
import shutil
import sqlite3
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "groups"))
import run as R  # noqa: E402
import fts_index  # noqa: E402
import text_search  # noqa: E402

R.DEFAULTS = True
SETUP = "workloads__locals__indexed.db"
SUFFIXES = ("", ".reduvez-keys", ".reduvez-audit")


def perf_control():
    ctl_path, ack_path = os.environ.get("PERF_CTL_FIFO"), os.environ.get("PERF_ACK_FIFO")
    if ctl_path is None:
        return lambda on: None
    ctl = os.open(ctl_path, os.O_WRONLY)
    ack = os.open(ack_path, os.O_RDONLY) if ack_path else None

    def toggle(on: bool) -> None:
        os.write(ctl, b"enable\n" if on else b"disable\n")
        if ack is not None:
            os.read(ack, 16)
    return toggle


def fresh_copy(src: str, dst: str, suffixes) -> None:
    for suffix in suffixes:
        if os.path.exists(dst + suffix):
            os.remove(dst + suffix)
        if os.path.exists(src + suffix):
            shutil.copy(src + suffix, dst + suffix)
            fd = os.open(dst + suffix, os.O_RDONLY)
            os.fsync(fd)
            os.close(fd)


def sqlite_file(where: str, d) -> str:
    path = os.path.join(where, "fts5_peer.sqlite")
    if not os.path.exists(path):
        db = sqlite3.connect(path + ".tmp", isolation_level=None)
        db.execute("CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT)")
        db.executemany("INSERT INTO docs VALUES (?, ?)", text_search.docs(d))
        db.execute("CREATE VIRTUAL TABLE ft USING fts5(body, tokenize = 'porter unicode61')")
        db.execute("INSERT INTO ft (rowid, body) SELECT id, body FROM docs")
        db.close()
        os.rename(path + ".tmp", path)
    return path


def main(argv: list[str]) -> None:
    peer = "--sqlite" in argv
    built = "--built" in argv
    argv = [a for a in argv if a not in ("--sqlite", "--built")]
    where = argv[0]
    runs = int(argv[1]) if len(argv) > 1 else 1
    d = R.Data(int(os.environ.get("ROWS", "1000000")), int(os.environ.get("INSERTS", "1000")))
    text_search.docs(d)  # generated before anything is timed
    rows = fts_index.new_docs(d)
    toggle = perf_control()
    for _ in range(runs):
        if peer:
            src = sqlite_file(where, d)
            path = src + ".w"
            fresh_copy(src, path, ("",))
            db = sqlite3.connect(path, isolation_level=None)
            run_sql = lambda sql, params=None: db.execute(sql.replace("$", "?"), params or ())  # noqa: E731
            insert = "INSERT INTO ft (rowid, body) VALUES ($1, $2)"
        else:
            src = os.path.join(where, SETUP)
            path = src + ".w.db"
            if built:
                for suffix in SUFFIXES:
                    if os.path.exists(path + suffix):
                        os.remove(path + suffix)
                e = R.Vidu(path, "full")
                fts_index.load_docs(R, e, d)
                fts_index.index_vectors(e)
            else:
                fresh_copy(src, path, SUFFIXES)
                e = R.Vidu(path, "full")
            run_sql = e.execute
            insert = "INSERT INTO docs VALUES ($1, $2, to_tsvector('english', $2))"
        c0, t0 = time.process_time(), time.perf_counter()
        run_sql("BEGIN")
        for i, body in rows:
            run_sql(insert, [i, body])
        c1, t1 = time.process_time(), time.perf_counter()
        toggle(True)
        run_sql("COMMIT")
        toggle(False)
        c2, t2 = time.process_time(), time.perf_counter()
        (db if peer else e).close()
        print(f"{'sqlite3' if peer else 'viduvurar'} statements {(t1 - t0) * 1e3:.1f} ms (cpu {(c1 - c0) * 1e3:.1f}),"
              f" commit {(t2 - t1) * 1e3:.1f} ms (cpu {(c2 - c1) * 1e3:.1f})", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
