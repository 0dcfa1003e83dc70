#!/usr/bin/env python3
"""Drive folders of two or more built trees side by side, in one run.

Each tree gets, for each file system asked for (--fs FAT32,NTFS), its own scratch folder,
daemon and volume (AES-256), and gocryptfs runs beside them as the reference, all on the
same host file system. A target is named by its file system and the tree's place in
--trees: fat32-0 is the first tree's FAT32 drive. Every round runs in every folder one
after the other, the order reversed every other round so that a drift of the machine's
load weighs on both ends alike, with the page cache dropped before every line:

  --work rread   fio's 4 KiB random reads of a --size-mb file at each queue depth of
                 --depths, --seconds each (IO/s), with each engine of --engines
                 (io_uring, the default, queues them from one job; psync runs one job of
                 plain pread per request in flight)
  --work rwrite  fio's 4 KiB random writes of the same file, fsync at the end (IO/s)
  --work files   small files of 4-64 KiB, 256 MiB together, written and then one sync
                 (MB/s); no queue depth
  --work all     every line of drive_folder_bench.py: sequential writes and cold reads,
                 random reads and writes at depths 1 and 16 with both engines, small
                 files written, read back, archived by tar and deleted (alone: not with
                 the others); with the resident memory of each target's servers once
                 mounted, during and after each line and once its volume is closed, and
                 the host's page cache after the cold read (see drive_folder_bench.py)

The summary gives each target's median, the median of its per-round ratios to gocryptfs
and, for a drive, to the plain image of its file system where one runs. As in
drive_folder_bench.py, a figure to publish takes a file of at least 512 MiB and runs of
at least 15 s (the defaults); a shorter run says plainly that it is a trial. Extra
targets:

  fat-image    the FAT drive's own file system on a plain image (vmkfatdrive of the
               last tree: list the trees old first)
  ntfs-image   ntfs-3g on a plain NTFS image
  ntfs-image-drive
               the same with the options the daemon serves an NTFS drive with (its
               owner's alone): the kernel then checks permissions and asks ntfs-3g for
               a file's attributes at every step (7 attribute requests to read a small file
               against 4), so this is the ceiling of an NTFS drive as a person gets it
  host-direct  the first tree's volume file itself read unbuffered (fio --direct=1): what
               the disk under every drive answers (--work rread only)

With --costs each fio run also prints, per request and over the middle half of the run, the
processor time and the time spent waiting to run (/proc/<pid>/task/*/schedstat) of the
target's servers (the processes of our daemon, vmkfatdrive, ntfs-3g or gocryptfs that
appeared with it) and of fio with its io_uring workers, and the bytes the servers read
from storage (/proc/<pid>/io): which side of a read a busy machine delays. A thread that
ends inside the span takes its time with it.

With --strace each fio run's servers are traced by strace -c -f, which prints their
system calls per request, the most frequent first. strace slows the servers down: the IO/s
of a traced run are no figure, and the summary leaves them out.

    python3 bench/drive_trees_bench.py --trees /var/tmp/old/build/release,build/release --fs FAT32,NTFS
    python3 bench/drive_trees_bench.py --trees ... --work all --extra fat-image,ntfs-image
    python3 bench/drive_trees_bench.py --trees ... --fs NTFS --work all --extra ntfs-image,ntfs-image-drive
    python3 bench/drive_trees_bench.py --trees ... --work rwrite,files --extra fat-image
    python3 bench/drive_trees_bench.py --trees ... --depths 16 --rounds 1 --strace
    stress-ng --cpu 2 --taskset 0,1 &                          # two busy processors
    taskset -c 0,1 python3 bench/drive_trees_bench.py --trees ... --extra fat-image,host-direct

It needs root, to drop the page cache.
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

EXTRAS = ("fat-image", "ntfs-image", "ntfs-image-drive", "host-direct")
WORK = ("rread", "rwrite", "files", "all")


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


def strace_counts(path):
    """{system call: calls} from strace -c's table."""
    counts = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                counts[fields[-1]] = int(fields[3])
    return counts


