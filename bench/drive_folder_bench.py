#!/usr/bin/env python3
"""Drive folders beside plain images of their file systems, a plain folder and gocryptfs, in one run.

Every target lives on the same host file system (the scratch folder): a FAT32 and an NTFS
volume opened on drive folders by vmkopen, a plain folder, each file system on a plain
image, and a gocryptfs folder (a FUSE encrypted folder, the reference). Each target gets
the same work, with the page cache dropped before every line:

  seq-write   1 MiB writes of a --size-mb file (512 MiB by default), one fsync at the end
  seq-read    the same file read back in 1 MiB reads, cold (the cache dropped after the write)
  rread-qd1   4 KiB random reads of a --size-mb file for --seconds (fio, io_uring), one
  rread-qd16  in flight, then sixteen
  rread-psync1, rread-psync16
              the same with plain pread (fio's psync): one job, then sixteen jobs side by side
  rwrite-qd1  4 KiB random writes of it for --seconds, fsync at the end (fio's end_fsync), one
  rwrite-qd16 and sixteen in flight (io_uring)
  rwrite-psync1, rwrite-psync16
              the same with plain pwrite, one job and sixteen
  files-write small files of 4-64 KiB (--files, 8,000 by default), then one sync
  files-read  the same files read back
  tar-out     the folder of small files archived by tar to a pipe (MB/s of the files)
  files-delete
              the same files deleted by rm -r, then one sync (files a second)

--engines io_uring or psync leaves the other engine's random lines out. The bench also
notes the resident memory of each target's servers (our daemon, vmkfatdrive, ntfs-3g,
gocryptfs) once mounted, at its peak during each line and after it (sampled every 0.1 s),
and, after the cold read, how much of the file read and of the files under it (the
volume file, an NTFS drive's disk file, an image) the host's page cache holds (fincore):
a drive read once should be held in memory once.

The random file is at least four times the FAT drive's block cache, and so are the small
files together (more files than --files asks where those would come to less; the table
says how many), so the random and small-file lines measure the drive and not a cache of
ours. A figure to publish takes a file of at least 512 MiB and runs of at least 15 s (the
defaults): in shorter runs on smaller files the host's page cache has no time to matter,
and gocryptfs and the plain images, which read their files through it, are measured
before they settle. A shorter run is allowed, for trying a change, and its table says
plainly that it is a trial. Random lines give IO/s, the rest MB/s. Every line runs
--rounds times, each round through every target one after the other; the table shows
each target's median, the median of its per-round ratios to gocryptfs and, for a drive,
to the plain image of its file system, so a burst of load elsewhere on the machine weighs
on one round only. A round takes one to three minutes per target.

"ntfs-image" is ntfs-3g serving a plain, unencrypted NTFS image file on the same host:
what ntfs-3g itself reaches, and so the most an NTFS drive folder (ntfs-3g over the disk
file) can; "lowntfs-image" is the same with lowntfs-3g. "ntfs-disk-file" is ntfs-3g on a
plain NTFS image served through a FUSE disk file of the bench's own (bench_plain_disk_file:
unbuffered host I/O as the daemons', one thread, no encryption): what any NTFS drive folder
reaches through a disk file, and so the NTFS drive's ceiling without its disk encryption
(for reads: that server writes each piece alone). "fat-image" is the FAT drive's own
file system (vmkfatdrive) on a plain FAT32 image file: the FAT drive without its disk
encryption, and so its ceiling. Run it on the built tree:

    python3 bench/drive_folder_bench.py [--build build/release] [--only fat32,fat-image,gocryptfs]
    stress-ng --cpu 2 --taskset 0,1 &                          # two busy processors
    taskset -c 0,1 python3 bench/drive_folder_bench.py

It drops the page cache before every line, so that each reaches its file system: it needs
root.
"""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from drive_bench_notes import (MemoryWatch, Notes, cached_mib, held_open_mib, print_notes,  # noqa: E402
                               resident_mib, rss_kib)

MB = 1 << 20


