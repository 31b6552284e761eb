"""Replication between two real shell processes over loopback: `.listen`
waits, `.sync` pushes, each a `cli_main` process with its dot-commands piped
on standard input. Beside them: a peer written with an independent Noise
implementation, and a relay that cuts, alters or repeats what passes."""

import base64
import os
import re
import socket
import struct
import time

import pytest

from replication_support import (NoisePeer, Relay, Shell, error_text, frame, integrity_ok, keygen, listen,
                                 make_db, name_field, parse_entries, parse_table_list, report, rows, run_sql,
                                 sync)

T = "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"
FIVE = "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd'), (5, 'e')"


@pytest.fixture
def key(tmp_path):
    return keygen(make_db(tmp_path / "keys.db"))


def test_commands_and_their_refusals(tmp_path, key):
    db = make_db(tmp_path / "a.db")
    bang = key[:10] + "!" + key[11:]
    shell = Shell(db, [".sync 127.0.0.1:4248", ".sync 127.0.0.1:4248 AAAA", f".sync 127.0.0.1:4248 {bang}",
                       f".sync localhost:4248 {key}", ".listen", f".listen 70000 {key}", f".listen -1 {key}",
                       f".listen 4a {key}", ".keygen", ".keygen", ".nodeid", ".nodeid"])
    assert shell.finish() == 1
    lines = shell.lines
    assert lines[:9] == [
        "Usage: .sync HOST:PORT KEY",
        "Error: invalid sync key: expected 32 bytes, got 3",
        "Error: invalid sync key: Invalid symbol 33, offset 10.",
        "Syncing to localhost:4248...",
        "Error: I/O error: invalid socket address syntax",
        "Usage: .listen [PORT] KEY",
        "Error: invalid port '70000'",
        "Error: invalid port '-1'",
        "Error: invalid port '4a'",
    ]
    keys, ids = lines[9:11], lines[11:13]
    assert keys[0] != keys[1]
    for k in keys:
        assert len(k) == 44 and k.endswith("=") and not k.endswith("==")
        assert len(base64.b64decode(k, validate=True)) == 32
    assert ids[0] == ids[1] and re.fullmatch(r"[0-9a-f]{16}", ids[0])
    assert len(lines) == 13


def test_push_then_nothing_to_do(tmp_path, key):
    a = make_db(tmp_path / "a.db", T, FIVE)
    b = make_db(tmp_path / "b.db")
    listener, port = listen(b, key, ".mode csv", "SELECT * FROM t ORDER BY id;")
    code, lines = sync(a, port, key)
    assert code == 0
    assert listener.finish() == 0
    synced = ["  _schema: 1 entries", "  t: 5 entries", "Synced 2 table(s), 6 total entries."]
    assert lines == [f"Syncing to 127.0.0.1:{port}...", *synced]
    assert re.fullmatch(r"Connection from 127\.0\.0\.1:\d+", listener.lines[1]), listener.lines
    assert listener.lines[2:5] == synced
    # The listener's own shell sees the table at once.
    assert listener.lines[5:] == ["id,v", "1,a", "2,b", "3,c", "4,d", "5,e"]
    assert rows(b) == rows(a) == [(1, "a"), (2, "b"), (3, "c"), (4, "d"), (5, "e")]

    listener, port = listen(b, key)
    code, lines = sync(a, port, key)
    assert (code, listener.finish()) == (0, 0)
    assert lines[-1] == "No tables synced." and listener.lines[-1] == "No tables synced."


def test_the_initiator_wins_on_its_keys_and_the_receiver_keeps_its_own(tmp_path, key):
    a = make_db(tmp_path / "a.db", T, FIVE)
    b = make_db(tmp_path / "b.db", T, FIVE, "UPDATE t SET v = 'local' WHERE id = 3", "INSERT INTO t VALUES (6, 'f')")
    listener, port = listen(b, key)
    code, lines = sync(a, port, key)
    assert (code, listener.finish()) == (0, 0)
    assert "  t: 5 entries" in lines
    assert rows(b) == [(1, "a"), (2, "b"), (3, "c"), (4, "d"), (5, "e"), (6, "f")]
    assert rows(a) == [(1, "a"), (2, "b"), (3, "c"), (4, "d"), (5, "e")]


