"""Point reads that miss the page cache, every engine at its default cache:
`SELECT s FROM t WHERE id = ?` with a new random id per statement over a
ROWS-row table in a database file (built on the first call in DIR, reused
after), against Python's sqlite3 at its defaults and SQLCipher (loaded with
ctypes from libsqlcipher.so.0) with 8 KiB pages and a cache of 256 pages,
the 2 MiB our default `cache_size` holds.

    point_miss.py DIR [ROWS] [STATEMENTS] [ROUNDS]

Ours runs with `DatabaseOptions(argon2_profile="iot")` (the defaults but
the cheapest key derivation). Each engine first runs 2,000 statements
untimed, then STATEMENTS timed; the engines take turns for ROUNDS rounds
(3 by default) and each figure is the median, in microseconds per statement.
"""

from __future__ import annotations

import ctypes
import os
import random
import sqlite3
import sys
import time

import viduvurar as v


def text(i: int) -> str:
    return f"value-{i:08d}-xxxxxxxxxxxx"


def build_ours(path: str, rows: int) -> None:
    db = v.connect(path, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)")
    db.execute("BEGIN")
    for i in range(0, rows, 1000):
        db.execute("INSERT INTO t VALUES " + ",".join(f"({j}, '{text(j)}')" for j in range(i, min(rows, i + 1000))))
    db.execute("COMMIT")
    db.close()


def ours(path: str, ids: list[int]) -> float:
    db = v.connect(path, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    for i in ids[:2000]:
        db.execute("SELECT s FROM t WHERE id = $1", [i]).rows
    timed = ids[2000:]
    t0 = time.perf_counter()
    for i in timed:
        db.execute("SELECT s FROM t WHERE id = $1", [i]).rows
    return (time.perf_counter() - t0) / len(timed) * 1e6


def sqlite_defaults(path: str, rows: int, ids: list[int]) -> float:
    if not os.path.exists(path):
        c = sqlite3.connect(path)
        c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)")
        c.executemany("INSERT INTO t VALUES (?, ?)", ((j, text(j)) for j in range(rows)))
        c.commit()
        c.close()
    c = sqlite3.connect(path)
    for i in ids[:2000]:
        c.execute("SELECT s FROM t WHERE id = ?", (i,)).fetchall()
    timed = ids[2000:]
    t0 = time.perf_counter()
    for i in timed:
        c.execute("SELECT s FROM t WHERE id = ?", (i,)).fetchall()
    return (time.perf_counter() - t0) / len(timed) * 1e6


class Cipher:
    """The few SQLite calls a prepared point read needs, on libsqlcipher."""

    def __init__(self, path: str):
        lib = ctypes.CDLL("libsqlcipher.so.0")
        self.lib = lib
        lib.sqlite3_open.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
        lib.sqlite3_exec.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_void_p,
                                     ctypes.c_void_p]
        lib.sqlite3_prepare_v2.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int,
                                           ctypes.POINTER(ctypes.c_void_p), ctypes.c_void_p]
        lib.sqlite3_bind_int64.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int64]
        lib.sqlite3_bind_text.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_int,
                                          ctypes.c_void_p]
        lib.sqlite3_step.argtypes = [ctypes.c_void_p]
        lib.sqlite3_reset.argtypes = [ctypes.c_void_p]
        lib.sqlite3_column_text.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.sqlite3_column_text.restype = ctypes.c_char_p
        self.db = ctypes.c_void_p()
        if lib.sqlite3_open(path.encode(), ctypes.byref(self.db)) != 0:
            raise RuntimeError("sqlcipher open")
        for pragma in ("PRAGMA key = \"x'2DD29CA851E7B56E4697B0E1F08507293D761A05CE4D1B628663F411A8086D99'\"",
                       "PRAGMA cipher_page_size = 8192", "PRAGMA cipher_use_hmac = ON",
                       "PRAGMA cache_size = 256"):
            self.exec(pragma)

    def exec(self, sql: str) -> None:
        if self.lib.sqlite3_exec(self.db, sql.encode(), None, None, None) != 0:
            raise RuntimeError(sql)

    def prepare(self, sql: str) -> ctypes.c_void_p:
        stmt = ctypes.c_void_p()
        if self.lib.sqlite3_prepare_v2(self.db, sql.encode(), -1, ctypes.byref(stmt), None) != 0:
            raise RuntimeError(sql)
        return stmt


def sqlcipher(path: str, rows: int, ids: list[int]) -> float:
    fresh = not os.path.exists(path)
    c = Cipher(path)
    lib = c.lib
    if fresh:
        c.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)")
        c.exec("BEGIN")
        ins = c.prepare("INSERT INTO t VALUES (?1, ?2)")
        for j in range(rows):
            s = text(j).encode()
            lib.sqlite3_bind_int64(ins, 1, j)
            lib.sqlite3_bind_text(ins, 2, s, len(s), ctypes.c_void_p(-1))
            lib.sqlite3_step(ins)
            lib.sqlite3_reset(ins)
        c.exec("COMMIT")
    get = c.prepare("SELECT s FROM t WHERE id = ?1")

    def read(i: int) -> None:
        lib.sqlite3_bind_int64(get, 1, i)
        if lib.sqlite3_step(get) != 100:
            raise RuntimeError("a row is missing")
        lib.sqlite3_column_text(get, 0)
        lib.sqlite3_reset(get)

    for i in ids[:2000]:
        read(i)
    timed = ids[2000:]
    t0 = time.perf_counter()
    for i in timed:
        read(i)
    return (time.perf_counter() - t0) / len(timed) * 1e6


def main() -> None:
    d = sys.argv[1]
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 20_000
    os.makedirs(d, exist_ok=True)
    rnd = random.Random(11)
    ids = [rnd.randrange(rows) for _ in range(n + 2000)]
    path = os.path.join(d, f"ours_{rows}.vdb")
    if not os.path.exists(path):
        build_ours(path, rows)
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    runs: dict[str, list[float]] = {"ours": [], "sqlcipher": [], "sqlite3": []}
    for _ in range(rounds):
        runs["ours"].append(ours(path, ids))
        runs["sqlcipher"].append(sqlcipher(os.path.join(d, f"sqlcipher_{rows}.db"), rows, ids))
        runs["sqlite3"].append(sqlite_defaults(os.path.join(d, f"sqlite3_{rows}.db"), rows, ids))
    figures = {name: sorted(r)[len(r) // 2] for name, r in runs.items()}
    for name, us in figures.items():
        spread = ", ".join(f"{x:.1f}" for x in runs[name])
        print(f"{name:10s} {us:8.1f} us/statement ({spread})  ours/{name} {figures['ours'] / us:.2f}")

if __name__ == "__main__":
    main()
