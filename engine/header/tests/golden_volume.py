#!/usr/bin/python3
"""Volume files made and read without the engine, from the header layout alone.

`make` writes a volume whose header, chunks, key derivation and image encryption are done
here with hashlib and python3-cryptography, and whose image is a FAT file system made by
mkfs.fat and filled by mcopy. `read` parses a volume file written by anyone: the fixed
part, the chunk list and its checksums, the password chunk unlocked with the password,
the check chunk under the volume key, and optionally writes the decrypted image.
Both print what they found as JSON on standard output; a fault ends the run with a line
on standard error and exit status 1.

Cipher families covered: DES (password chunk 9, image type 2), Blowfish (chunk 12, types
9, 10, 15, 16), Triple-DES (chunk 13, types 12, 13), and the volume's own cipher (chunk
14) for AES (types 17, 18). The library has no Twofish and no Fast scrambler, so types 1,
19 and 20 are refused.
"""

import argparse
import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile
import warnings

warnings.simplefilter("ignore")  # the library warns about every cipher of the old families

from cryptography.hazmat.primitives.ciphers import Cipher, modes  # noqa: E402
from cryptography.hazmat.primitives.ciphers import algorithms as _modern  # noqa: E402

try:  # newer releases keep the old ciphers apart
    from cryptography.hazmat.decrepit.ciphers import algorithms as _old
except ImportError:
    _old = _modern

SECTOR = 512
FIXED = 256
CHECK_SHORT = b"VmkCheck"
CHECK_LONG = b"Vellumark KeyOK!"
BANNER = b"WARNING: This file is a Vellumark virtual disk volume.\r\nheader version: 2.00\x1a\x00"
MAGICS = (b"Brennock", b"Halvernstrom")
CREATOR_VERSION = 0x03030058
CREATOR_STAMP = 0x0E85D805  # 12:00 on 23 January 2009
VERSION_200, VERSION_300 = 0x200, 0x300

# type: (volume key bytes, password chunk kind)
TYPES = {
    1: (8, 9), 2: (8, 9), 3: (8, 9), 4: (8, 9), 5: (8, 9), 6: (8, 9),
    9: (16, 12), 10: (56, 12), 12: (16, 13), 13: (24, 13), 15: (4, 12), 16: (6, 12),
    17: (16, 14), 18: (32, 14), 19: (16, 14), 20: (32, 14),
}

# kind: size, check text (at, text), key field (at, size), key length at (None: 8 bytes),
# part under the password key, part under the volume key, policy at
KINDS = {
    9: dict(size=80, check=(8, CHECK_SHORT), key=(16, 8), length_at=None, password_part=(8, 24),
            volume_part=(24, 80), policy=24),
    12: dict(size=136, check=(16, CHECK_SHORT), key=(24, 56), length_at=8, password_part=(16, 80),
             volume_part=(80, 136), policy=80),
    13: dict(size=104, check=(8, CHECK_SHORT), key=(16, 24), length_at=40, password_part=(8, 40),
             volume_part=(48, 104), policy=48),
    14: dict(size=128, check=(16, CHECK_LONG), key=(32, 32), length_at=8, password_part=(16, 64),
             volume_part=(64, 128), policy=64),
}
NATIVE_TYPE_AT = 10


class Fault(Exception):
    pass


# ---- ciphers -------------------------------------------------------------------------

def _run(algorithm, mode, encrypt, data):
    c = Cipher(algorithm, mode)
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def _whole(data, block, crypt):
    n = len(data) // block * block
    return crypt(bytes(data[:n])) + bytes(data[n:])


def des_cbc(encrypt, data, key, iv=bytes(8)):
    # Three equal keys make Triple-DES single DES.
    algorithm = _old.TripleDES(bytes(key[:8]) * 3)
    return _whole(data, 8, lambda d: _run(algorithm, modes.CBC(bytes(iv)), encrypt, d))


def bf_cbc(encrypt, data, key):
    algorithm = _old.Blowfish(bytes(key))
    return _whole(data, 8, lambda d: _run(algorithm, modes.CBC(bytes(8)), encrypt, d))


def tdes_passes(encrypt, data, key):
    """Three whole DES-CBC passes, each from a zero IV (not the per-block EDE chain)."""
    if len(key) == 16:
        keys = [key[0:8], bytes(8), key[8:16]]
    else:
        keys = [key[0:8], key[8:16], key[16:24]]
    for k in keys if encrypt else reversed(keys):
        data = des_cbc(encrypt, data, k)
    return data


def aes_cbc(encrypt, data, key, iv_word):
    iv = struct.pack("<I", iv_word) + bytes(12)
    return _whole(data, 16, lambda d: _run(_modern.AES(bytes(key)), modes.CBC(iv), encrypt, d))


