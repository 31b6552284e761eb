"""The SQL shell on a pseudo-terminal, as a user types at it: passphrase
prompts, the line editor (continuation, Ctrl-C, colours, completion, hints),
.open, .rekey and the history file."""

import os
import stat
import sys
import time

import pexpect
import pytest

from shell_support import KEY, SH, file_mode, make_db

PROMPT = "reduvez> "
ERROR_LABEL = "\x1b[1m\x1b[31mError:\x1b[39m\x1b[0m "
TIMEOUT = 60


def spawn(home, *args, umask=None):
    env = dict(os.environ, HOME=str(home), TERM="xterm-256color")
    env.pop("TERM_PROGRAM", None)
    child = pexpect.spawn(
        SH[0],
        [str(a) for a in args],
        env=env,
        dimensions=(30, 100),
        encoding="utf-8",
        timeout=TIMEOUT,
        preexec_fn=(lambda: os.umask(umask)) if umask is not None else None,
    )
    return child


def open_shell(home, db, passphrase=KEY, *options):
    child = spawn(home, *options, db)
    child.expect_exact("Enter passphrase: ")
    child.sendline(passphrase)
    child.expect_exact(PROMPT)
    return child


def finish(child):
    """Ctrl-D at the prompt: the shell ends with 0 and no interrupt."""
    child.sendcontrol("d")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0, child.before
    assert "KeyboardInterrupt" not in child.before
    assert "Traceback" not in child.before


def history_file(home):
    return home / "Library" / "Application Support" / "reduvez" / "history"


