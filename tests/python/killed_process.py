"""After a child process is killed: waiting for the kernel to let go of the
database file's lock.

The data file is held by an exclusive flock for the life of a connection. A
process killed with SIGKILL is reported dead by wait() once its threads are
gone, but the kernel may close its files a little later (the last reference
of an exiting task is released by deferred work), so for a moment the next
open can meet "database file is locked by another process" although no
process holds the file. The tests that kill a child and open the file again
wait for the lock to be free first; the engine's open does not wait, by
design."""
import fcntl
import os
import time


def wait_until_unlocked(path, timeout=10.0):
    """Returns once an exclusive flock on `path` can be taken (and drops it),
    or at once when there is no such file (the child was killed before it
    made one)."""
    deadline = time.monotonic() + timeout
    try:
        fd = os.open(path, os.O_RDONLY)
    except FileNotFoundError:
        return
    try:
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise AssertionError(f"{path} stayed locked {timeout} s after its holder was killed")
                time.sleep(0.005)
                continue
            fcntl.flock(fd, fcntl.LOCK_UN)
            return
    finally:
        os.close(fd)
