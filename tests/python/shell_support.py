"""Running the `viduvurar` console script as a user runs it, for the shell tests."""

import os
import subprocess
import sys
from pathlib import Path

import viduvurar as v

SH = [str(Path(sys.executable).with_name("viduvurar"))]
KEY = "k"


def run(*args, stdin=None, cwd=None, env=None, timeout=120):
    """Runs the shell with its standard input a pipe (`stdin` text, or bytes)
    or /dev/null; stdout, stderr and the exit code apart."""
    return subprocess.run(
        SH + [str(a) for a in args],
        input=stdin,
        stdin=subprocess.DEVNULL if stdin is None else None,
        capture_output=True,
        text=not isinstance(stdin, bytes),
        cwd=cwd,
        env=env,
        timeout=timeout,
    )


def piped(db, script, *options, create=False):
    """Pipes a script into the shell over `db` with the passphrase given."""
    args = ["--passphrase", KEY, *options]
    if create:
        args.insert(0, "--create")
    return run(*args, db, stdin=script)


def make_db(path, script=""):
    """Creates a database, runs a setup script in it through the shell, and
    checks that it ran. The database is created from Python at the "iot" key
    derivation costs, which every later open of it pays again; the shell's own
    --create (at the default, costlier profile) is tested where it is named."""
    v.connect(str(path), key=KEY, create=True, options=v.DatabaseOptions(argon2_profile="iot")).close()
    r = piped(path, script)
    assert r.returncode == 0, r.stderr
    return path


def file_mode(path):
    return os.stat(path).st_mode & 0o777
