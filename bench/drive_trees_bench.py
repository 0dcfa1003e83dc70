#!/usr/bin/env python3
"""Random reads of drive folders from two or more built trees side by side, in one run.

Each tree gets its own scratch folder, daemon and volume (same file system, AES-256), and
gocryptfs runs beside them as the reference, all on the same host file system. Every
round runs fio's 4 KiB random reads (io_uring, page cache dropped first) on a 256 MiB file
in every folder one after the other, at each queue depth asked for; the summary gives each
target's median IO/s and the median of its per-round ratios to gocryptfs, so a burst of
load elsewhere weighs on one round only. Extra targets:

  fat-image    the FAT drive's own file system on a plain image (vmkfatdrive, first tree)
  ntfs-image   ntfs-3g on a plain NTFS image
  host-direct  the first tree's volume file itself read unbuffered (fio --direct=1): what
               the disk under every drive answers

    python3 bench/drive_trees_bench.py --trees old/build/release,build/release --fs NTFS
    stress-ng --cpu 2 --taskset 0,1 &                          # two busy processors
    taskset -c 0,1 python3 bench/drive_trees_bench.py --trees ... --extra fat-image,host-direct
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import drive_folder_bench as bench  # noqa: E402

EXTRAS = ("fat-image", "ntfs-image", "host-direct")


def fio_reads(args, depth, seconds):
    r = subprocess.run(["fio", "--name=trees", "--rw=randread", "--bs=4k", "--ioengine=io_uring",
                        f"--iodepth={depth}", "--time_based", f"--runtime={seconds}", "--randrepeat=0",
                        "--output-format=json"] + args, capture_output=True, text=True, check=True)
    return json.loads(r.stdout)["jobs"][0]["read"]["iops"]


def main():
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, bench.end_on_signal)
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--trees", required=True, help="built trees, comma-separated (each holds bin/)")
    ap.add_argument("--fs", default="FAT32", choices=("FAT32", "NTFS"), help="file system of every volume")
    ap.add_argument("--depths", default="1,16", help="queue depths, comma-separated")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=3, help="time of each fio run")
    ap.add_argument("--extra", default="", help="more targets: " + ", ".join(EXTRAS))
    ap.add_argument("--scratch", default="/var/tmp", help="host folder every target lives in")
    a = ap.parse_args()
    trees = [t for t in a.trees.split(",") if t]
    depths = [int(d) for d in a.depths.split(",") if d]
    extra = [e for e in a.extra.split(",") if e]
    for e in extra:
        if e not in EXTRAS:
            ap.error(f"unknown extra target {e!r}")
    for t in trees:
        if not os.path.isfile(os.path.join(t, "bin", "vmkopen")):
            ap.error(f"{t} holds no built bin/vmkopen")
    if os.geteuid() != 0:
        ap.error("dropping the page cache needs root")

    made = []
    try:
        folders = {}
        for i, tree in enumerate(trees):
            targets = bench.Targets(os.path.join(tree, "bin"), tempfile.mkdtemp(prefix="vmk-trees-", dir=a.scratch), 64)
            made.append(targets)
            folders[f"{a.fs.lower()}-{i}"] = targets.volume("M", a.fs)
        first = made[0]
        folders["gocryptfs"] = first.gocryptfs()
        if "fat-image" in extra:
            folders["fat-image"] = first.fat_image()
        if "ntfs-image" in extra:
            folders["ntfs-image"] = first.ntfs_image()
        for folder in folders.values():
            bench.lay_out(folder)
        runs = {name: ["--directory=" + folder, "--filename=rand.bin", f"--size={bench.RAND_FILE_MB}M",
                       "--invalidate=1"] for name, folder in folders.items()}
        if "host-direct" in extra:
            # Inside the volume's data, past its header; reading it leaves the volume alone.
            runs["host-direct"] = ["--filename=" + os.path.join(first.scratch, f"{a.fs}.vmkv"), "--direct=1",
                                   f"--offset={bench.RAND_FILE_MB}M", f"--size={bench.RAND_FILE_MB}M", "--readonly"]
        got = {(name, d): [] for name in runs for d in depths}
        for r in range(a.rounds):
            for d in depths:
                for name, args in runs.items():
                    bench.drop_caches()
                    iops = fio_reads(args, d, a.seconds)
                    got[(name, d)].append(iops)
                    print(f"round {r + 1} depth {d} {name}: {iops:,.0f} IO/s", flush=True)
        print()
        for d in depths:
            for name in runs:
                ratios = [x / g for x, g in zip(got[(name, d)], got[("gocryptfs", d)])]
                print(f"depth {d:>2}  {name:<12} median {bench.median(got[(name, d)]):>10,.0f} IO/s   "
                      f"ratio to gocryptfs {bench.median(ratios):.2f}")
    finally:
        for targets in made:
            targets.close()
            shutil.rmtree(targets.scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
