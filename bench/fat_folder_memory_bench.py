#!/usr/bin/env python3
"""What the FAT server's memory costs per folder entry a walk of the drive meets, and what is
left once the kernel has forgotten the walk.

The image is what someone may hand out to make a drive costly: folders of 65,534 empty
short-named entries each (the most a folder holds), made directly in the bytes of a fresh
mkfs.fat image. By default a 20 MiB FAT16 of 4 KiB clusters with 9 such folders (589,806
entries); --fat32-mb 400 makes a FAT32 of that size with as many such folders as fit.

For every tree given, each server in turn serves the image and the drive is walked:

  vmkfatdrive  the FAT server alone on the image file
  daemon       (--daemon) the daemon serving a volume of the tree: a volume made without a
               file system (vmkmake /filesystem=NONE), the image written onto its decrypted
               disk, closed and opened again, as a volume handed over by someone else

The walk is `find` over the drive (names only: the kernel looks up the folders), or with
--stat an lstat of every entry as well (the kernel looks up every entry). Each line gives
the server's resident memory before the walk, at its peak (VmHWM; a fresh process for
every line) and after the kernel dropped its dentries and inodes
(echo 2 > /proc/sys/vm/drop_caches, which needs root; without root that column is empty),
and the peak's growth per entry met. Run it:

    python3 bench/fat_folder_memory_bench.py --trees old/build/release,build/release [--daemon] [--stat]
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile
import time

MB = 1 << 20
PER_FOLDER = 65534


def run(*args, env=None, check=True):
    r = subprocess.run(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} answered {r.returncode}: {r.stdout.strip()}")
    return r


def system_program(name):
    for folder in ("/usr/sbin", "/sbin", "/usr/bin", "/bin"):
        path = os.path.join(folder, name)
        if os.access(path, os.X_OK):
            return path
    raise RuntimeError(f"{name} is not installed")


def craft_image(path, mib, fat32):
    """mkfs.fat's image of about mib MiB with as many full folders as fit; the number of entries.
    Its size is a whole number of cylinders of 16 heads of 63 sectors: a volume opened again
    sizes its disk by its geometry, and a file system reaching past that is not served."""
    sectors = mib * 2048 // 1008 * 1008
    run(system_program("mkfs.fat"), "-F", "32" if fat32 else "16", "-s", "8", "-C", path, str(sectors // 2))
    with open(path, "r+b") as f:
        boot = f.read(512)
        bps, spc, reserved, fats, root_entries = struct.unpack_from("<HBHBH", boot, 11)
        fat_sectors = struct.unpack_from("<I", boot, 36)[0] if fat32 else struct.unpack_from("<H", boot, 22)[0]
        total = struct.unpack_from("<H", boot, 19)[0] or struct.unpack_from("<I", boot, 32)[0]
        root_dir = (reserved + fats * fat_sectors) * bps
        data = root_dir + (0 if fat32 else (root_entries * 32 + bps - 1) // bps * bps)
        cluster_bytes = bps * spc
        clusters = (total * bps - data) // cluster_bytes
        per_dir = ((PER_FOLDER + 2) * 32 + cluster_bytes - 1) // cluster_bytes
        first = 3 if fat32 else 2  # FAT32: the root folder holds cluster 2
        root_cluster = struct.unpack_from("<I", boot, 44)[0] if fat32 else 0
        room_in_root = cluster_bytes // 32 - 1 if fat32 else root_entries - 1
        folders = min((clusters - (first - 2)) // per_dir, room_in_root)
        width = 4 if fat32 else 2
        eoc = 0x0FFFFFFF if fat32 else 0xFFFF
        f.seek(reserved * bps)
        fat = bytearray(f.read(fat_sectors * bps))
        root_at = data + (root_cluster - 2) * cluster_bytes if fat32 else root_dir
        f.seek(root_at)
        root = bytearray(f.read(cluster_bytes if fat32 else root_entries * 32))
        slot = next(i for i in range(0, len(root), 32) if root[i] in (0, 0xE5)) // 32
        date, time_ = 0x5821, 0x6000

        def entry(name, attr, cluster):
            return struct.pack("<11sBBBHHHHHHHI", name, attr, 0, 0, time_, date, date, cluster >> 16, time_, date,
                               cluster & 0xFFFF, 0)

        for d in range(folders):
            start = first + d * per_dir
            for c in range(start, start + per_dir):
                struct.pack_into("<I" if fat32 else "<H", fat, c * width, eoc if c == start + per_dir - 1 else c + 1)
            body = bytearray(entry(b".          ", 0x10, start) + entry(b"..         ", 0x10, 0))
            for i in range(PER_FOLDER):
                body += entry(b"E%07dTXT" % i, 0x20, 0)
            body += bytes(per_dir * cluster_bytes - len(body))
            f.seek(data + (start - 2) * cluster_bytes)
            f.write(body)
            root[(slot + d) * 32:(slot + d + 1) * 32] = entry(b"FOLDER%02d   " % d, 0x10, start)
        for copy in range(fats):
            f.seek((reserved + copy * fat_sectors) * bps)
            f.write(fat)
        f.seek(root_at)
        f.write(root)
        if fat32:
            # FSInfo's counts are unknown now; the server counts for itself.
            info = struct.unpack_from("<H", boot, 48)[0] * bps
            f.seek(info + 488)
            f.write(struct.pack("<II", 0xFFFFFFFF, 0xFFFFFFFF))
    return folders * PER_FOLDER


def memory_kib(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def drop_caches():
    """True when the kernel dropped its dentries and inodes (root only)."""
    try:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("2\n")
        return True
    except OSError:
        return False


def settled_rss(pid, seconds=3.0):
    """Resident memory once the forgets the kernel sends have been answered."""
    end = time.monotonic() + seconds
    last = memory_kib(pid, "VmRSS")
    while time.monotonic() < end:
        time.sleep(0.25)
        now = memory_kib(pid, "VmRSS")
        if now == last:
            break
        last = now
    return last


def walk(folder, stat_every):
    start = time.perf_counter()
    seen = 0
    if stat_every:
        for top, dirs, files in os.walk(folder):
            for name in dirs + files:
                os.lstat(os.path.join(top, name))
                seen += 1
    else:
        r = subprocess.run([system_program("find"), folder], stdout=subprocess.PIPE, check=True)
        seen = r.stdout.count(b"\n") - 1
    return seen, time.perf_counter() - start


def wait_mount(folder, process=None, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if os.path.ismount(folder):
            return
        if process is not None and process.poll() is not None:
            raise RuntimeError(f"the server ended: {process.stderr.read()}")
        time.sleep(0.05)
    raise RuntimeError(f"{folder} was not served within {seconds} s")


def measure(pid, folder, stat_every):
    before = settled_rss(pid, 1.0)
    seen, seconds = walk(folder, stat_every)
    peak = memory_kib(pid, "VmHWM")
    after = settled_rss(pid) if drop_caches() else None
    return {"before": before, "peak": peak, "after": after, "seen": seen, "seconds": seconds}


def line_vmkfatdrive(tree, image, scratch, stat_every):
    mnt = tempfile.mkdtemp(dir=scratch, prefix="mnt-")
    server = subprocess.Popen([os.path.join(tree, "bin", "vmkfatdrive"), image, mnt],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        # The check before a writable mount reads every folder first.
        wait_mount(mnt, server, seconds=600)
        return measure(server.pid, mnt, stat_every)
    finally:
        server.terminate()
        server.wait(timeout=60)
        os.rmdir(mnt)


def line_daemon(tree, image, scratch, stat_every):
    work = tempfile.mkdtemp(dir=scratch, prefix="daemon-")
    env = dict(os.environ)
    env.update({
        "VELLUMARK_CONFIG_HOME": os.path.join(work, "config"),
        "VELLUMARK_MACHINE_CONFIG": os.path.join(work, "machine"),
        "VELLUMARK_RUNTIME_DIR": os.path.join(work, "run"),
        "VELLUMARK_DRIVES_ROOT": os.path.join(work, "drives"),
    })
    for k in ("VELLUMARK_CONFIG_HOME", "VELLUMARK_RUNTIME_DIR", "VELLUMARK_DRIVES_ROOT"):
        os.makedirs(env[k], mode=0o700, exist_ok=True)
    vmkopen = os.path.join(tree, "bin", "vmkopen")
    volume = os.path.join(work, "handed.vmkv")
    password = "bench-" + os.urandom(6).hex()
    common = ["/silent", "/sound=no"]
    pid_file = os.path.join(env["VELLUMARK_RUNTIME_DIR"], "brnocknt.pid")

    def open_volume(readonly):
        run(vmkopen, f"/map={volume}", "/drive=M", f"/password={password}", f"/readonly={readonly}", *common, env=env)

    def stop_daemon():
        try:
            pid = int(open(pid_file).read().strip())
        except (OSError, ValueError):
            return
        try:
            os.kill(pid, 15)
            for _ in range(200):
                os.kill(pid, 0)
                time.sleep(0.05)
        except OSError:
            pass

    size_mb = os.path.getsize(image) // MB + 2
    run(os.path.join(tree, "bin", "vmkmake"), f"/create={volume}", f"/password={password}", f"/size={size_mb}MB",
        "/filesystem=NONE", "/encryption=AES256", "/quickcreate=yes", *common, env=env)
    try:
        # As someone else hands it over: the image written onto the decrypted disk.
        open_volume("no")
        with open(image, "rb") as src, open(os.path.join(env["VELLUMARK_RUNTIME_DIR"], "disk", "Brennock0"),
                                            "r+b") as disk:
            while chunk := src.read(4 * MB):
                disk.write(chunk)
            disk.flush()
            os.fsync(disk.fileno())
        run(vmkopen, "/unmap=M", "/force", *common, env=env)
        stop_daemon()
        # A fresh daemon, so that its peak is the walk's.
        open_volume("no")
        drive = os.path.join(env["VELLUMARK_DRIVES_ROOT"], "M")
        wait_mount(drive, seconds=600)
        pid = int(open(pid_file).read().strip())
        return measure(pid, drive, stat_every)
    finally:
        run(vmkopen, "/unmap=M", "/force", *common, env=env, check=False)
        stop_daemon()
        run("rm", "-rf", work, check=False)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--trees", default="build/release",
                    help="built trees, comma-separated (each with bin/vmkfatdrive), measured in this order")
    ap.add_argument("--fat32-mb", type=int, default=0, help="a FAT32 image of this size instead of the 20 MiB FAT16")
    ap.add_argument("--daemon", action="store_true", help="also through the daemon, on a volume of each tree")
    ap.add_argument("--stat", action="store_true", help="lstat every entry as well (every entry looked up)")
    ap.add_argument("--scratch", default=os.environ.get("VMK_BENCH_DIR", "/var/tmp"))
    args = ap.parse_args()
    trees = [t for t in args.trees.split(",") if t]
    for t in trees:
        if not os.access(os.path.join(t, "bin", "vmkfatdrive"), os.X_OK):
            sys.exit(f"fat_folder_memory_bench: no bin/vmkfatdrive in {t}")
    scratch = tempfile.mkdtemp(dir=args.scratch, prefix="vmk-folder-memory-")
    try:
        image = os.path.join(scratch, "folders.img")
        entries = craft_image(image, args.fat32_mb or 20, args.fat32_mb != 0)
        kind = f"{'FAT32' if args.fat32_mb else 'FAT16'} of {os.path.getsize(image) / MB:.1f} MiB"
        print(f"{kind}, 4 KiB clusters, {entries:,} entries in {entries // PER_FOLDER} folders; "
              f"walk: {'find and lstat of every entry' if args.stat else 'find'}; load average "
              f"{os.getloadavg()[0]:.1f}")
        print(f"{'tree':40} {'server':12} {'seen':>9} {'walk s':>7} {'before MB':>10} {'peak MB':>8} "
              f"{'B/entry':>8} {'forgot MB':>10}")
        lines = [("vmkfatdrive", line_vmkfatdrive)] + ([("daemon", line_daemon)] if args.daemon else [])
        measured = 0
        for tree in trees:
            for name, line in lines:
                m = line(tree, image, scratch, args.stat)
                measured += 1
                per_entry = (m["peak"] - m["before"]) * 1024 / max(m["seen"], 1)
                after = f"{m['after'] / 1024:10.1f}" if m["after"] is not None else f"{'':>10}"
                print(f"{tree[-40:]:40} {name:12} {m['seen']:9,} {m['seconds']:7.1f} {m['before'] / 1024:10.1f} "
                      f"{m['peak'] / 1024:8.1f} {per_entry:8.0f} {after}", flush=True)
        if measured == 0:
            sys.exit("fat_folder_memory_bench: nothing measured")
    finally:
        run("rm", "-rf", scratch, check=False)


if __name__ == "__main__":
    main()
