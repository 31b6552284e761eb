"""Joins and correlated reads keyed on TEXT against sqlite3 and DuckDB, same
data and indexes; a few left rows against a large right table, where looking
the right rows up by key beats reading the table.

Tables (fixed sizes, whatever --rows says):
  people (200,000 rows): code TEXT PRIMARY KEY ('P' and 7 digits), name TEXT
                         (first || ' ' || last, 1,000 x 1,000 choices, so some
                         repeat; indexed), age in 0..99
  visits (1,000 rows):   id INTEGER PRIMARY KEY, code TEXT (a people code, one
                         in ten naming none), lcode (code in lower case),
                         first, last, name (a people name, one in ten none)
"""

from __future__ import annotations

import random

N_PEOPLE = 200_000
N_VISITS = 1_000


def tables(d) -> tuple[list, list]:
    if "text_key_tables" not in d.__dict__:
        rnd = random.Random(2901)
        firsts = [f"first{i:03d}" for i in range(1000)]
        lasts = [f"last{i:03d}" for i in range(1000)]
        people = []
        for i in range(1, N_PEOPLE + 1):
            people.append((f"P{i:07d}", f"{rnd.choice(firsts)} {rnd.choice(lasts)}", rnd.randrange(100)))
        visits = []
        for i in range(1, N_VISITS + 1):
            p = people[rnd.randrange(N_PEOPLE)]
            code = p[0] if rnd.random() < 0.9 else f"Q{i:07d}"
            first, last = p[1].split(" ") if rnd.random() < 0.9 else ("nobody", f"x{i}")
            visits.append((i, code, code.lower(), first, last, f"{first} {last}"))
        d.__dict__["text_key_tables"] = (people, visits)
    return d.__dict__["text_key_tables"]


def text_key_tables(h):
    def setup(e, d):
        people, visits = tables(d)
        e.execute("CREATE TABLE people (code TEXT PRIMARY KEY, name TEXT, age INTEGER)")
        e.execute("CREATE TABLE visits (id INTEGER PRIMARY KEY, code TEXT, lcode TEXT, first TEXT, last TEXT, "
                  "name TEXT)")
        h.load(e, "people", people)
        h.load(e, "visits", visits)
        e.execute("CREATE INDEX people_name ON people (name)")
    return setup


def workloads(h):
    setup = text_key_tables(h)
    W = h.Workload
    sqls = {
        # Keyed by a TEXT primary key, and through a TEXT index (some names repeat).
        "join_text_pk_1k": "SELECT v.id, p.age FROM visits v JOIN people p ON p.code = v.code",
        "left_join_text_pk_1k": "SELECT v.id, p.age FROM visits v LEFT JOIN people p ON v.code = p.code",
        "join_text_index_1k": "SELECT v.id, p.code FROM visits v JOIN people p ON p.name = v.name",
        "join_text_computed_key_1k": "SELECT v.id, p.code FROM visits v JOIN people p "
                                     "ON p.name = v.first || ' ' || v.last",
        # Correlated reads whose TEXT bound is computed from the outer row.
        "correlated_text_pk_bound_1k": "SELECT v.id, (SELECT p.age FROM people p WHERE p.code = upper(v.lcode)) "
                                       "FROM visits v",
        "correlated_text_index_bound_1k": "SELECT v.id, (SELECT count(*) FROM people p "
                                          "WHERE p.name = v.first || ' ' || v.last) FROM visits v",
    }
    return [W(name, "text_keys", setup, h.query(sql), reads=True, target="<= 1.5") for name, sql in sqls.items()]
