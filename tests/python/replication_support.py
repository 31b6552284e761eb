"""Pieces of the replication tests: shells as real processes, databases made
and read from Python, a Noise peer written with an independent Noise
implementation (the noiseprotocol package) and the wire framing written out
here, and a relay on 127.0.0.1 that reads the framing's plaintext lengths and
can cut, alter or repeat what passes. Every connection stays on 127.0.0.1."""

import os
import queue
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import viduvurar as v
from probe_modules import use_cheapest_kdf

# The shell's process takes Ctrl-C whatever its parent ignores (a run started
# in the background inherits SIGINT ignored, and a listen would never end).
SHELL = ("import signal, sys, viduvurar as v; signal.signal(signal.SIGINT, signal.default_int_handler); "
         "sys.exit(v.cli_main(['reduvez', sys.argv[1], '--passphrase', 'pw']))")
NOISE_NAME = b"Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s"
CHUNK = 65519
TIMEOUT = 60


def make_db(path, *statements, params=None):
    db = v.connect(str(path), key="pw", create=True, options=v.DatabaseOptions(argon2_profile="iot"))
    for sql in statements:
        db.execute(sql)
    for sql, args in params or []:
        db.execute(sql, args)
    db.close()
    # The tests open each file again for every check and every shell.
    use_cheapest_kdf(path, "pw")
    return str(path)


def run_sql(path, *statements):
    db = v.connect(str(path), key="pw")
    try:
        for sql in statements:
            db.execute(sql)
    finally:
        db.close()


def rows(path, sql="SELECT * FROM t ORDER BY 1"):
    db = v.connect(str(path), key="pw")
    try:
        return db.query(sql).rows
    finally:
        db.close()


def integrity_ok(path):
    db = v.connect(str(path), key="pw")
    try:
        return db.integrity_check()["ok"]
    finally:
        db.close()