def fio_run(args, rw, depth, seconds, servers=None, trace=None, engine="io_uring"):
    """IO/s; with servers (pids), also the per-request costs of both sides over the middle
    half of the run: {"server": (processor µs, waiting µs, KiB from storage), "fio": (same)};
    with trace (pids), also strace's calls of those processes per request."""
    tracer = None
    if trace:
        out = tempfile.NamedTemporaryFile(prefix="vmk-trees-strace-", suffix=".txt", delete=False)
        out.close()
        words = ["strace", "-c", "-f", "-q", "-o", out.name]
        for pid in sorted(trace):
            words += ["-p", str(pid)]
        tracer = subprocess.Popen(words, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True)
        time.sleep(1)  # strace attaches to every thread before the reads start
        if tracer.poll() is not None:
            os.unlink(out.name)
            raise RuntimeError(f"strace did not attach: {tracer.stderr.read().strip()}")
    extra = ["--end_fsync=1"] if rw == "randwrite" else []
    p = subprocess.Popen(["fio", "--name=trees", f"--rw={rw}", "--bs=4k", *bench.fio_engine_args(engine, depth),
                          "--time_based", f"--runtime={seconds}", "--randrepeat=0",
                          "--output-format=json"] + extra + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    # fio prints once it ends, so the pipes wait unread until then.
    calls = None
    try:
        spans = None
        if servers is not None:
            time.sleep(seconds / 4)
            clients = [p.pid] + children(p.pid)  # psync's jobs are fio's children too
            t0, s0, c0 = time.monotonic(), proc_totals(servers), proc_totals(clients)
            time.sleep(seconds / 2)
            t1, s1, c1 = time.monotonic(), proc_totals(servers), proc_totals(clients)
            spans = (t1 - t0, [b - a for a, b in zip(s0, s1)], [b - a for a, b in zip(c0, c1)])
        stdout, stderr = p.communicate()
    except BaseException:
        p.kill()
        p.wait()
        raise
    finally:
        if tracer:
            # strace writes its table when told to let go.
            tracer.send_signal(signal.SIGINT)
            try:
                tracer.wait(timeout=60)
            except subprocess.TimeoutExpired:
                tracer.kill()
                tracer.wait()
            calls = strace_counts(out.name)
            os.unlink(out.name)
    if p.returncode != 0:
        raise subprocess.CalledProcessError(p.returncode, "fio", stdout, stderr)
    job = json.loads(stdout)["jobs"][0]["read" if rw == "randread" else "write"]
    iops = job["iops"]
    costs = None
    if spans is not None and iops > 0:
        span, server, client = spans
        requests = iops * span
        units = [1000, 1000, 1024]
        costs = {"server": tuple(x / requests / u for x, u in zip(server, units)),
                 "fio": tuple(x / requests / u for x, u in zip(client, units))}
    if calls is not None:
        requests = max(1, job["total_ios"])
        calls = {name: n / requests for name, n in calls.items()}
    return iops, costs, calls


def main():
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, bench.end_on_signal)
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--trees", required=True, help="built trees, comma-separated (each holds bin/), old first")
    ap.add_argument("--fs", default="FAT32", help="file systems of the volumes, comma-separated: FAT32, NTFS")
    ap.add_argument("--work", default="rread", help="comma-separated: " + ", ".join(WORK) + " (alone)")
    ap.add_argument("--depths", default="1,16", help="queue depths of rread and rwrite, comma-separated")
    ap.add_argument("--engines", default=None,
                    help="fio engines of rread and rwrite, comma-separated: io_uring, psync (psync: one job per "
                         "request in flight); --work all runs both unless told")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=bench.PUBLISH_SECONDS,
                    help=f"time of each fio run (default and least for a figure {bench.PUBLISH_SECONDS})")
    ap.add_argument("--size-mb", type=int, default=bench.PUBLISH_MB,
                    help=f"size of the random file, and of the sequential one with --work all (default and "
                         f"least for a figure {bench.PUBLISH_MB}; at least {bench.MIN_FILE_MB})")
    ap.add_argument("--files", type=int, default=8000,
                    help=f"small files of files and all (raised to as many as make {bench.SMALL_FILES_MB} MiB)")
    ap.add_argument("--extra", default="", help="more targets: " + ", ".join(EXTRAS))
    ap.add_argument("--scratch", default="/var/tmp", help="host folder every target lives in")
    ap.add_argument("--costs", action="store_true", help="per request, the processor time and waiting to run of "
                    "each target's servers and of fio, and the servers' bytes from storage (needs --seconds 2 or more)")
    ap.add_argument("--strace", action="store_true",
                    help="system calls per request of each target's servers (strace -c -f); no IO/s figures")
    a = ap.parse_args()
    trees = [t for t in a.trees.split(",") if t]
    systems = [f.upper() for f in a.fs.split(",") if f]
    try:
        depths = [int(d) for d in a.depths.split(",") if d]
    except ValueError:
        ap.error(f"--depths takes whole numbers, not {a.depths!r}")
    extra = [e for e in a.extra.split(",") if e]
    work = [w for w in a.work.split(",") if w]
    if not work or any(w not in WORK for w in work) or ("all" in work and len(work) > 1):
        ap.error(f"--work takes {', '.join(WORK[:-1])} or all alone, not {a.work!r}")
    if not trees:
        ap.error("--trees names no tree")
    if not systems or any(f not in ("FAT32", "NTFS") for f in systems) or len(set(systems)) < len(systems):
        ap.error(f"--fs takes FAT32, NTFS or both, not {a.fs!r}")
    if not depths or min(depths) < 1 or a.rounds < 1 or a.seconds < 1 or a.files < 1:
        ap.error("--depths, --rounds, --seconds and --files must be at least 1")
    if a.size_mb < bench.MIN_FILE_MB:
        ap.error(f"--size-mb must be at least {bench.MIN_FILE_MB}, four times the FAT drive's block cache")
    if a.costs and a.seconds < 2:
        ap.error("--costs needs --seconds 2 or more: it measures the middle half of each run")
    for e in extra:
        if e not in EXTRAS:
            ap.error(f"unknown extra target {e!r}")
    if work == ["all"] and (a.costs or a.strace):
        ap.error("--costs and --strace go with rread and rwrite, not all")
    if "host-direct" in extra and work != ["rread"]:
        ap.error("host-direct only reads: --work rread")
    engines = bench.parse_engines(a.engines or (",".join(bench.ENGINES) if work == ["all"] else "io_uring"),
                                  "drive_trees_bench")
    if a.strace and not shutil.which("strace"):
        ap.error("--strace needs strace")
    for t in trees:
        if not os.path.isfile(os.path.join(t, "bin", "vmkopen")):
            ap.error(f"{t} holds no built bin/vmkopen")
    bench.check_drop_caches("drive_trees_bench")
    trial = bench.trial_text(a.size_mb, a.seconds)
    if trial:
        print(trial, file=sys.stderr, flush=True)
    for i, t in enumerate(trees):
        print(f"tree {i}: {t}", flush=True)

    made = []
    try:
        folders = {}
        servers = {}  # a target's serving processes: the ones of this run that appeared with it
        image_of = {}

        def add(name, make):
            before = bench.servers_running()
            folders[name] = make()
            servers[name] = bench.ours(bench.servers_running() - before, made)

        for i, tree in enumerate(trees):
            for fs in systems:
                targets = bench.Targets(os.path.join(tree, "bin"),
                                        tempfile.mkdtemp(prefix="vmk-trees-", dir=a.scratch), a.size_mb)
                made.append(targets)
                add(f"{fs.lower()}-{i}", lambda: targets.volume("M", fs))
                image_of[f"{fs.lower()}-{i}"] = "fat-image" if fs == "FAT32" else ["ntfs-image", "ntfs-image-drive"]
        first, last = made[0], made[-1]
        add("gocryptfs", first.gocryptfs)
        if "fat-image" in extra:
            add("fat-image", last.fat_image)
        if "ntfs-image" in extra:
            add("ntfs-image", first.ntfs_image)
        if "ntfs-image-drive" in extra:
            add("ntfs-image-drive", lambda: first.ntfs_image(as_drive=True))
        if "rread" in work or "rwrite" in work:
            for folder in folders.values():
                bench.lay_out(folder, a.size_mb)
        runs = {name: ["--directory=" + folder, "--filename=rand.bin", f"--size={a.size_mb}M",
                       "--invalidate=1"] for name, folder in folders.items()}
        if "host-direct" in extra:
            # Inside the volume's data, past its header; reading it leaves the volume alone.
            volume_file = os.path.join(first.scratch, f"{systems[0]}.vmkv")
            runs["host-direct"] = ["--filename=" + volume_file, "--direct=1", f"--offset={a.size_mb}M",
                                   f"--size={a.size_mb}M", "--readonly"]
        sizes = bench.small_file_sizes(a.files, random.Random(1))
        # (work, depth) in the order they run; small files have no depth.
        steps = [(w, d, e) for w in work if w != "all" for e in (engines if w != "files" else ["-"])
                 for d in (depths if w != "files" else [0])]
        backing = {}
        for targets in made:
            backing.update(targets.backing)
        notes = {name: [] for name in runs if name in folders}
        rounds = []
        for r in range(a.rounds):
            order = list(runs) if r % 2 == 0 else list(reversed(runs))
            results = {name: {} for name in runs}
            if work == ["all"]:
                for name in order:
                    notes[name].append(bench.Notes())
                    if r > 0:
                        notes[name][-1].mounted = notes[name][0].mounted
                    results[name] = bench.measure(folders[name], a.size_mb, a.seconds, sizes, engines,
                                                  servers.get(name), backing.get(folders[name], ()),
                                                  notes[name][-1])
                    print(f"round {r + 1} {name}: " + ", ".join(f"{k} {v:.1f}" for k, v in results[name].items()) +
                          f" (load average {bench.load_average()})", flush=True)
            else:
                for w, d, engine in steps:
                    for name in order:
                        bench.drop_caches()
                        costs = calls = None
                        if w == "files":
                            value = bench.files_write(folders[name], sizes)
                            shutil.rmtree(os.path.join(folders[name], "files"))
                            results[name]["files-write"] = value
                            line = f"round {r + 1} files {name}: {value:,.1f} MB/s"
                        else:
                            rw = "randread" if w == "rread" else "randwrite"
                            value, costs, calls = fio_run(runs[name], rw, d, a.seconds,
                                                          servers.get(name) if a.costs else None,
                                                          servers.get(name) if a.strace else None, engine)
                            key = f"{w}-qd{d}" if engine == "io_uring" else f"{w}-psync{d}"
                            results[name][key] = value
                            line = f"round {r + 1} {w} {engine} depth {d} {name}: {value:,.0f} IO/s"
                        if costs:
                            line += ("   per request: server {:.0f} µs processor, {:.0f} µs waiting to run, "
                                     "{:.1f} KiB from storage; fio {:.0f} µs processor, {:.0f} µs waiting").format(
                                         *costs["server"], *costs["fio"][:2])
                        print(line + f" (load average {bench.load_average()})", flush=True)
                        if calls is not None:
                            busiest = sorted(calls.items(), key=lambda c: -c[1])[:8]
                            print(f"    strace of {name}'s servers, calls per request: {sum(calls.values()):.2f} "
                                  "in all; " + ", ".join(f"{k} {v:.2f}" for k, v in busiest), flush=True)
            rounds.append(results)
        if a.strace:
            return
        closed = {}
        if work == ["all"]:
            # Each daemon once its volume is closed: what it keeps of all that work.
            for targets in made:
                targets.unmap_all()
            time.sleep(2)
            closed = {name: bench.rss_kib(servers[name]) / 1024 for name in folders
                      if name.startswith(("fat32-", "ntfs-"))}
        lines = bench.lines_of(engines) if work == ["all"] else list(rounds[0][next(iter(runs))])
        cpus = len(os.sched_getaffinity(0))
        if work == ["all"]:
            bench.print_notes(notes, lines, closed)
        bench.print_table(rounds, lines, image_of,
                          f"Median of {a.rounds} rounds on {cpus} processors ({a.size_mb} MiB files, {a.seconds} s "
                          "random runs): MB/s, random lines IO/s, files-delete files/s; ratios = medians of per-round ratios to gocryptfs "
                          "(/gcfs), to the plain image of the same file system (/image) and to the NTFS image served with "
                          "the drive's own options (/image-drive)", trial)
    finally:
        for targets in made:
            targets.close()
            shutil.rmtree(targets.scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