def test_refusals(tmp_path, key):
    a = make_db(tmp_path / "a.db", T, FIVE)
    b = make_db(tmp_path / "b.db")
    other = keygen(a)
    listener, port = listen(b, key)
    code, lines = sync(a, port, other)
    assert (code, listener.finish()) == (1, 1)
    assert lines[-1] == "Error: sync error: handshake failed: connection lost (wrong sync key?)"
    assert listener.lines[-1] == "Error: sync error: handshake failed: decryption failed (wrong sync key?)"

    # A raw client: a length of 48 and 48 random bytes.
    listener, port = listen(b, key)
    with socket.create_connection(("127.0.0.1", port)) as raw:
        raw.sendall(struct.pack("<H", 48) + os.urandom(48))
        assert listener.finish() == 1
    assert listener.lines[-1] == "Error: sync error: handshake failed: decryption failed (wrong sync key?)"

    run_sql(b, T, "CREATE INDEX i ON t (v)")
    listener, port = listen(b, key)
    code, lines = sync(a, port, key)
    assert (code, listener.finish()) == (1, 1)
    refusal = "all-table sync does not support reserved table '__idx_t_i'"
    assert listener.lines[-1] == f"Error: sync error: database error: sync error: {refusal}"
    assert lines[-1] == f"Error: sync error: remote error: {refusal}"
    assert rows(b) == []


def test_an_independent_peer_as_initiator(tmp_path, key):
    b = make_db(tmp_path / "b.db", T, FIVE)
    listener, port = listen(b, key)
    with socket.create_connection(("127.0.0.1", port)) as sock:
        peer = NoisePeer(sock, key, initiator=True)
        peer.send(bytes.fromhex("120100000000"))  # TableListRequest, not CRDT-aware
        kind, body = peer.recv()
        assert kind == 0x13
        tables = {name: (root, digest) for name, root, digest in parse_table_list(body)}
        assert sorted(tables) == [b"_schema", b"t"]
        root, digest = tables[b"t"]
        peer.send(frame(20, name_field(b"t") + struct.pack("<I", root) + digest))  # TableSyncBegin
        peer.send(frame(4, struct.pack("<II", 1, root)))  # EntriesRequest
        kind, body = peer.recv()
        assert kind == 5
        entries = parse_entries(body)
        assert len(entries) == 5 and all(vtype == 0 for _, _, vtype in entries)
        assert all(b"abcde"[i:i + 1] in value for i, (_, value, _) in enumerate(entries))
        peer.send(frame(2, struct.pack("<II", 1, root + 1000)))  # a page never revealed
        assert error_text(*peer.recv()) == "database file is corrupted"
        peer.send(frame(21, name_field(b"t")))  # TableSyncEnd
        peer.send(frame(8))  # Done
        assert listener.finish() == 0
    assert listener.lines[-1] == "No tables synced."

    listener, port = listen(b, key)
    with socket.create_connection(("127.0.0.1", port)) as sock:
        peer = NoisePeer(sock, key, initiator=True)
        sock.sendall(struct.pack("<I", 67108865))
        assert listener.finish() == 1
    assert listener.lines[-1] == "Error: I/O error: message too large: 67108865 bytes"


def test_an_independent_peer_as_responder(tmp_path, key):
    a = make_db(tmp_path / "a.db", T, FIVE)
    server = socket.create_server(("127.0.0.1", 0))
    port = server.getsockname()[1]
    shell = Shell(a, [".nodeid", f".sync 127.0.0.1:{port} {key}"])
    sock, _ = server.accept()
    with sock:
        peer = NoisePeer(sock, key, initiator=False)
        assert peer.recv() == (0x12, b"\x00")
        peer.send(frame(19, struct.pack("<I", 0)))  # no tables
        kind, body = peer.recv()
        assert kind == 20 and body[:9] == name_field(b"_schema")
        assert body[9:13] != b"\xff\xff\xff\xff"
        kind, patch = peer.recv()
        assert kind == 6
        assert patch[:6] == bytes.fromhex("434e59530200")
        node_id = patch[6:14]
        peer.send(frame(8))  # Done where the PatchAck belongs
        assert shell.finish() == 1
    server.close()
    assert node_id.hex() == shell.lines[0]
    assert shell.lines[-1] == "Error: sync error: unexpected message: expected PatchAck, got Done"