def test_editing_session(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    db = make_db(tmp_path / "t.db", "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT);\n")
    child = spawn(home, db, umask=0o022)
    child.expect_exact("Enter passphrase: ")
    child.sendline(KEY)
    child.expect_exact(PROMPT)
    assert KEY not in child.before  # not echoed

    child.sendline("SELECT 1 AS x,")
    child.expect_exact("   ...> ")
    child.sendline("2 AS y;")
    child.expect_exact("│ x ┆ y │")
    child.expect_exact("(1 row)")
    child.expect_exact(PROMPT)

    # Ctrl-C drops the statement in progress.
    child.send("SELECT")
    child.sendcontrol("c")
    child.expect_exact(PROMPT)
    child.sendline("BEGIN;")
    child.expect_exact("reduvez*> ")
    child.sendline("ROLLBACK;")
    child.expect_exact(PROMPT)

    child.sendline("SELEC 1;")
    child.expect_exact(ERROR_LABEL)
    child.expect_exact(PROMPT)

    # Completion and the history hint.
    child.send("sel\t")
    child.expect_exact("select")
    child.sendcontrol("u")
    child.sendline("SELECT 42;")
    child.expect_exact("42")
    child.expect_exact(PROMPT)
    child.send("SEL")
    child.expect_exact("ECT 42;")
    child.send("\x1b[C")  # right arrow takes the hint
    child.send("\r")
    child.expect_exact("(1 row)")
    child.expect_exact(PROMPT)

    child.sendline(".sync 127.0.0.1:9 SECRETKEY")
    child.expect_exact("Error: ")
    child.expect_exact(PROMPT)

    # Completion offers the table names of the database.
    child.send("select * from us\t")
    child.expect_exact("users")
    child.sendline(";")
    child.expect_exact("(0 rows)")
    child.expect_exact(PROMPT)
    finish(child)

    hist = history_file(home)
    text = hist.read_text()
    assert text.startswith("#V2\n")
    assert "SELECT 1 AS x,\n" in text and "2 AS y;\n" in text
    assert "SECRETKEY" not in text and ".sync" not in text
    assert "\n" + KEY + "\n" not in text
    assert file_mode(hist) == 0o600


def test_history_file_is_narrowed_and_reloaded(tmp_path):
    home = tmp_path / "home"
    hist = history_file(home)
    hist.parent.mkdir(parents=True)
    hist.write_text("#V2\nSELECT 77 AS seven;\n")
    os.chmod(hist, 0o644)
    db = make_db(tmp_path / "h.db")
    child = open_shell(home, db, KEY)
    child.send("\x1b[A")  # the loaded entry comes back
    child.expect_exact("77")
    child.send("\r")
    child.expect_exact("│ seven │")  # the result, not the line drawn again
    child.expect_exact(PROMPT)
    finish(child)
    # Nothing new was recorded: the file is left as it was.
    assert hist.read_text() == "#V2\nSELECT 77 AS seven;\n" and file_mode(hist) == 0o644

    child = spawn(home, db, umask=0o022)
    child.expect_exact("Enter passphrase: ")
    child.sendline(KEY)
    child.expect_exact(PROMPT)
    child.sendline("SELECT 'a\\b' AS back;")
    child.expect_exact("│ a\\b  │")
    child.expect_exact(PROMPT)
    finish(child)
    assert hist.read_text() == "#V2\nSELECT 77 AS seven;\nSELECT 'a\\\\b' AS back;\n"
    assert file_mode(hist) == 0o600


def test_open_rekey_and_passphrase_prompts(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    db = make_db(tmp_path / "r.db", "CREATE TABLE t (a INTEGER PRIMARY KEY);\nINSERT INTO t VALUES (5);\n")
    other = make_db(tmp_path / "o.db")
    child = open_shell(home, db)

    # A wrong passphrase for .open: the shell reports it and goes on.
    child.sendline(f".open {other}")
    child.expect_exact("Enter passphrase: ")
    child.sendline("wrong")
    child.expect_exact(f"Error opening {other}: incorrect passphrase or wrong key file")
    child.expect_exact(PROMPT)

    child.sendline(".rekey")
    child.expect_exact("Current passphrase: ")
    child.sendline(KEY)
    child.expect_exact("New passphrase: ")
    child.sendline("second secret")
    child.expect_exact("Confirm new passphrase: ")
    child.sendline("second secret")
    child.expect_exact("Passphrase changed successfully.")
    child.expect_exact(PROMPT)
    assert "second secret" not in child.before

    # The failed .open re-opens the original with the new passphrase.
    child.sendline(".open /nonexistent.db")
    child.expect_exact("Enter passphrase: ")
    child.sendline("whatever")
    child.expect_exact("Error opening /nonexistent.db: ")
    child.expect_exact(PROMPT)
    child.sendline("SELECT a FROM t;")
    child.expect_exact("│ 5 │")
    child.expect_exact(PROMPT)
    finish(child)
    assert "second secret" not in history_file(home).read_text()

    # Ctrl-D at the passphrase prompt.
    child = spawn(home, db)
    child.expect_exact("Enter passphrase: ")
    child.sendcontrol("d")
    child.expect_exact("Error reading passphrase: unexpected end of file")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 1

    child = open_shell(home, db, "second secret")
    finish(child)


def test_start_up_file_and_command(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    db = make_db(tmp_path / "s.db")
    init = tmp_path / "init.sql"
    init.write_text(".mode csv\n-- setup\nSELECT 'from init'\n  AS w;\n.quit\n")
    child = spawn(home, "--init", init, "--cmd", "SELECT 'from cmd' AS c;", db)
    child.expect_exact("Enter passphrase: ")
    child.sendline(KEY)
    child.expect_exact("from init")
    child.expect_exact("from cmd")
    child.expect_exact(PROMPT)  # .quit in the start-up file does not end the shell
    finish(child)


def test_dumb_terminal_reads_plain_lines(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    db = make_db(tmp_path / "d.db")
    env = dict(os.environ, HOME=str(home), TERM="dumb")
    child = pexpect.spawn(SH[0], ["--passphrase", KEY, "--mode", "csv", str(db)], env=env, encoding="utf-8",
                          timeout=TIMEOUT, dimensions=(30, 100))
    child.expect_exact(PROMPT)
    child.sendline("SELECT 3 AS n;")
    child.expect_exact("n\r\n3")
    child.expect_exact(PROMPT)
    assert "\x1b[" not in child.before
    child.sendintr()  # Ctrl-C: the line is dropped, the shell goes on
    child.expect_exact(PROMPT)
    child.sendeof()
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    assert "KeyboardInterrupt" not in child.before


# Runs for a noticeable time (a million-row product), so that keys sent after
# its line was taken arrive while it runs.
SLOW = "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 1000) SELECT sum(a.n * b.n) AS total FROM c a, c b;"


def test_keys_typed_ahead_are_kept(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    db = make_db(tmp_path / "a.db")
    child = spawn(home, db)
    child.expect_exact("Enter passphrase: ")
    # The next line typed right after the passphrase, before the shell has
    # opened the database and drawn its prompt.
    child.send(KEY + "\rSELECT 5 AS five;\r")
    child.expect_exact("│ five │")
    child.expect_exact(PROMPT)

    child.sendline(SLOW)
    child.expect_exact("c a, c b;")
    child.expect_exact("\r\n")  # the editor has handed the line over: the statement runs
    child.sendline("SELECT 'typed' || 'ahead' AS z;")
    child.sendcontrol("d")
    child.expect_exact("250500250000")
    child.expect_exact("│ typedahead │")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0, child.before
    # Drawn once, by the editor (highlighted), never echoed by the terminal.
    assert "SELECT 'typed'" not in child.before
    assert "SELECT 'typed' || 'ahead' AS z;\n" in history_file(home).read_text()


def test_terminal_settings_restored_at_exit(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    db = make_db(tmp_path / "e.db")
    env = dict(os.environ, HOME=str(home), TERM="xterm-256color")
    script = f'"{SH[0]}" --passphrase {KEY} "{db}"; echo "after: $(stty -a)"'
    child = pexpect.spawn("/bin/sh", ["-c", script], env=env, dimensions=(30, 100), encoding="utf-8",
                          timeout=TIMEOUT)
    child.expect_exact(PROMPT)
    child.sendline("SELECT 1 AS one;")
    child.expect_exact("(1 row)")
    child.expect_exact(PROMPT)
    child.sendcontrol("d")
    child.expect_exact("after: ")
    child.expect(pexpect.EOF)
    modes = child.before.split()
    for mode in ("icanon", "echo", "isig", "icrnl", "opost"):
        assert mode in modes, child.before


# A minimal job-control parent: runs the shell as the terminal's foreground
# job, reports the terminal's modes when the job stops, then continues it in
# the foreground (a process group without such a parent is orphaned, and the
# kernel drops stop signals sent to it).
JOB_CONTROL = r"""
import os, signal, sys, termios
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    os.tcsetpgrp(0, os.getpgrp())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.execv(sys.argv[1], sys.argv[1:])
try:
    os.setpgid(pid, pid)
except PermissionError:
    pass  # the child ran first: it made its own group and has exec'd the shell
os.tcsetpgrp(0, pid)
_, status = os.waitpid(pid, os.WUNTRACED)
os.tcsetpgrp(0, os.getpgrp())
lflag = termios.tcgetattr(0)[3]
print("[stopped=%d echo=%d icanon=%d]" % (os.WIFSTOPPED(status), bool(lflag & termios.ECHO),
                                          bool(lflag & termios.ICANON)), flush=True)
os.tcsetpgrp(0, pid)
os.kill(pid, signal.SIGCONT)
_, status = os.waitpid(pid, 0)
print("[exit=%d]" % os.waitstatus_to_exitcode(status), flush=True)
"""


def test_stopped_while_a_statement_runs_leaves_the_terminal_usable(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    db = make_db(tmp_path / "z.db")
    env = dict(os.environ, HOME=str(home), TERM="xterm-256color")
    child = pexpect.spawn(sys.executable, ["-c", JOB_CONTROL, SH[0], "--passphrase", KEY, str(db)], env=env,
                          dimensions=(30, 100), encoding="utf-8", timeout=TIMEOUT)
    child.expect_exact(PROMPT)
    long_sum = SLOW.replace("n < 1000", "n < 3000")
    child.sendline(long_sum)
    child.expect_exact("c a, c b;")
    child.expect_exact("\r\n")  # the line is taken; the statement starts
    time.sleep(0.5)  # the terminal is held by then
    child.sendcontrol("z")
    # Stopped before the statement ended (its result comes after), with the
    # settings the shell found: echo and line mode for whoever reads next.
    child.expect_exact("[stopped=1 echo=1 icanon=1]")
    assert "total" not in child.before
    child.expect_exact("total")
    child.expect_exact(PROMPT)
    child.sendline("SELECT 'back' || 'again' AS w;")
    child.expect_exact("│ backagain │")
    # Edited again after the job went on: the line was drawn by the editor
    # (highlighted), not echoed by the terminal.
    assert "SELECT 'back'" not in child.before
    child.expect_exact(PROMPT)
    child.sendcontrol("d")
    child.expect_exact("[exit=0]")
    child.expect(pexpect.EOF)
