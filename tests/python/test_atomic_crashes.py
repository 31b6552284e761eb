"""A process killed with SIGKILL while it writes leaves the file holding
exactly a prefix of its commits: every commit it saw return is there,
nothing of a transaction whose COMMIT had not begun, and the one whose
COMMIT was under way is there whole or not at all. Each index answers what
the rows say and `integrity_check()` is clean. The child runs the units of
crash_workload.py, some of them transactions whose COMMIT writes megabytes;
it is killed at a random moment, just after it starts such a COMMIT, or
while it opens the file, then the next child goes on from what the file
holds. A process killed while it changes the passphrase leaves a file that
one of the two passphrases opens.

VIDUVURAR_CRASH_SEEDS=FROM:TO and VIDUVURAR_CRASH_KILLS (kills per seed)
run longer by hand."""
import os
import pathlib
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

import viduvurar as v
from crash_workload import Model, WORDS, unit
from killed_process import wait_until_unlocked

HERE = pathlib.Path(__file__).resolve().parent


def seeds():
    low, _, high = os.environ.get("VIDUVURAR_CRASH_SEEDS", "0:2").rpartition(":")
    return range(int(low or 0), int(high))


KILLS = int(os.environ.get("VIDUVURAR_CRASH_KILLS", "4"))


class Child:
    def __init__(self, path, seed, first):
        self.proc = subprocess.Popen([sys.executable, str(HERE / "crash_workload.py"), path, str(seed), str(first)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines, self.seen = [], threading.Condition()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.proc.stdout:
            with self.seen:
                self.lines.append(line.split())
                self.seen.notify_all()
        with self.seen:
            self.lines.append(["eof"])
            self.seen.notify_all()

    def wait_for(self, test, timeout):
        with self.seen:
            return self.seen.wait_for(lambda: any(test(x) for x in self.lines), timeout)

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.reader.join()
        return self.proc.returncode, self.proc.stderr.read()

    def units(self, tag):
        return [int(x[1]) for x in self.lines if x[0] == tag]


def model_after(seed, count):
    model = Model()
    for i in range(count):
        unit(seed, i, model)
    return model


class LargeUnits:
    """Which units insert a thousand or more rows, computed once in order."""

    def __init__(self, seed):
        self.seed, self.model, self.flags = seed, Model(), []

    def __call__(self, i):
        while len(self.flags) <= i:
            ops, _, _ = unit(self.seed, len(self.flags), self.model)
            self.flags.append(sum(len(op[1]) for op in ops if op[0] == "insert") >= 1000)
        return self.flags[i]


def index_exists(db):
    db.execute("BEGIN")
    try:
        db.execute("CREATE INDEX t_x ON t (g, id)")
        return False
    except v.ProgrammingError as e:
        assert "already exists" in str(e)
        return True
    finally:
        db.execute("ROLLBACK")


def contents(db):
    return (db.query("SELECT id, g, code, body FROM t ORDER BY id").rows,
            db.query("SELECT k, tid FROM u ORDER BY k").rows, index_exists(db))


def expected(model):
    return ([model.t[k] for k in sorted(model.t)], [model.u[k] for k in sorted(model.u)], model.index)


def check_indexes(db, model, rng):
    for _ in range(3):
        g = rng.randint(-20, 120)
        assert sorted(r[0] for r in db.query("SELECT id FROM t WHERE g = $1", [g]).rows) == \
            sorted(k for k, row in model.t.items() if row[1] == g)
        if model.t:
            k = rng.choice(list(model.t))
            assert db.query("SELECT id FROM t WHERE code = $1", [f"c{k}"]).rows == [(k,)]
            tid = rng.choice(list(model.t))
            assert sorted(r[0] for r in db.query("SELECT k FROM u WHERE tid = $1", [tid]).rows) == \
                sorted(k for k, (_, t) in model.u.items() if t == tid)
    word = rng.choice(WORDS)
    indexed = db.query(f"SELECT count(*) FROM t WHERE body @@ to_tsquery('simple', '{word}')").rows
    assert indexed == db.query(f"SELECT count(*) FROM t WHERE (body || '') @@ to_tsquery('simple', '{word}')").rows
    assert indexed == [(sum(1 for row in model.t.values() if word in row[3].split()),)]


@pytest.mark.parametrize("seed", seeds())
def test_killed_writer_leaves_a_prefix_of_its_commits(seed, tmp_path):
    path = str(tmp_path / "crash.db")
    rng = random.Random(seed)
    done = 0  # units the file holds
    mid_commit_kills = 0
    is_large = LargeUnits(seed)
    created = False  # the file and its schema exist (a child reported ready)
    for kill in range(KILLS):
        child = Child(path, seed, done)
        if kill % 3 == 2 and created:
            # While it opens the file (and recovers it) or soon after.
            time.sleep(rng.uniform(0, 0.4))
        else:
            assert child.wait_for(lambda x: x[0] in ("ready", "eof"), 60) and child.lines[0] == ["ready"], \
                child.kill()
            created = True
            if kill % 3 == 1 and child.wait_for(lambda x: x[0] == "B" and is_large(int(x[1])), 30):
                # Just after a large transaction starts its COMMIT.
                time.sleep(rng.uniform(0, 0.03))
                mid_commit_kills += 1
            else:
                time.sleep(rng.uniform(0.05, 0.8))
        status, errors = child.kill()
        assert status == -signal.SIGKILL, errors
        committed, begun = child.units("C"), child.units("B")
        low = (max(committed) + 1) if committed else done
        high = (max(begun) + 1) if begun else done
        wait_until_unlocked(path)
        db = v.connect(path, key="k")
        try:
            got = contents(db)
            for count in range(low, high + 1):
                model = model_after(seed, count)
                if got == expected(model):
                    break
            else:
                pytest.fail(f"seed {seed}, kill {kill}: the file holds no prefix of {low}..{high} units "
                            f"({len(got[0])} rows in t)")
            check_indexes(db, model, rng)
            report = db.integrity_check()
            assert report["ok"], report
        finally:
            db.close()
        done = count
    assert mid_commit_kills, "no kill caught a large COMMIT"


def report_lines(out):
    # A killed child's reports, one "B n" or "C n" a line, each written whole
    # by one write (print() would write its pieces one by one under
    # PYTHONUNBUFFERED, and a kill between them leaves half a report); a blank
    # line is passed over, anything else fails the test with the whole output.
    lines = [line.split() for line in out.splitlines() if line.strip()]
    assert all(len(x) == 2 and x[0] in ("B", "C") for x in lines), out
    return lines


ROTATE = """
import sys, viduvurar as v
path, current = sys.argv[1], sys.argv[2]
db = v.connect(path, key=current)
print("ready", flush=True)
while True:
    new = "k1" if current == "k2" else "k2"
    sys.stdout.write(f"B {new}\\n"); sys.stdout.flush()
    db.change_passphrase(current, new)
    current = new
    sys.stdout.write(f"C {current}\\n"); sys.stdout.flush()
    db.execute("INSERT INTO t SELECT coalesce(max(id), 0) + 1 FROM t")
"""


def test_killed_passphrase_change_leaves_one_passphrase_that_opens(tmp_path):
    # Killed while it changes the passphrase over and over: the file opens
    # with the last passphrase whose change returned, or with the one being
    # set when it died, and holds every row written after a change returned.
    path = str(tmp_path / "keys.db")
    db = v.connect(path, key="k1", create=True, options=v.DatabaseOptions(argon2_profile="iot"))
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    db.close()
    current, rows, rng = "k1", 0, random.Random(7)
    for _ in range(KILLS + 2):
        child = subprocess.Popen([sys.executable, "-c", ROTATE, path, current], stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline().strip() == "ready"
        time.sleep(rng.uniform(0, 0.4))
        child.send_signal(signal.SIGKILL)
        child.wait()
        wait_until_unlocked(path)
        lines = report_lines(child.stdout.read())
        changed = [x[1] for x in lines if x[0] == "C"]
        candidates = dict.fromkeys(changed[-1:] or [current])
        candidates.update(dict.fromkeys(x[1] for x in lines[-1:] if x[0] == "B"))
        for key in candidates:
            try:
                db = v.connect(path, key=key)
            except v.EncryptionError:
                continue
            current = key
            break
        else:
            pytest.fail(f"no passphrase of {list(candidates)} opens the file")
        count = db.query("SELECT count(*) FROM t").rows[0][0]
        assert count >= rows + max(0, len(changed) - 1)
        rows = count
        assert db.integrity_check()["ok"]
        db.close()


MEMORY_WRITER = """
import sys, viduvurar as v
path, first, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
db = v.connect(path, key="k", region_keys=True, options=v.DatabaseOptions(argon2_profile="iot"))
m = db.memory()
e = v.MockEmbedder(8)
m.create_encrypted_region("sealed", e)
m.create_region("plain", e)
print("ready", flush=True)
i = first
while True:
    region = "sealed" if i % 2 == 0 else "plain"
    atoms = [{"kind": "k", "text": f"batch {i} atom {j}", "payload": {"batch": i}} for j in range(size)]
    sys.stdout.write(f"B {i}\\n"); sys.stdout.flush()
    if i % 3 == 2:
        m.remember_if_absent_keyed_batch(region, [(a, f"key-{i}-{j}") for j, a in enumerate(atoms)])
    else:
        m.remember_batch(region, atoms)
    sys.stdout.write(f"C {i}\\n"); sys.stdout.flush()
    i += 1
"""


def memory_batches(db):
    """{batch: atoms stored} over both regions, read back through a fresh engine."""
    m = db.memory()
    e = v.MockEmbedder(8)
    found = {}
    for region in ("sealed", "plain"):
        m.attach_existing_region(region, e)
        for hit in m.fetch(region, "k", limit=2**64 - 1):
            batch = hit.payload["batch"]
            assert hit.text.startswith(f"batch {batch} atom ")
            found[batch] = found.get(batch, 0) + 1
    return found


def test_killed_memory_writer_leaves_whole_batches(tmp_path):
    # A writer of memory batches (sealed and plaintext regions, plain and
    # keyed) killed at random: each batch is in the file whole or not at all,
    # every batch it saw return is there, and the sealed atoms still open.
    path = str(tmp_path / "memory.db")
    size, rng, next_batch, acknowledged = 40, random.Random(11), 0, set()
    for _ in range(KILLS + 2):
        child = subprocess.Popen([sys.executable, "-c", MEMORY_WRITER, path, str(next_batch), str(size)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        time.sleep(rng.uniform(0.05, 0.6))
        child.send_signal(signal.SIGKILL)
        child.wait()
        wait_until_unlocked(path)
        lines = report_lines(child.stdout.read())
        acknowledged.update(int(x[1]) for x in lines if x[0] == "C")
        db = v.connect(path, key="k", region_keys=True)
        try:
            found = memory_batches(db)
            assert all(n == size for n in found.values()), found
            assert acknowledged <= set(found), sorted(acknowledged - set(found))
            assert db.memory_maintenance().count("sealed") == size * sum(1 for b in found if b % 2 == 0)
            report = db.integrity_check()
            assert report["ok"], report
        finally:
            db.close()
        next_batch = max(found, default=-1) + 1
    assert acknowledged, "no batch was acknowledged before a kill"