def test_limits(tmp_path, key):
    blob = b"\x01" * 1000000
    a = make_db(tmp_path / "a.db", "CREATE TABLE t (id INTEGER PRIMARY KEY, b BLOB)",
                params=[("INSERT INTO t VALUES ($1, $2)", [i, blob]) for i in range(68)])
    b = make_db(tmp_path / "b.db")
    listener, port = listen(b, key)
    code, lines = sync(a, port, key)
    assert (code, listener.finish()) == (1, 1)
    m = re.fullmatch(r"Error: sync error: database error: sync error: leaf response is (\d+) bytes, "
                     r"sync payload limit is 67108859", lines[-1])
    assert m, lines
    assert int(m.group(1)) > 67108859
    assert listener.lines[-1] == ("Error: sync error: remote error: sync error: leaf response is "
                                  f"{m.group(1)} bytes, sync payload limit is 67108859")

    # Ctrl-C ends a listen that nobody connects to. The signal is sent again
    # until it meets the wait (a first one may land just before it begins).
    listener, port = listen(b, key)
    started = time.monotonic()
    while time.monotonic() - started < 2:
        listener.interrupt()
        try:
            listener.wait_for("Error accepting connection: ", timeout=0.2)
            break
        except AssertionError:
            pass
    listener.wait_for("Error accepting connection: ", timeout=0)
    assert time.monotonic() - started < 2
    listener.finish(timeout=10)


# ---- faults on the way ------------------------------------------------------------------

TABLES = ["t1", "t2", "t3"]


def fault_setup(tmp_path, key):
    """A with t1..t3 (5 rows each) pushed whole to B, then one changed row per table at A."""
    statements = []
    for t in TABLES:
        statements += [f"CREATE TABLE {t} (id INTEGER PRIMARY KEY, v TEXT)",
                       f"INSERT INTO {t} VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd'), (5, 'e')"]
    a = make_db(tmp_path / "a.db", *statements)
    b = make_db(tmp_path / "b.db")
    recorder = {}
    listener, port = listen(b, key)
    relay = Relay(port)
    code, _ = sync(a, relay.port, key)
    assert (code, listener.finish()) == (0, 0)
    relay.join()
    recorder["push"] = relay
    run_sql(a, *[f"UPDATE {t} SET v = 'new' WHERE id = 2" for t in TABLES])
    return a, b, recorder


def old_and_new(b):
    return {t: rows(b, f"SELECT v FROM {t} WHERE id = 2")[0][0] for t in TABLES}


def catch_up_through(a, b, key, policy):
    listener, port = listen(b, key)
    relay = Relay(port, policy)
    code, lines = sync(a, relay.port, key)
    listener_code = listener.finish()
    relay.join()
    return code, lines, listener_code, listener.lines, relay


def rerun_until_equal(a, b, key, expected_report):
    listener, port = listen(b, key)
    code, lines = sync(a, port, key)
    assert (code, listener.finish()) == (0, 0)
    assert report(lines) == expected_report
    listener, port = listen(b, key)
    code, lines = sync(a, port, key)
    assert (code, listener.finish()) == (0, 0)
    assert lines[-1] == "No tables synced."
    for t in TABLES:
        assert rows(b, f"SELECT * FROM {t} ORDER BY id") == rows(a, f"SELECT * FROM {t} ORDER BY id")
    assert integrity_ok(a) and integrity_ok(b)


# Frames from A in the catch-up: 0 the table list request, then per table a
# TableSyncBegin, a DigestRequest, the PatchData and a TableSyncEnd (t2's
# PatchData is frame 7). Frames from B: 0 the table list, then per table a
# DigestResponse and a PatchAck (t1's PatchAck is frame 2).
T2_PATCH = 7


def replace_first_chunk(chunk_of):
    def policy(side, index, unit):
        if side == "a" and index == T2_PATCH:
            return [chunk_of(unit)] + unit["chunks"][1:]
        return "forward"
    return policy


