#!/usr/bin/env python3
"""Drive folders from two or more built trees side by side, in one run.

Each tree gets its own scratch folder, daemon and volume (same file system, AES-256), and
gocryptfs runs beside them as the reference, all on the same host file system. Every
round runs the work asked for (--work) in every folder one after the other, at each queue
depth asked for; the summary gives each target's median and the median of its per-round
ratios to gocryptfs, so a burst of load elsewhere weighs on one round only. The work:

  rread   fio's 4 KiB random reads (io_uring, page cache dropped first) of a 256 MiB file
  rwrite  fio's 4 KiB random writes of the same file, fsync at the end (IO/s)
  files   small files of 4-64 KiB, 256 MiB together, written and then one sync (MB/s);
          no queue depth

Extra targets:

  fat-image    the FAT drive's own file system on a plain image (vmkfatdrive, first tree)
  ntfs-image   ntfs-3g on a plain NTFS image
  host-direct  the first tree's volume file itself read unbuffered (fio --direct=1): what
               the disk under every drive answers

With --costs each fio run also prints, per request and over the middle half of the run, the
processor time and the time spent waiting to run (/proc/<pid>/task/*/schedstat) of the
target's servers (the processes of our daemon, vmkfatdrive, ntfs-3g or gocryptfs that
appeared with it) and of fio with its io_uring workers, and the bytes the servers read
from storage (/proc/<pid>/io): which side of a read a busy machine delays. A thread that
ends inside the span takes its time with it.

    python3 bench/drive_trees_bench.py --trees old/build/release,build/release --fs NTFS
    python3 bench/drive_trees_bench.py --trees ... --work rwrite,files --extra fat-image
    stress-ng --cpu 2 --taskset 0,1 &                          # two busy processors
    taskset -c 0,1 python3 bench/drive_trees_bench.py --trees ... --extra fat-image,host-direct
"""
import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import drive_folder_bench as bench  # noqa: E402

EXTRAS = ("fat-image", "ntfs-image", "host-direct")
WORK = ("rread", "rwrite", "files")
SERVERS = ("brnocknt", "vmkfatdrive", "ntfs-3g", "gocryptfs")


def servers_running():
    """Pids of the programs that serve folders, running now."""
    found = set()
    for name in SERVERS:
        r = subprocess.run(["pgrep", "-x", name], capture_output=True, text=True)
        found.update(int(p) for p in r.stdout.split())
    return found


