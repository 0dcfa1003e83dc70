"""An X display that does not answer (a stale DISPLAY, as ssh and sudo leave one), that the
test has found free and holds while it runs, as stale_display.h does for the C++ tests: its
lock file /tmp/.X<n>-lock names this process, and an X server refuses a display whose lock
names a live process.

    with stale_display() as display:
        env["DISPLAY"] = display
"""

import contextlib
import os
import socket
import tempfile


def _answered(number):
    """Whether something listens where a client of the display connects, or its socket file
    is there (a live server, or one that died)."""
    path = "/tmp/.X11-unix/X%d" % number
    if os.path.lexists(path):
        return True
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
        try:
            probe.connect("\0" + path)
            return True
        except OSError:
            return False


def _take(number):
    """The lock of the display, written whole under another name and linked into place as
    the X server does; False when someone holds it."""
    lock = "/tmp/.X%d-lock" % number
    fd, temp = tempfile.mkstemp(prefix=".vmk-stale-display-", dir="/tmp")
    try:
        os.write(fd, b"%10d\n" % os.getpid())
        os.fchmod(fd, 0o444)
        os.close(fd)
        os.link(temp, lock)
    except OSError:
        return False
    finally:
        os.unlink(temp)
    if _answered(number):
        os.unlink(lock)
        return False
    return True


@contextlib.contextmanager
def stale_display():
    """":<n>" for DISPLAY, held until the block ends. Far above the numbers desktops and
    xvfb-run take; the start is spread by process."""
    first, count = 300, 700
    start = os.getpid() % count
    for i in range(count):
        number = first + (start + i) % count
        if not _answered(number) and _take(number):
            break
    else:
        raise RuntimeError("no free display between :300 and :999")
    try:
        yield ":%d" % number
    finally:
        os.unlink("/tmp/.X%d-lock" % number)
