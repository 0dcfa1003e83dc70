#!/usr/bin/python3
"""What an open costs when the volume's maker wants it to cost: the real vmkopen (/map with
the password, /silent) on a volume as made, on the same volume re-keyed to the highest
iteration count a header may hold (1,000,000), and on that volume with copies of its
password chunk added (each with one byte changed, checksums right): a few copies within
the chunks a header may hold, and 503 copies in a header of 65,024 bytes. Each line is
the best and the median of a few runs, and the result code; the drive is closed after
each open, outside the time.

The volumes are re-keyed and copied here from the header layout alone (the independent
volume reader's routines), so the programs under test only read them.

    python3 bench/crafted_header_bench.py [--bin build/release/bin] [--runs 3]
"""

import argparse
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "engine", "header", "tests"))
import golden_volume as gv  # noqa: E402

PASSWORD = "Crafted 7"
MOST_ITERATIONS = 1000000
LIMIT = 1800


def chunks_of(header):
    """(offset, size, type) of every chunk in the list."""
    found, at, size = [], gv.FIXED, gv.u16(header, 130)
    while at + 8 <= size and gv.u16(header, at) != 0:
        found.append((at, gv.u16(header, at), gv.u16(header, at + 2)))
        at += gv.u16(header, at)
    return found


def rekey(volume, iterations):
    """The volume's password chunk encrypted afresh for another iteration count."""
    with open(volume, "r+b") as f:
        header = bytearray(f.read(4096))
        listed = chunks_of(header)
        salt_at = next(at for at, _, t in listed if t == 16)
        pass_at, pass_size, kind = next((at, s, t) for at, s, t in listed if t in (9, 12, 13, 14))
        old = (gv.u32(header, salt_at + 8), bytes(header[salt_at + 16:salt_at + 16 + gv.u32(header, salt_at + 12)]))
        chunk = bytearray(header[pass_at:pass_at + pass_size])
        length = gv.u16(chunk, 8)
        gv.crypt_password_part(False, chunk, kind, gv.password_key(kind, 0x300, PASSWORD.encode(), old, length))
        new = (iterations, old[1])
        gv.crypt_password_part(True, chunk, kind, gv.password_key(kind, 0x300, PASSWORD.encode(), new, length))
        gv.seal(chunk)
        header[pass_at:pass_at + pass_size] = chunk
        struct.pack_into("<I", header, salt_at + 8, iterations)
        gv.seal(memoryview(header)[salt_at:salt_at + 144])
        f.seek(0)
        f.write(header)


def add_copies(volume, out, copies, header_size):
    """A copy of the volume with copies of its password chunk behind its chunks, in a
    header of header_size bytes (the image moved behind it)."""
    with open(volume, "rb") as f:
        data = f.read()
    old_size = gv.u16(data, 130)
    header = bytearray(header_size)
    header[:old_size] = data[:old_size]
    listed = chunks_of(header)
    pass_at, pass_size, _ = next((at, s, t) for at, s, t in listed if t in (9, 12, 13, 14))
    at = listed[-1][0] + listed[-1][1]
    for i in range(copies):
        copy = bytearray(header[pass_at:pass_at + pass_size])
        struct.pack_into("<H", copy, 4, at)
        copy[16 + i % 16] ^= 1 + i // 16  # in the check text: the copy never unlocks
        gv.seal(copy)
        header[at:at + pass_size] = copy
        at += pass_size
    struct.pack_into("<H", header, 130, header_size)
    struct.pack_into("<H", header, 254, len(listed) + copies)
    with open(out, "wb") as f:
        f.write(header)
        f.write(data[old_size:])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=os.path.join(HERE, "..", "build", "release", "bin"))
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    vmkopen, vmkmake = (os.path.join(args.bin, p) for p in ("vmkopen", "vmkmake"))
    for program in (vmkopen, vmkmake):
        if not os.access(program, os.X_OK):
            sys.exit(f"crafted_header_bench: {program} is missing")
    top = tempfile.mkdtemp(prefix="vmk-crafted-")
    env = dict(os.environ, HOME=top, VELLUMARK_CONFIG_HOME=f"{top}/config", VELLUMARK_RUNTIME_DIR=f"{top}/run",
               VELLUMARK_DRIVES_ROOT=f"{top}/drives", VELLUMARK_MACHINE_CONFIG=f"{top}/machine")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)

    def run(*line):
        return subprocess.run(list(line) + ["/silent", "/sound=no"], env=env, capture_output=True, text=True,
                              timeout=LIMIT)

    try:
        made = os.path.join(top, "made.vmkv")
        done = run(vmkmake, f"/create={made}", f"/password={PASSWORD}", "/size=2MB", "/filesystem=FAT12",
                   "/quickcreate", "/encryption=AES256")
        if done.returncode != 0:
            sys.exit(f"crafted_header_bench: vmkmake: {done.stderr.strip()}")
        slow = os.path.join(top, "slow.vmkv")
        shutil.copyfile(made, slow)
        rekey(slow, MOST_ITERATIONS)
        few = os.path.join(top, "few.vmkv")
        add_copies(slow, few, 12, 4096)
        many = os.path.join(top, "many.vmkv")
        add_copies(slow, many, 503, 65024)
        lines = (("as made", made), (f"{MOST_ITERATIONS} iterations", slow),
                 ("and 12 copies of its password chunk", few), ("and 503 copies, header of 65,024 bytes", many))
        print(f"{'volume':<42} {'best s':>8} {'median s':>9}  result")
        for name, volume in lines:
            times, codes = [], set()
            for _ in range(args.runs):
                start = time.monotonic()
                opened = run(vmkopen, f"/map={volume}", "/drive=M", f"/password={PASSWORD}")
                times.append(time.monotonic() - start)
                codes.add(opened.returncode)
                if opened.returncode == 0:
                    run(vmkopen, "/unmap=M")
            times.sort()
            print(f"{name:<42} {times[0]:8.2f} {times[len(times) // 2]:9.2f}  {sorted(codes)}", flush=True)
    finally:
        run(vmkopen, "/unmap=all", "/force")
        for daemon in ("brnocknt", "brnock95"):
            try:
                with open(f"{top}/run/{daemon}.pid") as f:
                    os.kill(int(f.read().strip()), 15)
            except (OSError, ValueError):
                pass
        time.sleep(1)
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