def type_crypt(encrypt, data, key, etype, iv_word):
    """The image cipher of a type; header parts use it with IV word 0."""
    length = TYPES[etype][0]
    key = bytes(key[:length])
    if etype in (2, 3):
        return des_cbc(encrypt, data, key)
    if etype == 6:
        return bytes(data)
    if etype in (9, 10, 15, 16):
        return bf_cbc(encrypt, data, key)
    if etype in (12, 13):
        return tdes_passes(encrypt, data, key)
    if etype in (17, 18):
        return aes_cbc(encrypt, data, key, iv_word)
    raise Fault(f"encryption type {etype} has no cipher here")


# ---- keys ----------------------------------------------------------------------------

def md5(data):
    return hashlib.md5(bytes(data)).digest()


def derive_key_200(n, password):
    out = bytearray()
    block = md5(password)
    while len(out) + 16 <= n:
        out += block
        block = md5(out[-16:])
    out += block[: n - len(out)]
    for i in range(max(n, len(password))):
        c = password[i % len(password)]
        s = ((i // n) * 3) % 8
        out[i % n] ^= c if s == 0 else 1
    return bytes(out)


def password_key(kind, version, password, salt, key_length):
    if kind == 9:
        return md5(password)
    n = {12: 56, 13: 24, 14: key_length}[kind]
    if version == VERSION_200:
        return derive_key_200(n, password)
    if salt is None:
        raise Fault("a 0x300 header without a salt chunk")
    iterations, salt_bytes = salt
    return hashlib.pbkdf2_hmac("sha1", password, salt_bytes, iterations, n)


def first_8(key):
    """The check chunk's DES key: the volume key's first 8 bytes, zero-padded as the key is."""
    return (bytes(key) + bytes(8))[:8]


def trim_key(material, etype):
    length = TYPES[etype][0]
    key = bytearray(material[:length])
    if etype == 3:
        for i in (1, 3, 5, 7):
            key[i] &= 0x0F
    if etype in (4, 5, 6):
        key[0:8] = b"\xa5" * 8
    return bytes(key)


def crypt_password_part(encrypt, chunk, kind, pkey):
    a, b = KINDS[kind]["password_part"]
    part = chunk[a:b]
    if kind == 9:
        part = des_cbc(encrypt, part, pkey[0:8], pkey[8:16])
    elif kind == 12:
        part = bf_cbc(encrypt, part, pkey)
    elif kind == 13:
        part = tdes_passes(encrypt, part, pkey)
    else:
        part = type_crypt(encrypt, part, pkey, u16(chunk, NATIVE_TYPE_AT), 0)
    chunk[a:b] = part


def crypt_volume_part(encrypt, chunk, kind, vkey):
    a, b = KINDS[kind]["volume_part"]
    part = chunk[a:b]
    if kind == 9:
        part = des_cbc(encrypt, part, vkey)
    elif kind == 12:
        part = bf_cbc(encrypt, part, vkey)
    elif kind == 13:
        part = tdes_passes(encrypt, part, vkey)
    else:
        part = type_crypt(encrypt, part, vkey, u16(chunk, NATIVE_TYPE_AT), 0)
    chunk[a:b] = part


# ---- layout helpers ------------------------------------------------------------------

def u16(b, at):
    return struct.unpack_from("<H", b, at)[0]


def u32(b, at):
    return struct.unpack_from("<I", b, at)[0]


def text(b, at, size):
    field = bytes(b[at:at + size])
    return field.split(b"\0", 1)[0].decode("utf-8", "replace")


def checksum(chunk):
    return md5(chunk[8:])[:2]


def seal(chunk):
    chunk[6:8] = checksum(chunk)


# ---- make ----------------------------------------------------------------------------

def fat_image(folder, kib, label, volume_id, files):
    image = os.path.join(folder, "plain.img")
    subprocess.run(["/usr/sbin/mkfs.fat", "-C", "-g", "2/32", "-n", label, "-i", f"{volume_id:08X}", image,
                    str(kib)], check=True, capture_output=True)
    for name, content in files:
        source = os.path.join(folder, "source")
        with open(source, "wb") as f:
            f.write(content.encode())
        subprocess.run(["/usr/bin/mcopy", "-i", image, source, "::" + name], check=True, capture_output=True,
                       env={"MTOOLS_SKIP_CHECK": "1", "PATH": "/usr/bin:/bin"})
        os.unlink(source)
    with open(image, "rb") as f:
        data = f.read()
    os.unlink(image)
    return data


def make(args):
    etype, version = args.type, args.version
    if etype not in TYPES or etype in (1, 4, 5, 19, 20):
        raise Fault(f"encryption type {etype} is not made here")
    length, kind = TYPES[etype]
    # Everything random is drawn from the seed, so a run makes the same volume again.
    stream = hashlib.shake_256(f"golden {args.seed} {etype} {version}".encode()).digest(4096)
    vkey = trim_key(stream[0:128], etype)
    salt_bytes, iterations = stream[128:256], 3000 + stream[256] * 8
    guid = stream[260:276]
    password = args.password.encode()

    kib = args.kib
    sectors = kib * 2
    spt, heads = 32, 2
    volume_id = u32(stream, 280)
    plain = fat_image(tempfile.mkdtemp(dir=os.path.dirname(os.path.abspath(args.out))), kib, args.label, volume_id,
                      [f.split("=", 1) for f in args.file])
    partition = 11 if plain[82:87] == b"FAT32" else (4 if plain[54:59] == b"FAT16" else 1)

    header_size = 4096
    header = bytearray(header_size)
    header[0:len(BANNER)] = BANNER
    header[96:96 + 8] = b"Brennock"
    header[116:120] = b"3.00" if version == VERSION_300 else b"2.00"
    struct.pack_into("<HH", header, 128, version, header_size)
    description = args.description.encode()
    header[132:132 + len(description)] = description
    struct.pack_into("<HII", header, 196, etype, CREATOR_VERSION, CREATOR_STAMP)
    header[206:215] = b"Vellumark"
    header[226] = 1
    header[227] = partition
    struct.pack_into("<IIIIII", header, 228, SECTOR, spt, heads, sectors // spt // heads, volume_id, sectors // 2)

    chunks = []
    check = bytearray(32)
    check[8:16] = CHECK_SHORT
    struct.pack_into("<I", check, 16, CREATOR_STAMP)
    check[8:32] = des_cbc(True, check[8:32], first_8(vkey))
    chunks.append((1, check))

    salt = None
    if version == VERSION_300:
        salt_chunk = bytearray(144)
        struct.pack_into("<II", salt_chunk, 8, iterations, len(salt_bytes))
        salt_chunk[16:144] = salt_bytes
        chunks.append((16, salt_chunk))
        salt = (iterations, salt_bytes)

    layout = KINDS[kind]
    pchunk = bytearray(layout["size"])
    if layout["length_at"] is not None:
        struct.pack_into("<H", pchunk, layout["length_at"], length)
    if kind == 14:
        struct.pack_into("<H", pchunk, NATIVE_TYPE_AT, etype)
    at, check_text = layout["check"]
    pchunk[at:at + len(check_text)] = check_text
    pchunk[layout["key"][0]:layout["key"][0] + length] = vkey
    struct.pack_into("<IHHBB", pchunk, layout["policy"], CREATOR_STAMP, args.change_days, 0, 1, 255)
    pkey = password_key(kind, version, password, salt, length)
    crypt_volume_part(True, pchunk, kind, vkey)
    crypt_password_part(True, pchunk, kind, pkey)
    chunks.append((kind, pchunk))

    serial = bytearray(64)
    serial[8:24] = guid
    serial_text = guid[::-1].hex().upper()
    serial[24:56] = serial_text.encode()
    chunks.append((15, serial))

    at = FIXED
    for ctype, body in chunks:
        struct.pack_into("<HHH", body, 0, len(body), ctype, at)
        seal(body)
        header[at:at + len(body)] = body
        at += len(body)
    struct.pack_into("<H", header, 254, len(chunks))

    with open(args.out, "wb") as f:
        f.write(header)
        for n in range(sectors):
            f.write(type_crypt(True, plain[n * SECTOR:(n + 1) * SECTOR], vkey, etype, n))
    return dict(encryption_type=etype, header_version=version, key=vkey.hex(), serial=serial_text,
                check_stamp=CREATOR_STAMP, sectors=sectors, iterations=iterations if salt else 0)


# ---- read ----------------------------------------------------------------------------

def read(args):
    with open(args.volume, "rb") as f:
        data = f.read()
    if len(data) < FIXED:
        raise Fault("shorter than the fixed part")
    version, header_size = u16(data, 128), u16(data, 130)
    if version not in (VERSION_200, VERSION_300):
        raise Fault(f"header version {version:#x}")
    if header_size < 1024 or header_size % 512:
        raise Fault(f"header size {header_size}")
    if len(data) < header_size:
        raise Fault("shorter than its header")
    if text(data, 96, 20).encode() not in MAGICS:
        raise Fault("no magic")
    etype = u16(data, 196)
    if etype not in TYPES:
        raise Fault(f"encryption type {etype}")

    chunks, at = [], FIXED
    while at + 8 <= header_size:
        size, ctype, offset = struct.unpack_from("<HHH", data, at)
        if size == 0:
            break
        if size % 8 or size < 16 or at + size > header_size or offset != at:
            raise Fault(f"bad chunk at {at}")
        body = bytearray(data[at:at + size])
        if bytes(body[6:8]) != checksum(body):
            raise Fault(f"checksum of the chunk at {at}")
        chunks.append((ctype, body))
        at += size
    used_end = at
    if len(chunks) != u16(data, 254):
        raise Fault("chunk count")
    if any(data[used_end:header_size]):
        raise Fault("bytes behind the chunk list")

    def newest(ctype):
        for t, body in reversed(chunks):
            if t == ctype:
                return body
        return None

    salt_chunk = newest(16)
    salt = None
    if salt_chunk is not None:
        n = u32(salt_chunk, 12)
        salt = (u32(salt_chunk, 8), bytes(salt_chunk[16:16 + n]))

    password = args.password.encode()
    found = None
    for kind, body in reversed(chunks):
        if kind not in KINDS:
            continue
        layout = KINDS[kind]
        length = 8 if layout["length_at"] is None else u16(body, layout["length_at"])
        copy = bytearray(body)
        crypt_password_part(False, copy, kind, password_key(kind, version, password, salt, length))
        at, check_text = layout["check"]
        if bytes(copy[at:at + len(check_text)]) != check_text:
            continue
        vkey = bytes(copy[layout["key"][0]:layout["key"][0] + length])
        crypt_volume_part(False, copy, kind, vkey)
        stamp, change, grace, least, most = struct.unpack_from("<IHHBB", copy, layout["policy"])
        found = dict(kind=kind, key=vkey.hex(), key_length=length, password_stamp=stamp, change_days=change,
                     grace_days=grace, min_length=least, max_length=most,
                     chunk_type=u16(copy, NATIVE_TYPE_AT) if kind == 14 else etype)
        break
    if found is None:
        raise Fault("the password opens no password chunk")
    vkey = bytes.fromhex(found["key"])
    if found["chunk_type"] != etype or found["key_length"] != TYPES[etype][0]:
        raise Fault("the fixed part's type is not the password chunk's")

    check_stamp = None
    check = newest(1)
    if check is not None:
        plain = des_cbc(False, check[8:32], first_8(vkey))
        if plain[0:8] != CHECK_SHORT:
            raise Fault("the check chunk does not open under the volume key")
        check_stamp = u32(plain, 8)
    serial = newest(15)

    result = dict(
        header_version=version, header_size=header_size, version_text=text(data, 116, 12),
        description=text(data, 132, 64), encryption_type=etype, creator_version=u32(data, 198),
        creator_stamp=u32(data, 202), creator_title=text(data, 206, 16), auto_expand=data[222],
        auto_shrink=data[223], auto_size_notify=data[226], partition_type=data[227],
        geometry=list(struct.unpack_from("<IIII", data, 228)), signature=u32(data, 244), size_kb=u32(data, 248),
        chunk_types=[t for t, _ in chunks], password=found, check_stamp=check_stamp,
        serial=text(serial, 24, 33) if serial is not None else None,
        iterations=salt[0] if salt else 0)

    image = data[header_size:]
    if len(image) % SECTOR:
        raise Fault("the image is not whole sectors")
    if args.image:
        with open(args.image, "wb") as f:
            for n in range(len(image) // SECTOR):
                f.write(type_crypt(False, image[n * SECTOR:(n + 1) * SECTOR], vkey, etype, n))
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    m = sub.add_parser("make", help="write a volume file")
    m.add_argument("--out", required=True)
    m.add_argument("--type", type=int, required=True, help="encryption type")
    m.add_argument("--version", type=lambda v: int(v, 0), default=VERSION_300, help="0x200 or 0x300")
    m.add_argument("--password", required=True)
    m.add_argument("--kib", type=int, default=1024, help="image size in KiB")
    m.add_argument("--label", default="GOLDEN")
    m.add_argument("--description", default="")
    m.add_argument("--change-days", type=int, default=0)
    m.add_argument("--seed", default="1")
    m.add_argument("--file", action="append", default=[], help="NAME=TEXT, put in the root folder")
    r = sub.add_parser("read", help="parse a volume file and open it with its password")
    r.add_argument("volume")
    r.add_argument("--password", required=True)
    r.add_argument("--image", help="write the decrypted image here")
    args = parser.parse_args()
    try:
        result = make(args) if args.command == "make" else read(args)
    except (Fault, OSError, subprocess.CalledProcessError) as e:
        print(f"golden_volume: {e}", file=sys.stderr)
        return 1
    json.dump(result, sys.stdout, indent=1)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