def test_a_cut_after_the_first_acknowledged_table(tmp_path, key):
    a, b, _ = fault_setup(tmp_path, key)
    code, lines, listener_code, listener_lines, relay = catch_up_through(
        a, b, key, lambda side, index, unit: "cut" if side == "b" and index == 2 else "forward")
    assert (code, listener_code) == (1, 1)
    assert lines[-1].startswith("Error: I/O error: "), lines
    assert listener_lines[-1].startswith("Error: I/O error: "), listener_lines
    assert old_and_new(b) == {"t1": "new", "t2": "b", "t3": "b"}
    rerun_until_equal(a, b, key, ["  t2: 5 entries", "  t3: 5 entries", "Synced 2 table(s), 10 total entries."])


@pytest.mark.parametrize("fault", ["cut_mid", "flip", "repeat", "foreign"])
def test_a_damaged_patch_leaves_its_table_wholly_old(tmp_path, key, fault):
    a, b, recorded = fault_setup(tmp_path, key)
    push_frames = recorded["push"].frames["a"]
    previous = {}

    def policy(side, index, unit):
        if side == "a" and index == T2_PATCH:
            if fault == "cut_mid":
                return "cut_mid"
            chunk = bytearray(unit["chunks"][0])
            if fault == "flip":
                chunk[len(chunk) // 2] ^= 0x01
            elif fault == "repeat":
                chunk = previous["a"]  # the chunk A sent just before, once more
            else:
                chunk = push_frames[3]["chunks"][0]  # a chunk of the earlier session
            return [bytes(chunk)] + unit["chunks"][1:]
        previous[side] = unit["chunks"][-1]
        return "forward"

    code, lines, listener_code, listener_lines, _ = catch_up_through(a, b, key, policy)
    assert (code, listener_code) == (1, 1)
    expected = ("Error: I/O error: failed to fill whole buffer" if fault == "cut_mid"
                else "Error: sync error: handshake failed: decrypt error")
    assert listener_lines[-1] == expected
    assert old_and_new(b) == {"t1": "new", "t2": "b", "t3": "b"}
    rerun_until_equal(a, b, key, ["  t2: 5 entries", "  t3: 5 entries", "Synced 2 table(s), 10 total entries."])


def test_a_replayed_session_is_refused(tmp_path, key):
    a, b, _ = fault_setup(tmp_path, key)
    # A good catch-up session, recorded on its way to a copy of B.
    copy = str(tmp_path / "copy.db")
    db = __import__("viduvurar").connect(b, key="pw")
    db.backup(copy)
    db.close()
    listener, port = listen(copy, key)
    relay = Relay(port)
    code, _ = sync(a, relay.port, key)
    assert (code, listener.finish()) == (0, 0)
    relay.join()
    assert old_and_new(copy) == {"t1": "new", "t2": "new", "t3": "new"}
    # The same bytes from A, played to a new listen of B with the same key.
    listener, port = listen(b, key)
    with socket.create_connection(("127.0.0.1", port)) as raw:
        raw.sendall(bytes(relay.sent["a"]))
        assert listener.finish() == 1
    assert listener.lines[-1].startswith("Error: sync error: handshake failed: "), listener.lines
    assert old_and_new(b) == {"t1": "b", "t2": "b", "t3": "b"}
    rerun_until_equal(a, b, key, ["  t1: 5 entries", "  t2: 5 entries", "  t3: 5 entries",
                                  "Synced 3 table(s), 15 total entries."])


@pytest.mark.skipif(not os.environ.get("VIDUVURAR_SLOW_TESTS"),
                    reason="waits out the 30-second time-out; set VIDUVURAR_SLOW_TESTS=1")
def test_a_silent_initiator_times_out_after_30_seconds(tmp_path, key):
    a, b, _ = fault_setup(tmp_path, key)
    started = time.monotonic()
    code, lines, listener_code, listener_lines, _ = catch_up_through(
        a, b, key, lambda side, index, unit: "stall" if side == "a" and index == T2_PATCH else "forward")
    waited = time.monotonic() - started
    assert (code, listener_code) == (1, 1)
    assert listener_lines[-1] == "Error: I/O error: Resource temporarily unavailable (os error 11)"
    assert lines[-1] == "Error: I/O error: Resource temporarily unavailable (os error 11)"
    assert 29 < waited < 90
    assert old_and_new(b) == {"t1": "new", "t2": "b", "t3": "b"}
