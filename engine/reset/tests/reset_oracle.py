#!/usr/bin/env python3
"""An independent reader and writer of the reset answer record, and a checker of a
request's key values, written from the record's published layout with hashlib and the
cryptography package; nothing here shares code with the library.

  reset_oracle.py dh P A PUB SHARED ADMINPUB      (numbers in hexadecimal)
      prints "ok" when ADMINPUB = 2^A, SHARED = PUB^A (mod P) and 1 < PUB < P - 1
  reset_oracle.py write REQUEST_ID STATUS SERIAL KEY EXCHANGE FILETIME
      KEY and EXCHANGE are byte strings in hex (KEY 512 bytes); prints the record text
  reset_oracle.py read TEXT EXCHANGE
      prints "status created request_id serial payload_hex", or "refused: why"
"""
import hashlib
import struct
import sys
import warnings

warnings.simplefilter("ignore")
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

TAG = b"RemoteResetResponse"
SIZE = 696


def blowfish(encrypt, data, key):
    cipher = Cipher(algorithms.Blowfish(key[:56]), modes.CBC(bytes(8)))
    op = cipher.encryptor() if encrypt else cipher.decryptor()
    return op.update(data) + op.finalize()


def field(text, size):
    raw = text.encode()[: size - 1]
    return raw + bytes(size - len(raw))


def write(request_id, status, serial, key, exchange, filetime):
    status = int(status)
    head = field(TAG.decode(), 32) + struct.pack("<IIIQ", 1, SIZE, status, int(filetime))
    if status == 0:
        body = field(request_id, 64) + field(serial, 64) + blowfish(True, bytes.fromhex(key), bytes.fromhex(exchange))
    else:
        body = bytes(64 + 64 + 512)
    record = head + body
    record += hashlib.sha1(record).digest()[:4]
    assert len(record) == SIZE
    return record[::-1].hex().upper()


def read(text, exchange):
    if len(text) // 2 != SIZE:
        return "refused: length"
    record = bytes.fromhex(text[-2 * SIZE:])[::-1]
    if record[:32] != field(TAG.decode(), 32):
        return "refused: tag"
    version, size, status, created = struct.unpack_from("<IIIQ", record, 32)
    if version != 1 or size != SIZE:
        return "refused: version"
    if hashlib.sha1(record[:SIZE - 4]).digest()[:4] != record[SIZE - 4:]:
        return "refused: checksum"
    payload = record[180:692]
    if status == 0:
        payload = blowfish(False, payload, bytes.fromhex(exchange))
    name = record[52:116].split(b"\0")[0].decode()
    serial = record[116:180].split(b"\0")[0].decode()
    return f"{status} {created} {name} {serial} {payload.hex()}"


def dh(p, a, pub, shared, admin_public):
    p, a, pub, shared, admin_public = (int(x, 16) for x in (p, a, pub, shared, admin_public))
    if pow(2, a, p) != admin_public:
        return "admin public differs"
    if not 1 < pub < p - 1:
        return "public out of range"
    if pow(pub, a, p) != shared:
        return "shared key differs"
    return "ok"


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    print({"dh": dh, "write": write, "read": read}[command](*args))
