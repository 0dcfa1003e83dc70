"""What the drive benches note beside their figures: the resident memory of each target's
servers through every line, and how much of a file read (and of the files under it) the
page cache holds."""
import os
import subprocess
import threading

MB = 1 << 20


def rss_kib(pids):
    """Resident memory of the processes together, KiB (a process gone counts nothing)."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                total += next((int(line.split()[1]) for line in f if line.startswith("VmRSS:")), 0)
        except OSError:
            pass
    return total


class MemoryWatch:
    """Samples the resident memory of a target's servers every 0.1 s while a line runs."""

    def __init__(self, pids):
        self.pids = set(pids)
        self.peak = 0
        self._stop = None
        self._thread = None

    def __enter__(self):
        self.peak = rss_kib(self.pids)
        self._stop = threading.Event()

        def sample():
            while not self._stop.wait(0.1):
                self.peak = max(self.peak, rss_kib(self.pids))

        self._thread = threading.Thread(target=sample, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *_):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, rss_kib(self.pids))


def cached_mib(path):
    """MiB of the file in the host's page cache (fincore), or None when it cannot be told."""
    r = subprocess.run(["/usr/bin/fincore", "--bytes", "--noheadings", "--raw", "--output", "RES", path],
                       capture_output=True, text=True)
    try:
        return int(r.stdout.split()[0]) / MB if r.returncode == 0 else None
    except (IndexError, ValueError):
        return None


def resident_mib(fd):
    """MiB of an open file in the page cache (mincore over a mapping of it), or None."""
    import ctypes
    import mmap
    size = os.fstat(fd).st_size
    if size == 0:
        return 0.0
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
    libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
    addr = libc.mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, fd, 0)
    if addr in (None, ctypes.c_void_p(-1).value):
        return None
    try:
        pages = (size + mmap.PAGESIZE - 1) // mmap.PAGESIZE
        vec = (ctypes.c_ubyte * pages)()
        if libc.mincore(addr, size, vec) != 0:
            return None
        return sum(b & 1 for b in bytes(vec)) * mmap.PAGESIZE / MB
    finally:
        libc.munmap(addr, size)


def held_open_mib(path, pids):
    """MiB in the page cache of a file that one of pids holds open, counted through that very
    open (pidfd_getfd): a new open of a daemon's disk file would drop its pages."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    for pid in pids:
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") != path:
                    continue
                pidfd = os.pidfd_open(pid)
            except OSError:
                continue
            try:
                mine = libc.syscall(438, pidfd, int(fd), 0)  # pidfd_getfd
                if mine < 0:
                    continue
                try:
                    return resident_mib(mine)
                finally:
                    os.close(mine)
            finally:
                os.close(pidfd)
    return None


class Notes:
    """What a round saw beside its figures: the servers' resident memory (MiB) once mounted,
    at its peak during each line and after it, and the page cache after the cold read."""

    def __init__(self):
        self.mounted = None
        self.memory = {}  # line -> (peak, after)
        self.cache = []   # [(what, MiB)]


def print_notes(notes, lines, closed):
    """The servers' resident memory of each target (MiB): once mounted, at the peak of each line
    over every round and after it in the last round, and once its volumes were closed (closed:
    target -> MiB, drives only); then the page cache after the last round's cold read."""
    names = [n for n in notes if notes[n]]
    if not names:
        return
    width = {n: max(16, len(n) + 2) for n in names}
    print()
    print("Resident memory of each target's servers, MiB (peak during the line over all rounds / after it "
          "in the last round)")
    print(f"{'phase':<14}" + "".join(f"{n:>{width[n]}}" for n in names))
    print(f"{'mounted':<14}" + "".join(f"{notes[n][0].mounted:>{width[n]}.1f}" for n in names))
    for line in lines:
        cells = []
        for n in names:
            peak = max(r.memory[line][0] for r in notes[n] if line in r.memory)
            cells.append(f"{peak:.1f} / {notes[n][-1].memory[line][1]:.1f}")
        print(f"{line:<14}" + "".join(f"{c:>{width[n]}}" for c, n in zip(cells, names)))
    if closed:
        print(f"{'closed':<14}" + "".join(f"{closed[n]:>{width[n]}.1f}" if n in closed else f"{'-':>{width[n]}}"
                                          for n in names))
    print()
    print("Host page cache after the cold 1 MiB read of the last round, MiB (fincore)")
    for n in names:
        print(f"{n:<18}" + "; ".join(f"{what} {'?' if mib is None else f'{mib:.1f}'}"
                                     for what, mib in notes[n][-1].cache))
