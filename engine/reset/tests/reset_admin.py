#!/usr/bin/env python3
"""An administrator who answers a remote reset request on another machine, written from
the document and record layouts with xml.etree, hashlib, pow and python3-cryptography;
it shares no code with the library.

  reset_admin.py REQUEST_FILE BRAND_RECORD_FILE PRIME_HEX [SERIAL]
      (administrator password on stdin) prints the response text that grants the reset;
      SERIAL, when given, replaces the volume serial the response names.
"""
import os
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "brand", "tests"))
import brand_oracle  # noqa: E402
import reset_oracle  # noqa: E402


def le512(n):
    return n.to_bytes(512, "little")


def answer(request_file, record_file, prime_hex, password, serial=None):
    root = ET.parse(request_file).getroot()
    if root.tag != "RemoteResetRequest":
        raise SystemExit("not a reset request")
    value = {child.tag: (child.text or "") for child in root}
    record = open(record_file, "rb").read()[:1516]
    p = int(prime_hex, 16)
    iterations = int.from_bytes(record[960:964], "little")
    secret = brand_oracle.secret_of(password, record[704:960], iterations, p)
    if pow(2, secret, p) != int.from_bytes(record[1000:1512], "little"):
        raise SystemExit("wrong administrator password")
    if value["GroupSerialNumber"].lower() != record[40:56][::-1].hex():
        raise SystemExit("request for another group")
    # Reversed hex is the number itself, most significant digit first.
    volume_shared = pow(int(value["VolumePublicKey"], 16), secret, p)
    exchange_shared = pow(int(value["ExchangePublicKey"], 16), secret, p)
    return reset_oracle.write(value["RequestID"], 0, serial if serial is not None else value["VolumeSerialNumber"],
                              le512(volume_shared).hex(), le512(exchange_shared).hex(), 133500000000000000)


if __name__ == "__main__":
    password = sys.stdin.buffer.read().rstrip(b"\n")
    print(answer(sys.argv[1], sys.argv[2], sys.argv[3], password, sys.argv[4] if len(sys.argv) > 4 else None))
