#!/usr/bin/env python3
"""Drive folders side by side with a plain folder and with gocryptfs, in one run.

Every target lives on the same host file system (the scratch folder): a FAT32 and an NTFS
volume opened on drive folders by vmkopen, a plain folder, and a gocryptfs folder (a FUSE
encrypted folder, the reference). Each target gets the same work:

  seq-write   1 MiB writes of 512 MiB, one fsync at the end
  seq-read    the same file read back in 1 MiB reads, page cache dropped first
  rand-read   4 KiB random reads of a 64 MiB file for a fixed time (fio, psync)
  rand-write  4 KiB random writes of it for a fixed time, fsync at the end (fio)
  files-write 5,000 files of 4-64 KiB created, then one sync of the folder
  files-read  the same files read back, page cache dropped first

and the table shows MB/s and the ratio to gocryptfs. "ntfs-image" is ntfs-3g serving a
plain, unencrypted NTFS image file on the same host: what ntfs-3g itself reaches, and so
the most an NTFS drive folder (ntfs-3g over the disk file) can. Run it on the built tree:

    python3 bench/drive_folder_bench.py [--build build/release] [--size-mb 512]
    taskset -c 0,1 python3 bench/drive_folder_bench.py        # two processors

It drops the page cache (needs root) before every read so reads reach each file system.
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

MB = 1 << 20


def run(*args, env=None, input_text=None, check=True):
    r = subprocess.run(list(args), env=env, input=input_text, text=True, capture_output=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed ({r.returncode}): {r.stderr.strip()} {r.stdout.strip()}")
    return r


def drop_caches():
    os.sync()
    try:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
    except OSError:
        pass


def seq_write(folder, size):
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


def seq_read(folder, size):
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
    if done != size:
        raise RuntimeError(f"read {done} bytes of {size} in {folder}")
    return size / (time.perf_counter() - start) / MB


def fio(folder, rw, seconds):
    drop_caches()
    r = run("fio", "--name=bench", f"--directory={folder}", "--filename=rand.bin", f"--rw={rw}", "--bs=4k",
            "--size=64M", "--ioengine=psync", "--time_based", f"--runtime={seconds}", "--end_fsync=1",
            "--minimal")
    fields = r.stdout.strip().splitlines()[-1].split(";")
    # Terse format: read KiB/s is field 7, write KiB/s field 48.
    kib = float(fields[6]) if rw == "randread" else float(fields[47])
    return kib / 1024


def files_write(folder, count, sizes):
    sub = os.path.join(folder, "files")
    os.mkdir(sub)
    data = os.urandom(64 * 1024)
    start = time.perf_counter()
    for i, n in enumerate(sizes):
        with open(os.path.join(sub, f"f{i:05d}.dat"), "wb") as f:
            f.write(data[:n])
    fd = os.open(sub, os.O_RDONLY)
    try:
        os.syncfs(fd) if hasattr(os, "syncfs") else os.sync()
    finally:
        os.close(fd)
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
        self.gocrypt = None
        self.ntfs_mount = None
        self.opened = []

    def volume(self, letter, fs):
        path = os.path.join(self.scratch, f"{fs}.vmkv")
        size = self.size_mb * 2 + 400
        run(os.path.join(self.bin, "vmkmake"), "/silent", "/sound=no", f"/create={path}", f"/password={self.password}",
            f"/size={size}MB", f"/filesystem={fs}", "/encryption=AES256", "/quickcreate=yes", env=self.env)
        run(os.path.join(self.bin, "vmkopen"), f"/map={path}", f"/drive={letter}", f"/password={self.password}",
            "/silent", "/sound=no", "/readonly=no", env=self.env)
        self.opened.append(letter)
        return os.path.join(self.env["VELLUMARK_DRIVES_ROOT"], letter)

    def plain(self):
        path = os.path.join(self.scratch, "plain")
        os.mkdir(path)
        return path

    def ntfs_image(self):
        """ntfs-3g on a plain image file: the ceiling of any NTFS drive it serves."""
        image = os.path.join(self.scratch, "plain-ntfs.img")
        mnt = os.path.join(self.scratch, "ntfs-image")
        with open(image, "wb") as f:
            f.truncate((self.size_mb * 2 + 400) * MB)
        run("mkntfs", "-F", "-Q", image)
        os.mkdir(mnt)
        run("ntfs-3g", image, mnt)
        self.ntfs_mount = mnt
        return mnt

    def gocryptfs(self):
        cipher = os.path.join(self.scratch, "gocrypt.cipher")
        mnt = os.path.join(self.scratch, "gocrypt")
        os.mkdir(cipher)
        os.mkdir(mnt)
        run("gocryptfs", "-q", "-init", "-scryptn", "10", "-extpass", f"echo {self.password}", cipher)
        run("gocryptfs", "-q", "-extpass", f"echo {self.password}", cipher, mnt)
        self.gocrypt = mnt
        return mnt

    def close(self):
        for letter in self.opened:
            run(os.path.join(self.bin, "vmkopen"), f"/unmap={letter}", "/force", "/silent", "/sound=no",
                env=self.env, check=False)
        for mnt in (self.gocrypt, self.ntfs_mount):
            if mnt:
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


def main():
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, end_on_signal)
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(top, "build", "release"), help="built tree (default build/release)")
    ap.add_argument("--scratch", default="/var/tmp", help="host folder every target lives in")
    ap.add_argument("--size-mb", type=int, default=512, help="sequential file size")
    ap.add_argument("--files", type=int, default=5000, help="number of small files")
    ap.add_argument("--seconds", type=int, default=8, help="time of each random-I/O run")
    ap.add_argument("--only", default="", help="comma list of targets (fat32,ntfs,plain,ntfs-image,gocryptfs)")
    a = ap.parse_args()
    for tool in ("fio", "gocryptfs"):
        if not shutil.which(tool):
            sys.exit(f"drive_folder_bench: {tool} is not installed (scripts/setup-debian.sh installs it)")
    bin_dir = os.path.join(a.build, "bin")
    if not os.path.exists(os.path.join(bin_dir, "vmkopen")):
        sys.exit(f"drive_folder_bench: no built tree at {a.build} (run scripts/build release)")

    rng = random.Random(1)
    sizes = [rng.randint(4, 64) * 1024 for _ in range(a.files)]
    size = a.size_mb * MB
    scratch = tempfile.mkdtemp(prefix="vmk-drive-bench-", dir=a.scratch)
    targets = Targets(bin_dir, scratch, a.size_mb)
    results = {}
    try:
        makers = [("fat32", lambda: targets.volume("M", "FAT32")), ("ntfs", lambda: targets.volume("N", "NTFS")),
                  ("plain", targets.plain), ("ntfs-image", targets.ntfs_image), ("gocryptfs", targets.gocryptfs)]
        wanted = set(filter(None, a.only.split(","))) or {m[0] for m in makers}
        for name, make in makers:
            if name not in wanted:
                continue
            folder = make()
            r = {}
            r["seq-write"] = seq_write(folder, size)
            r["seq-read"] = seq_read(folder, size)
            os.unlink(os.path.join(folder, "seq.bin"))
            r["rand-read"] = fio(folder, "randread", a.seconds)
            r["rand-write"] = fio(folder, "randwrite", a.seconds)
            os.unlink(os.path.join(folder, "rand.bin"))
            r["files-write"] = files_write(folder, a.files, sizes)
            r["files-read"] = files_read(folder, sizes)
            results[name] = r
            print(f"{name}: " + ", ".join(f"{k} {v:.1f}" for k, v in r.items()), flush=True)
    finally:
        targets.close()
        shutil.rmtree(scratch, ignore_errors=True)

    cpus = len(os.sched_getaffinity(0))
    print(f"\nMB/s on {cpus} processors ({a.size_mb} MiB sequential, {a.files} files); ratio to gocryptfs")
    names = list(results)
    width = {n: max(12, len(n) + 2) for n in names}
    ratio = {n: max(13, len(n) + 7) for n in names}
    print(f"{'work':<12}" + "".join(f"{n:>{width[n]}}" for n in names) + "".join(
        f"{n + '/gcfs':>{ratio[n]}}" for n in names if n != "gocryptfs"))
    for k in ("seq-write", "seq-read", "rand-read", "rand-write", "files-write", "files-read"):
        ref = results.get("gocryptfs", {}).get(k)
        line = f"{k:<12}" + "".join(f"{results[n][k]:>{width[n]}.1f}" for n in names)
        if ref:
            line += "".join(f"{results[n][k] / ref:>{ratio[n]}.2f}" for n in names if n != "gocryptfs")
        print(line)


if __name__ == "__main__":
    main()