class Shell:
    """`cli_main` in a process of its own, its commands piped on standard
    input (closed at once), its standard output read line by line as it comes."""

    def __init__(self, db, commands):
        self.proc = subprocess.Popen([sys.executable, "-c", SHELL, str(db)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.proc.stdin.write("".join(c + "\n" for c in commands))
        self.proc.stdin.close()
        self.lines = []
        self._cv = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._cv:
                self.lines.append(line.rstrip("\n"))
                self._cv.notify_all()
        with self._cv:
            self._cv.notify_all()

    def wait_for(self, prefix, timeout=TIMEOUT):
        """The first line beginning with `prefix` (waiting for it)."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for line in self.lines:
                    if line.startswith(prefix):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (not self._reader.is_alive() and self.proc.poll() is not None):
                    raise AssertionError(f"no line {prefix!r} in {self.lines!r}")
                self._cv.wait(min(left, 0.5))

    def port(self):
        line = self.wait_for("Listening on ")
        assert line.startswith("Listening on 0.0.0.0:") and line.endswith("..."), line
        return int(line[len("Listening on 0.0.0.0:"):-3])

    def finish(self, timeout=TIMEOUT):
        """The exit code; the lines are then complete."""
        code = self.proc.wait(timeout=timeout)
        self._reader.join(timeout)
        self.stderr = self.proc.stderr.read()
        self.proc.stderr.close()
        return code

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)


def listen(db, key, *after):
    """`.listen 0 KEY` (then `after`) in a shell; returns it once it listens, and its port."""
    shell = Shell(db, [f".listen 0 {key}", *after])
    return shell, shell.port()


def sync(db, port, key, *before):
    """`.sync 127.0.0.1:P KEY` in a shell run to its end: (exit code, lines)."""
    shell = Shell(db, [*before, f".sync 127.0.0.1:{port} {key}"])
    code = shell.finish()
    return code, shell.lines


def keygen(db):
    shell = Shell(db, [".keygen"])
    assert shell.finish() == 0
    return shell.lines[0]


def report(lines):
    """The lines from "Syncing to"/"Connection from" on, without that line."""
    for i, line in enumerate(lines):
        if line.startswith(("Syncing to ", "Connection from ")):
            return lines[i + 1:]
    return lines


# ---- the wire, written out independently -------------------------------------------

def recv_exact(sock, n):
    out = bytearray()
    while len(out) < n:
        got = sock.recv(n - len(out))
        if not got:
            raise EOFError(f"connection closed after {len(out)} of {n} bytes")
        out += got
    return bytes(out)


def frame(type_byte, body=b""):
    return bytes([type_byte]) + struct.pack("<I", len(body)) + body


def name_field(name):
    return struct.pack("<H", len(name)) + name


class NoisePeer:
    """One side of a replication connection with the noiseprotocol package."""

    def __init__(self, sock, key, initiator):
        from noise.connection import NoiseConnection

        self.sock = sock
        self.noise = NoiseConnection.from_name(NOISE_NAME)
        self.noise.set_psks(__import__("base64").b64decode(key))
        if initiator:
            self.noise.set_as_initiator()
        else:
            self.noise.set_as_responder()
        self.noise.start_handshake()
        if initiator:
            self._send_handshake(self.noise.write_message())
            self.noise.read_message(self._recv_handshake())
        else:
            self.noise.read_message(self._recv_handshake())
            self._send_handshake(self.noise.write_message())
        assert self.noise.handshake_finished

    def _send_handshake(self, message):
        self.sock.sendall(struct.pack("<H", len(message)) + message)

    def _recv_handshake(self):
        (n,) = struct.unpack("<H", recv_exact(self.sock, 2))
        return recv_exact(self.sock, n)

    def send(self, whole_frame):
        out = bytearray(struct.pack("<I", len(whole_frame)))
        for i in range(0, len(whole_frame), CHUNK):
            sealed = self.noise.encrypt(whole_frame[i:i + CHUNK])
            out += struct.pack("<H", len(sealed)) + sealed
        self.sock.sendall(out)

    def recv(self):
        """(type byte, body) of the next frame."""
        (size,) = struct.unpack("<I", recv_exact(self.sock, 4))
        data = bytearray()
        while len(data) < size:
            (n,) = struct.unpack("<H", recv_exact(self.sock, 2))
            data += self.noise.decrypt(recv_exact(self.sock, n))
        assert struct.unpack("<I", data[1:5])[0] == size - 5
        return data[0], bytes(data[5:])


def parse_table_list(body):
    (count,) = struct.unpack_from("<I", body, 0)
    pos, tables = 4, []
    for _ in range(count):
        (n,) = struct.unpack_from("<H", body, pos)
        name = body[pos + 2:pos + 2 + n]
        (root,) = struct.unpack_from("<I", body, pos + 2 + n)
        digest = body[pos + 6 + n:pos + 34 + n]
        tables.append((name, root, digest))
        pos += 34 + n
    assert pos == len(body)
    return tables


def parse_entries(body):
    (count,) = struct.unpack_from("<I", body, 0)
    pos, entries = 4, []
    for _ in range(count):
        k, vlen, vtype = struct.unpack_from("<HIB", body, pos)
        pos += 7
        entries.append((body[pos:pos + k], body[pos + k:pos + k + vlen], vtype))
        pos += k + vlen
    assert pos == len(body)
    return entries


def error_text(type_byte, body):
    assert type_byte == 9, type_byte
    (n,) = struct.unpack_from("<I", body, 0)
    return body[4:4 + n].decode()


# ---- a relay that reads the framing ---------------------------------------------------

class Relay:
    """Forwards one connection from 127.0.0.1:`port` to 127.0.0.1:`target`,
    unit by unit: the handshake message of each side, then whole frames (the
    u32 plaintext length, then chunks until that length is covered).
    `policy(side, index, frame)` decides each frame ("a" is the connecting
    side, "b" the target; `frame` is a dict with `head` and `chunks`) and
    returns "forward", "cut" (nothing more: both connections closed),
    "cut_mid" (the first half of the frame's bytes, then closed), "stall"
    (nothing more, the connections kept open), or a replacement list of
    chunks. Everything each side sent is recorded in `sent[side]`, and each
    side's frames in `frames[side]`."""

    def __init__(self, target, policy=None):
        self.target = target
        self.policy = policy or (lambda side, index, frame: "forward")
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.sent = {"a": bytearray(), "b": bytearray()}
        self.frames = {"a": [], "b": []}
        self._socks = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        a, _ = self.server.accept()
        self.server.close()
        b = socket.create_connection(("127.0.0.1", self.target))
        self._socks = [a, b]
        pumps = [threading.Thread(target=self._pump, args=(a, b, "a"), daemon=True),
                 threading.Thread(target=self._pump, args=(b, a, "b"), daemon=True)]
        for p in pumps:
            p.start()
        for p in pumps:
            p.join()

    def close_all(self):
        with self._lock:
            for s in self._socks:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
            self._socks = []

    def _pump(self, src, dst, side):
        try:
            head = recv_exact(src, 2)
            message = recv_exact(src, struct.unpack("<H", head)[0])
            self.sent[side] += head + message
            dst.sendall(head + message)
            index = 0
            while True:
                size_bytes = recv_exact(src, 4)
                (size,) = struct.unpack("<I", size_bytes)
                chunks, covered = [], 0
                while covered < size:
                    (n,) = struct.unpack("<H", recv_exact(src, 2))
                    chunk = recv_exact(src, n)
                    chunks.append(chunk)
                    covered += n - 16
                raw = size_bytes + b"".join(struct.pack("<H", len(c)) + c for c in chunks)
                self.sent[side] += raw
                unit = {"head": size_bytes, "chunks": chunks, "size": size}
                self.frames[side].append(unit)
                action = self.policy(side, index, unit)
                index += 1
                if action == "forward":
                    dst.sendall(raw)
                elif action == "cut":
                    self.close_all()
                    return
                elif action == "cut_mid":
                    dst.sendall(raw[:len(raw) // 2])
                    self.close_all()
                    return
                elif action == "stall":
                    return
                else:
                    dst.sendall(size_bytes + b"".join(struct.pack("<H", len(c)) + c for c in action))
        except (EOFError, OSError):
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def join(self, timeout=TIMEOUT):
        self._thread.join(timeout)
        self.close_all()
