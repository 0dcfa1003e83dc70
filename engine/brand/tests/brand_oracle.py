#!/usr/bin/env python3
"""An independent account of the brand record and the recovery blocks, written from the
record layout with nothing but hashlib, pow and python3-cryptography's Blowfish. The
tests give it the same inputs as the engine and compare bytes.

  brand_oracle.py record PRIME_HEX GROUP FILETIME RANDOM_HEX NAME CONTACT NOTICE ACCOUNT
      (password on stdin) -> the 1,516-byte record as hex
  brand_oracle.py secret RECORD_FILE (password on stdin) -> the 512-byte secret as hex
  brand_oracle.py bf-cbc KEY_HEX DATA_HEX -> Blowfish-CBC (zero IV) encryption as hex
  brand_oracle.py card-text ENTRY_HEX RANDOM_HEX CONSTANT -> the text a card keeps for a
      796-byte entry with its secret in plain: the checksum set, the secret encrypted,
      the bytes as upper-case hex from the last
"""
import hashlib
import struct
import sys

import warnings

from cryptography.hazmat.primitives.ciphers import Cipher, modes

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import Blowfish
except ImportError:  # releases before 43 keep it among the ordinary algorithms
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        from cryptography.hazmat.primitives.ciphers.algorithms import Blowfish

SELF_TEST_PASSWORD = b"Vmk!SelfTest#16c"


def field(text, size):
    raw = text.encode("utf-8")[: size - 1]
    return raw + b"\0" * (size - len(raw))


def secret_of(password, salt, iterations, p):
    x = int.from_bytes(hashlib.pbkdf2_hmac("sha1", password, salt, iterations, 512), "little")
    return (x % (p - 2)) + 1


def le512(n):
    return n.to_bytes(512, "little")


def record(prime_hex, group, filetime, random_hex, name, contact, notice, account, password):
    p = int(prime_hex, 16)
    rnd = bytes.fromhex(random_hex)
    serial, random_data, count = rnd[:16], rnd[16:272], rnd[272:276]
    iterations = 3000 + (struct.unpack("<I", count)[0] & 0x3FF)
    secret = secret_of(password, random_data, iterations, p)
    check = hashlib.sha256(le512(secret) + random_data + serial).digest()
    public = pow(2, secret, p)
    # The self-test pair must agree, as it always does for a sound group.
    dummy = secret_of(SELF_TEST_PASSWORD, random_data, iterations, p)
    assert pow(pow(2, dummy, p), secret, p) == pow(public, dummy, p)
    body = (field("Vellumark BrandFile", 32) + struct.pack("<II", 1, 1516) + serial + field(name, 64)
            + field(contact, 256) + field(notice, 256) + field(account, 64) + struct.pack("<Q", filetime)
            + random_data + struct.pack("<II", iterations, group) + check + le512(public))
    assert len(body) == 1512
    return body + hashlib.sha1(body).digest()[:4]


def bf_cbc(key, data):
    enc = Cipher(Blowfish(key), modes.CBC(b"\0" * 8)).encryptor()
    return enc.update(data) + enc.finalize()


def card_text(entry, random_data, constant):
    checksum = hashlib.sha1(entry[:792]).digest()[:4]
    offset = struct.unpack("<I", checksum)[0] & 0x2F
    assert offset < 16 or 32 <= offset < 48
    key = hashlib.sha256(checksum + random_data[offset:offset + 100] + constant + b"\0").digest()
    stored = entry[:280] + bf_cbc(key, entry[280:792]) + checksum
    return bytes(reversed(stored)).hex().upper()


def main(argv):
    if argv[1] == "record":
        prime_hex, group, filetime, random_hex, name, contact, notice, account = argv[2:10]
        password = sys.stdin.buffer.read().rstrip(b"\n")
        print(record(prime_hex, int(group), int(filetime), random_hex, name, contact, notice, account,
                     password).hex())
    elif argv[1] == "secret":
        rec = open(argv[2], "rb").read()[:1516]
        prime_hex = argv[3]
        password = sys.stdin.buffer.read().rstrip(b"\n")
        iterations = struct.unpack_from("<I", rec, 960)[0]
        print(le512(secret_of(password, rec[704:960], iterations, int(prime_hex, 16))).hex())
    elif argv[1] == "bf-cbc":
        print(bf_cbc(bytes.fromhex(argv[2]), bytes.fromhex(argv[3])).hex())
    elif argv[1] == "card-text":
        print(card_text(bytes.fromhex(argv[2]), bytes.fromhex(argv[3]), argv[4].encode()))
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