def children(pid):
    """Pids of the processes pid started (fio's jobs)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The name, in parentheses, may hold spaces: the fields after it are plain.
        if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
            found.append(int(entry))
    return found


def proc_totals(pids):
    """(processor ns, run-queue wait ns, bytes read from storage) summed over every thread
    of pids."""
    run = wait = stored = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/io") as f:
                stored += next(int(line.split()[1]) for line in f if line.startswith("read_bytes:"))
        except (OSError, StopIteration):
            pass
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for t in tasks:
            try:
                with open(f"/proc/{pid}/task/{t}/schedstat") as f:
                    fields = f.read().split()
            except OSError:
                continue
            run += int(fields[0])
            wait += int(fields[1])
    return run, wait, stored


def fio_run(args, rw, depth, seconds, servers=None):
    """IO/s; with servers (pids), also the per-request costs of both sides over the middle
    half of the run: {"server": (processor µs, waiting µs, KiB from storage), "fio": (same)}."""
    extra = ["--end_fsync=1"] if rw == "randwrite" else []
    p = subprocess.Popen(["fio", "--name=trees", f"--rw={rw}", "--bs=4k", "--ioengine=io_uring",
                          f"--iodepth={depth}", "--time_based", f"--runtime={seconds}", "--randrepeat=0",
                          "--output-format=json"] + extra + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # fio prints once it ends, so the pipes wait unread until then.
    try:
        spans = None
        if servers is not None:
            time.sleep(seconds / 4)
            clients = [p.pid] + children(p.pid)
            t0, s0, c0 = time.monotonic(), proc_totals(servers), proc_totals(clients)
            time.sleep(seconds / 2)
            t1, s1, c1 = time.monotonic(), proc_totals(servers), proc_totals(clients)
            spans = (t1 - t0, [b - a for a, b in zip(s0, s1)], [b - a for a, b in zip(c0, c1)])
        stdout, stderr = p.communicate()
    except BaseException:
        p.kill()
        p.wait()
        raise
    if p.returncode != 0:
        raise subprocess.CalledProcessError(p.returncode, "fio", stdout, stderr)
    iops = json.loads(stdout)["jobs"][0]["read" if rw == "randread" else "write"]["iops"]
    if spans is None or iops <= 0:
        return iops, None
    span, server, client = spans
    requests = iops * span
    units = [1000, 1000, 1024]
    return iops, {"server": tuple(x / requests / u for x, u in zip(server, units)),
                  "fio": tuple(x / requests / u for x, u in zip(client, units))}


def main():
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, bench.end_on_signal)
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--trees", required=True, help="built trees, comma-separated (each holds bin/)")
    ap.add_argument("--work", default="rread", help="comma-separated: " + ", ".join(WORK))
    ap.add_argument("--fs", default="FAT32", choices=("FAT32", "NTFS"), help="file system of every volume")
    ap.add_argument("--depths", default="1,16", help="queue depths, comma-separated")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=3, help="time of each fio run")
    ap.add_argument("--extra", default="", help="more targets: " + ", ".join(EXTRAS))
    ap.add_argument("--scratch", default="/var/tmp", help="host folder every target lives in")
    ap.add_argument("--costs", action="store_true", help="per request, the processor time and waiting to run of "
                    "each target's servers and of fio, and the servers' bytes from storage (needs --seconds 2 or more)")
    a = ap.parse_args()
    trees = [t for t in a.trees.split(",") if t]
    try:
        depths = [int(d) for d in a.depths.split(",") if d]
    except ValueError:
        ap.error(f"--depths takes whole numbers, not {a.depths!r}")
    extra = [e for e in a.extra.split(",") if e]
    work = [w for w in a.work.split(",") if w]
    if not work or any(w not in WORK for w in work):
        ap.error(f"--work takes {', '.join(WORK)}, not {a.work!r}")
    if not trees:
        ap.error("--trees names no tree")
    if not depths or min(depths) < 1 or a.rounds < 1 or a.seconds < 1:
        ap.error("--depths, --rounds and --seconds must be at least 1")
    if a.costs and a.seconds < 2:
        ap.error("--costs needs --seconds 2 or more: it measures the middle half of each run")
    for e in extra:
        if e not in EXTRAS:
            ap.error(f"unknown extra target {e!r}")
    if "host-direct" in extra and work != ["rread"]:
        ap.error("host-direct only reads: --work rread")
    for t in trees:
        if not os.path.isfile(os.path.join(t, "bin", "vmkopen")):
            ap.error(f"{t} holds no built bin/vmkopen")
    if os.geteuid() != 0:
        ap.error("dropping the page cache needs root")

    made = []
    try:
        folders = {}
        servers = {}  # a target's serving processes: the ones that appeared with it

        def add(name, make):
            before = servers_running()
            folders[name] = make()
            servers[name] = servers_running() - before

        for i, tree in enumerate(trees):
            targets = bench.Targets(os.path.join(tree, "bin"), tempfile.mkdtemp(prefix="vmk-trees-", dir=a.scratch), 64)
            made.append(targets)
            add(f"{a.fs.lower()}-{i}", lambda: targets.volume("M", a.fs))
        first = made[0]
        add("gocryptfs", first.gocryptfs)
        if "fat-image" in extra:
            add("fat-image", first.fat_image)
        if "ntfs-image" in extra:
            add("ntfs-image", first.ntfs_image)
        for folder in folders.values():
            bench.lay_out(folder)
        runs = {name: ["--directory=" + folder, "--filename=rand.bin", f"--size={bench.RAND_FILE_MB}M",
                       "--invalidate=1"] for name, folder in folders.items()}
        if "host-direct" in extra:
            # Inside the volume's data, past its header; reading it leaves the volume alone.
            runs["host-direct"] = ["--filename=" + os.path.join(first.scratch, f"{a.fs}.vmkv"), "--direct=1",
                                   f"--offset={bench.RAND_FILE_MB}M", f"--size={bench.RAND_FILE_MB}M", "--readonly"]
        # (work, depth) in the order they run; small files have no depth.
        steps = [(w, d) for w in work for d in (depths if w != "files" else [0])]
        got = {(name, step): [] for name in runs for step in steps}
        sizes = bench.small_file_sizes(0, random.Random(54))
        for r in range(a.rounds):
            for w, d in steps:
                for name, args in runs.items():
                    bench.drop_caches()
                    costs = None
                    if w == "files":
                        value = bench.files_write(folders[name], sizes)
                        shutil.rmtree(os.path.join(folders[name], "files"))
                        line = f"round {r + 1} files {name}: {value:,.1f} MB/s"
                    else:
                        rw = "randread" if w == "rread" else "randwrite"
                        value, costs = fio_run(args, rw, d, a.seconds, servers.get(name) if a.costs else None)
                        line = f"round {r + 1} {w} depth {d} {name}: {value:,.0f} IO/s"
                    got[(name, (w, d))].append(value)
                    if costs:
                        line += ("   per request: server {:.0f} µs processor, {:.0f} µs waiting to run, "
                                 "{:.1f} KiB from storage; fio {:.0f} µs processor, {:.0f} µs waiting").format(
                                     *costs["server"], *costs["fio"][:2])
                    print(line, flush=True)
        print()
        for w, d in steps:
            for name in runs:
                values = got[(name, (w, d))]
                ratios = [x / g for x, g in zip(values, got[("gocryptfs", (w, d))])]
                what = f"{w:<6} depth {d:>2}" if w != "files" else f"{w:<15}"
                unit = "MB/s" if w == "files" else "IO/s"
                print(f"{what}  {name:<12} median {bench.median(values):>10,.1f} {unit}   "
                      f"ratio to gocryptfs {bench.median(ratios):.2f}")
    finally:
        for targets in made:
            targets.close()
            shutil.rmtree(targets.scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