def run(*args, env=None, input_text=None, check=True):
    r = subprocess.run(list(args), env=env, input=input_text, text=True, capture_output=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed ({r.returncode}): {r.stderr.strip()} {r.stdout.strip()}")
    return r


# Below these a run is a trial: the host's page cache has no time to matter.
PUBLISH_MB = 512
PUBLISH_SECONDS = 15


def trial_text(size_mb, seconds):
    """Why a run of this size and length is no figure to publish, or None when it is one."""
    if size_mb >= PUBLISH_MB and seconds >= PUBLISH_SECONDS:
        return None
    return (f"TRIAL RUN, not a figure to publish: a {size_mb} MiB file and {seconds} s runs "
            f"(a figure takes at least {PUBLISH_MB} MiB and {PUBLISH_SECONDS} s)")


def drop_caches():
    """Empties the host's page cache; a run that cannot would measure the cache, so it fails."""
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def check_drop_caches(program):
    try:
        drop_caches()
    except OSError as e:
        sys.exit(f"{program}: cannot drop the page cache ({e.strerror}): run it as root")


def seq_write(folder, size):
    drop_caches()
    block = os.urandom(MB)
    path = os.path.join(folder, "seq.bin")
    start = time.perf_counter()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        for _ in range(size // MB):
            os.write(fd, block)
        os.fsync(fd)
    finally:
        os.close(fd)
    return size / (time.perf_counter() - start) / MB


def seq_read(folder, size, held=None):
    """MB/s of a cold read of the file; held (a list) gets the MiB of it the page cache holds
    just after, counted through the same open: a new open of a file of a folder that does
    not keep its cache between opens (gocryptfs) would drop it first."""
    drop_caches()
    path = os.path.join(folder, "seq.bin")
    start = time.perf_counter()
    done = 0
    with open(path, "rb", buffering=0) as f:
        while True:
            b = f.read(MB)
            if not b:
                break
            done += len(b)
        took = time.perf_counter() - start
        if held is not None:
            held.append(resident_mib(f.fileno()))
    if done != size:
        raise RuntimeError(f"read {done} bytes of {size} in {folder}")
    return size / took / MB


# The FAT drive's plaintext block cache; the random file, and the small files together,
# are at least four times as large. (The cache keeps what a small file's writes brought in,
# so fewer small files would be read back from it.)
FAT_BLOCK_CACHE_MB = 64
MIN_FILE_MB = 4 * FAT_BLOCK_CACHE_MB
SMALL_FILES_MB = 4 * FAT_BLOCK_CACHE_MB


def small_file_sizes(count, rng):
    """count sizes of 4-64 KiB, more where they would come to less than SMALL_FILES_MB."""
    sizes, total = [], 0
    while len(sizes) < count or total < SMALL_FILES_MB * MB:
        sizes.append(rng.randint(4, 64) * 1024)
        total += sizes[-1]
    return sizes


def lay_out(folder, size_mb):
    """Writes the random-I/O file in full, so reads find data and writes find it allocated."""
    path = os.path.join(folder, "rand.bin")
    block = os.urandom(MB)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        for _ in range(size_mb):
            os.write(fd, block)
        os.fsync(fd)
    finally:
        os.close(fd)


def fio_engine_args(engine, depth):
    """fio's words for depth requests in flight: io_uring queues them from one job, psync (plain
    pread and pwrite) needs a job for each, reported together."""
    if engine == "psync":
        return ["--ioengine=psync", "--iodepth=1", f"--numjobs={depth}", "--group_reporting"]
    return ["--ioengine=io_uring", f"--iodepth={depth}"]


def fio(folder, rw, depth, seconds, size_mb, engine="io_uring"):
    drop_caches()
    r = run("fio", "--name=bench", f"--directory={folder}", "--filename=rand.bin", f"--rw={rw}", "--bs=4k",
            f"--size={size_mb}M", *fio_engine_args(engine, depth), "--time_based",
            f"--runtime={seconds}", "--end_fsync=1", "--invalidate=1", "--randrepeat=0", "--minimal")
    fields = r.stdout.strip().splitlines()[-1].split(";")
    # Terse format: read IO/s is field 8, write IO/s field 49.
    return float(fields[7]) if rw == "randread" else float(fields[48])


def syncfs(folder):
    """Writes out the file system of folder alone (Python has no os.syncfs, and a sync of
    every file system would wait for other people's writes on a shared machine too)."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(folder, os.O_RDONLY)
    try:
        if libc.syncfs(fd) != 0:
            e = ctypes.get_errno()
            raise OSError(e, f"syncfs of {folder}: {os.strerror(e)}")
    finally:
        os.close(fd)


def files_write(folder, sizes):
    drop_caches()
    sub = os.path.join(folder, "files")
    os.mkdir(sub)
    data = os.urandom(64 * 1024)
    start = time.perf_counter()
    for i, n in enumerate(sizes):
        with open(os.path.join(sub, f"f{i:05d}.dat"), "wb") as f:
            f.write(data[:n])
    syncfs(sub)
    return sum(sizes) / (time.perf_counter() - start) / MB


def files_read(folder, sizes):
    drop_caches()
    sub = os.path.join(folder, "files")
    start = time.perf_counter()
    total = 0
    for i in range(len(sizes)):
        with open(os.path.join(sub, f"f{i:05d}.dat"), "rb") as f:
            total += len(f.read())
    if total != sum(sizes):
        raise RuntimeError(f"files read back short in {folder}")
    return total / (time.perf_counter() - start) / MB


def tar_out(folder, sizes):
    """The small files archived by tar into a pipe, as a backup of the folder would read them
    (tar skips reading files when it writes to /dev/null itself)."""
    drop_caches()
    start = time.perf_counter()
    p = subprocess.Popen(["/usr/bin/tar", "-cf", "-", "-C", folder, "files"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    archived = 0
    while True:
        b = p.stdout.read(MB)
        if not b:
            break
        archived += len(b)
    err = p.stderr.read()
    if p.wait() != 0:
        raise RuntimeError(f"tar of {folder} failed: {err.decode(errors='replace').strip()}")
    if archived < sum(sizes):
        raise RuntimeError(f"tar of {folder} archived {archived} bytes, less than its files")
    return sum(sizes) / (time.perf_counter() - start) / MB


def files_delete(folder, sizes):
    """The small files deleted by rm -r, then one sync: files a second."""
    drop_caches()
    sub = os.path.join(folder, "files")
    start = time.perf_counter()
    run("/bin/rm", "-r", sub)
    syncfs(folder)
    return len(sizes) / (time.perf_counter() - start)


class Targets:
    """Makes the folders under test and takes them down again, whatever happens."""

    def __init__(self, bin_dir, scratch, size_mb):
        self.bin = bin_dir
        self.scratch = scratch
        self.env = dict(os.environ)
        self.env.update({
            "VELLUMARK_CONFIG_HOME": os.path.join(scratch, "config"),
            "VELLUMARK_MACHINE_CONFIG": os.path.join(scratch, "machine"),
            "VELLUMARK_RUNTIME_DIR": os.path.join(scratch, "run"),
            "VELLUMARK_DRIVES_ROOT": os.path.join(scratch, "drives"),
        })
        for k in ("VELLUMARK_CONFIG_HOME", "VELLUMARK_RUNTIME_DIR", "VELLUMARK_DRIVES_ROOT"):
            os.makedirs(self.env[k], mode=0o700, exist_ok=True)
        self.size_mb = size_mb
        self.password = "bench-" + os.urandom(6).hex()
        self.mounts = []
        self.opened = []
        self.servers = []
        # folder -> [(what, function giving the host files under it)]: what the page cache
        # may hold beside the folder's own file after a read
        self.backing = {}

    def volume(self, letter, fs):
        path = os.path.join(self.scratch, f"{fs}.vmkv")
        size = self.disk_mb()
        run(os.path.join(self.bin, "vmkmake"), "/silent", "/sound=no", f"/create={path}", f"/password={self.password}",
            f"/size={size}MB", f"/filesystem={fs}", "/encryption=AES256", "/quickcreate=yes", env=self.env)
        run(os.path.join(self.bin, "vmkopen"), f"/map={path}", f"/drive={letter}", f"/password={self.password}",
            "/silent", "/sound=no", "/readonly=no", env=self.env)
        self.opened.append(letter)
        folder = os.path.join(self.env["VELLUMARK_DRIVES_ROOT"], letter)
        disk_folder = os.path.join(self.env["VELLUMARK_RUNTIME_DIR"], "disk")
        self.backing[folder] = [("volume file", lambda: [path])]
        if fs == "NTFS":
            # The disk file ntfs-3g reads, the daemon's plaintext of the whole disk: counted
            # through ntfs-3g's own open of it (see held_open_mib).
            self.backing[folder].append(("disk file", lambda: [("held", os.path.join(disk_folder, n))
                                                               for n in sorted(os.listdir(disk_folder))]))
        return folder

    def daemon(self):
        """{pid} of the driver daemon serving this run's volumes, or an empty set."""
        try:
            with open(os.path.join(self.env["VELLUMARK_RUNTIME_DIR"], "brnocknt.pid")) as f:
                return {int(f.read().strip())}
        except (OSError, ValueError):
            return set()

    def unmap_all(self):
        """Closes every volume this run opened; the daemon stays, as after a person's last close."""
        for letter in self.opened:
            run(os.path.join(self.bin, "vmkopen"), f"/unmap={letter}", "/force", "/silent", "/sound=no",
                env=self.env, check=False)
        self.opened = []

    def disk_mb(self):
        """Size of every volume and plain image: room for the sequential file twice and the random file."""
        return self.size_mb * 3 + 400

    def plain(self):
        path = os.path.join(self.scratch, "plain")
        os.mkdir(path)
        return path

    def blank_image(self, name, *mkfs):
        """A plain image file of the volumes' size in the scratch folder, formatted by mkfs."""
        image = os.path.join(self.scratch, name)
        with open(image, "wb") as f:
            f.truncate(self.disk_mb() * MB)
        run(*mkfs, image)
        return image

    def ntfs_image(self, program="ntfs-3g", as_drive=False):
        """An NTFS driver on a plain image file: the ceiling of any NTFS drive it serves.
        as_drive: with the options the daemon serves an NTFS drive with (its owner's alone:
        no allow_other, the owner's uid and gid, umask 077), which make the kernel check
        permissions and ntfs-3g answer attributes uncached."""
        name = f"{program}-image" + ("-drive" if as_drive else "")
        image = self.blank_image(f"plain-{name}.img", "mkntfs", "-F", "-Q")
        mnt = os.path.join(self.scratch, name)
        os.mkdir(mnt)
        options = ["-o", f"no_def_opts,uid={os.geteuid()},gid={os.getegid()},umask=077"] if as_drive else []
        run(program, *options, image, mnt)
        self.mounts.append(mnt)
        self.backing[mnt] = [("image file", lambda: [image])]
        return mnt

    def serve(self, words, mnt, first=False):
        """Starts a FUSE server in the foreground and waits until it serves mnt; servers are
        ended in list order (first: before those already there, as a file system on another
        server's file must let go of it first)."""
        server = subprocess.Popen(words, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  text=True)
        self.servers.insert(0 if first else len(self.servers), (server, mnt))
        for _ in range(200):
            if os.path.ismount(mnt):
                return mnt
            if server.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError(f"{os.path.basename(words[0])} did not serve {mnt}: "
                           f"{server.stderr.read() if server.poll() is not None else 'no mount'}")

    def ntfs_disk_file(self):
        """ntfs-3g on a plain image served through an unencrypted FUSE disk file."""
        image = self.blank_image("plain-disk-file.img", "mkntfs", "-F", "-Q")
        disk_folder = os.path.join(self.scratch, "plain-disk")
        mnt = os.path.join(self.scratch, "ntfs-disk-file")
        os.mkdir(disk_folder)
        os.mkdir(mnt)
        self.serve([os.path.join(self.bin, "bench_plain_disk_file"), image, disk_folder], disk_folder)
        # In the foreground, so that it is known to have written everything out and let go
        # of the disk file before the disk's server is ended.
        return self.serve(["ntfs-3g", "-o", "no_detach", os.path.join(disk_folder, "disk"), mnt], mnt, first=True)

    def fat_image(self):
        """The FAT drive's file system on a plain image file: the ceiling of any FAT drive."""
        image = self.blank_image("plain-fat.img", "mkfs.fat", "-F", "32")
        mnt = os.path.join(self.scratch, "fat-image")
        os.mkdir(mnt)
        self.backing[mnt] = [("image file", lambda: [image])]
        return self.serve([os.path.join(self.bin, "vmkfatdrive"), image, mnt], mnt)

    def gocryptfs(self):
        cipher = os.path.join(self.scratch, "gocrypt.cipher")
        mnt = os.path.join(self.scratch, "gocrypt")
        os.mkdir(cipher)
        os.mkdir(mnt)
        run("gocryptfs", "-q", "-init", "-scryptn", "10", "-extpass", f"echo {self.password}", cipher)
        run("gocryptfs", "-q", "-extpass", f"echo {self.password}", cipher, mnt)
        self.mounts.append(mnt)

        def cipher_files():
            return [os.path.join(cipher, n) for n in os.listdir(cipher)
                    if not n.startswith("gocryptfs.") and os.path.isfile(os.path.join(cipher, n))]

        self.backing[mnt] = [("cipher files", cipher_files)]
        return mnt

    def close(self):
        for letter in self.opened:
            run(os.path.join(self.bin, "vmkopen"), f"/unmap={letter}", "/force", "/silent", "/sound=no",
                env=self.env, check=False)
        for mnt in self.mounts:
            run("fusermount3", "-u", "-z", mnt, check=False)
        for server, mnt in self.servers:
            # vmkfatdrive and bench_plain_disk_file write everything out and unmount on
            # SIGTERM; ntfs-3g (on a disk file, listed before it) does at its unmount.
            if os.path.basename(server.args[0]) == "ntfs-3g":
                run("fusermount3", "-u", "-z", mnt, check=False)
            else:
                server.terminate()
            try:
                server.wait(timeout=60)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
            if os.path.ismount(mnt):
                run("fusermount3", "-u", "-z", mnt, check=False)
        pid_file = os.path.join(self.env["VELLUMARK_RUNTIME_DIR"], "brnocknt.pid")
        try:
            pid = int(open(pid_file).read().strip())
            os.kill(pid, 15)
            for _ in range(100):
                os.kill(pid, 0)
                time.sleep(0.05)
        except (OSError, ValueError):
            pass


def end_on_signal(signum, _frame):
    # A stopped run still takes its volumes, daemon and mounts down (the finally below).
    raise SystemExit(f"drive_folder_bench: stopped by signal {signum}")


ENGINE_LINES = {
    "io_uring": ("rread-qd1", "rread-qd16", "rwrite-qd1", "rwrite-qd16"),
    "psync": ("rread-psync1", "rread-psync16", "rwrite-psync1", "rwrite-psync16"),
}
LINES = ("seq-write", "seq-read", "rread-qd1", "rread-qd16", "rread-psync1", "rread-psync16", "rwrite-qd1",
         "rwrite-qd16", "rwrite-psync1", "rwrite-psync16", "files-write", "files-read", "tar-out", "files-delete")
ENGINES = tuple(ENGINE_LINES)


def lines_of(engines):
    """The lines run with these fio engines, in LINES order."""
    left_out = {line for e, lines in ENGINE_LINES.items() if e not in engines for line in lines}
    return tuple(line for line in LINES if line not in left_out)


# The plain image whose file system each target serves: the drive's ceiling.
IMAGE_OF = {"fat32": "fat-image", "ntfs": "ntfs-image", "ntfs-disk-file": "ntfs-image"}


def measure(folder, size_mb, seconds, sizes, engines=ENGINES, servers=None, backing=(), notes=None):
    """One round of every line on one folder; it is left as it was found. servers: the pids
    whose resident memory is noted in notes; backing: [(what, function giving host files)]
    whose cached share is noted after the cold read, beside the file read itself."""
    r = {}
    size = size_mb * MB
    notes = notes if notes is not None else Notes()
    pids = servers or ()
    if notes.mounted is None:
        notes.mounted = rss_kib(pids) / 1024

    def line(name, work, *args):
        with MemoryWatch(pids) as watch:
            r[name] = work(*args)
        notes.memory[name] = (watch.peak / 1024, rss_kib(pids) / 1024)

    line("seq-write", seq_write, folder, size)
    held = []
    line("seq-read", seq_read, folder, size, held)
    seq = os.path.join(folder, "seq.bin")
    notes.cache = [("file read", held[0])]
    for what, files in backing:
        found = [held_open_mib(f[1], pids) if isinstance(f, tuple) else cached_mib(f) for f in files()]
        notes.cache.append((what, sum(m for m in found if m is not None) if found else None))
    os.unlink(seq)
    lay_out(folder, size_mb)
    for rw, tag in (("randread", "rread"), ("randwrite", "rwrite")):
        for engine in engines:
            for depth in (1, 16):
                name = f"{tag}-qd{depth}" if engine == "io_uring" else f"{tag}-psync{depth}"
                line(name, fio, folder, rw, depth, seconds, size_mb, engine)
    os.unlink(os.path.join(folder, "rand.bin"))
    line("files-write", files_write, folder, sizes)
    line("files-read", files_read, folder, sizes)
    line("tar-out", tar_out, folder, sizes)
    line("files-delete", files_delete, folder, sizes)
    return r


def parse_engines(text, program):
    engines = tuple(e for e in text.split(",") if e)
    if not engines or any(e not in ENGINES for e in engines):
        sys.exit(f"{program}: --engines takes io_uring, psync or both, not {text!r}")
    return engines


def wanted_drives(only):
    names = set(filter(None, only.split(",")))
    return not names or bool(names & {"fat32", "ntfs", "fat-image", "ntfs-disk-file"})


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def load_average():
    """The machine's load over the last minute, as uptime says it: the bench shares the machine."""
    return f"{os.getloadavg()[0]:.2f}"


def print_table(rounds, lines, image_of, heading, trial):
    """Each target's median per line, then the medians of its per-round ratios to gocryptfs
    and to the plain image of its file system (image_of: target -> image target, or a list
    of them)."""
    names = list(rounds[0])
    print()
    if trial:
        print(trial)
    print(heading)
    refs = [("gocryptfs", "/gcfs", n) for n in names if n != "gocryptfs" and "gocryptfs" in names]
    for n in names:
        images = image_of.get(n, ())
        for image in [images] if isinstance(images, str) else images:
            if image in names:
                refs.append((image, "/image" + ("-drive" if image.endswith("-drive") else ""), n))
    width = {n: max(12, len(n) + 2) for n in names}
    print(f"{'work':<12}" + "".join(f"{n:>{width[n]}}" for n in names) +
          "".join(f"{n + suffix:>{max(13, len(n + suffix) + 2)}}" for _, suffix, n in refs))
    for line in lines:
        text = f"{line:<12}" + "".join(f"{median([r[n][line] for r in rounds]):>{width[n]}.1f}" for n in names)
        text += "".join(f"{median([r[n][line] / r[ref][line] for r in rounds]):>{max(13, len(n + suffix) + 2)}.2f}"
                        for ref, suffix, n in refs)
        print(text)
    if trial:
        print(trial)


def servers_running():
    """Pids of the programs that serve folders, running now (other users' too)."""
    found = set()
    for name in SERVERS:
        r = subprocess.run(["pgrep", "-x", name], capture_output=True, text=True)
        found.update(int(p) for p in r.stdout.split())
    return found


def ours(pids, made):
    """The pids among pids that this run started: their command line or environment names
    one of its scratch folders (a daemon and its helpers inherit the runtime folder of the
    volume that started them). Other engineers' servers start and end beside a run on a
    shared machine."""
    found = set()
    for pid in pids:
        text = ""
        for part in ("cmdline", "environ"):
            try:
                with open(f"/proc/{pid}/{part}", "rb") as f:
                    text += f.read().decode(errors="replace")
            except OSError:
                pass
        if any(t.scratch in text for t in made):
            found.add(pid)
    return found


SERVERS = ("brnocknt", "vmkfatdrive", "ntfs-3g", "gocryptfs")


def main():
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, end_on_signal)
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(top, "build", "release"), help="built tree (default build/release)")
    ap.add_argument("--scratch", default="/var/tmp", help="host folder every target lives in")
    ap.add_argument("--size-mb", type=int, default=PUBLISH_MB,
                    help=f"size of the sequential and of the random file (default and least for a figure "
                         f"{PUBLISH_MB}; at least {MIN_FILE_MB})")
    ap.add_argument("--files", type=int, default=8000,
                    help=f"number of small files (raised to as many as make {SMALL_FILES_MB} MiB where fewer)")
    ap.add_argument("--seconds", type=int, default=PUBLISH_SECONDS,
                    help=f"time of each random-I/O run (default and least for a figure {PUBLISH_SECONDS})")
    ap.add_argument("--rounds", type=int, default=3, help="rounds through every target; the table shows medians")
    ap.add_argument("--engines", default=",".join(ENGINES),
                    help="fio engines of the random lines, comma-separated: io_uring, psync (default both)")
    ap.add_argument("--only", default="",
                    help="comma list of targets (fat32,ntfs,plain,fat-image,ntfs-image,lowntfs-image,ntfs-disk-file,"
                         "gocryptfs)")
    a = ap.parse_args()
    if a.rounds < 1 or a.seconds < 1 or a.files < 1:
        sys.exit("drive_folder_bench: --rounds, --seconds and --files must be at least 1")
    if a.size_mb < MIN_FILE_MB:
        sys.exit(f"drive_folder_bench: --size-mb must be at least {MIN_FILE_MB}, four times the FAT drive's "
                 "block cache, or the random lines measure that cache")
    engines = parse_engines(a.engines, "drive_folder_bench")
    for tool in ("fio", "gocryptfs"):
        if not shutil.which(tool):
            sys.exit(f"drive_folder_bench: {tool} is not installed (scripts/setup-debian.sh installs it)")
    bin_dir = os.path.join(a.build, "bin")
    if wanted_drives(a.only) and not os.path.exists(os.path.join(bin_dir, "vmkopen")):
        sys.exit(f"drive_folder_bench: no built tree at {a.build} (run scripts/build release)")
    check_drop_caches("drive_folder_bench")
    trial = trial_text(a.size_mb, a.seconds)
    if trial:
        print(trial, file=sys.stderr, flush=True)

    rng = random.Random(1)
    sizes = small_file_sizes(a.files, rng)
    scratch = tempfile.mkdtemp(prefix="vmk-drive-bench-", dir=a.scratch)
    targets = Targets(bin_dir, scratch, a.size_mb)
    rounds = []
    try:
        makers = [("fat32", lambda: targets.volume("M", "FAT32")), ("ntfs", lambda: targets.volume("N", "NTFS")),
                  ("plain", targets.plain), ("fat-image", targets.fat_image), ("ntfs-image", targets.ntfs_image),
                  ("lowntfs-image", lambda: targets.ntfs_image("lowntfs-3g")), ("ntfs-disk-file", targets.ntfs_disk_file),
                  ("gocryptfs", targets.gocryptfs)]
        wanted = set(filter(None, a.only.split(","))) or {m[0] for m in makers}
        unknown = wanted - {m[0] for m in makers}
        if unknown:
            sys.exit("drive_folder_bench: unknown targets in --only: " + ", ".join(sorted(unknown)))
        if "lowntfs-image" in wanted and not shutil.which("lowntfs-3g"):
            wanted.discard("lowntfs-image")
            print("lowntfs-3g is not installed: its line is left out", flush=True)
        folders, servers = [], {}
        for name, make in makers:
            if name in wanted:
                before = servers_running()
                folders.append((name, make()))
                servers[name] = ours(servers_running() - before, [targets])
        if not folders:
            sys.exit("drive_folder_bench: no target is left to measure")
        # Both drives share one daemon, started with the first.
        for name in ("fat32", "ntfs"):
            if name in servers:
                servers[name] |= targets.daemon()
        notes = {name: [] for name, _ in folders}
        for k in range(a.rounds):
            results = {}
            for name, folder in folders:
                notes[name].append(Notes())
                if k > 0:
                    notes[name][-1].mounted = notes[name][0].mounted
                results[name] = measure(folder, a.size_mb, a.seconds, sizes, engines, servers[name],
                                        targets.backing.get(folder, ()), notes[name][-1])
                print(f"round {k + 1} {name}: " + ", ".join(f"{l} {v:.1f}" for l, v in results[name].items()) +
                      f" (load average {load_average()})", flush=True)
            rounds.append(results)
        # The daemon once every volume is closed: what it keeps of all that work.
        targets.unmap_all()
        time.sleep(2)
        closed = {name: rss_kib(servers[name]) / 1024 for name, _ in folders if name in ("fat32", "ntfs")}
    finally:
        targets.close()
        shutil.rmtree(scratch, ignore_errors=True)

    cpus = len(os.sched_getaffinity(0))
    print_notes(notes, lines_of(engines), closed)
    print_table(rounds, lines_of(engines), IMAGE_OF,
                f"Median of {a.rounds} rounds on {cpus} processors ({a.size_mb} MiB sequential and random files, "
                f"{a.seconds} s random runs, {len(sizes)} files of {sum(sizes) // MB} MiB): MB/s, random lines IO/s, files-delete files/s; "
                "ratios = medians of per-round ratios to gocryptfs (/gcfs) and to the plain image of the same "
                "file system (/image)", trial)


if __name__ == "__main__":
    main()
