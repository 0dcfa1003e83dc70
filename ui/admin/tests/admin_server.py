#!/usr/bin/env python3
"""A stand-in for the online administration service, over HTTPS on 127.0.0.1, with an
administrator of its own who answers reset requests with Python's integers (pow) and the
record writer of reset_oracle.py (hashlib and the cryptography package).

  admin_server.py CERT KEY STATE LOG PORT_FILE ORACLE_FOLDER

STATE is a JSON file the test writes and this server reads at every request:
  status, description      what QueryStatus answers (a request submitted makes it Pending;
                           a cancel makes it Cancelled)
  admin_secret, prime      the administrator's secret and the group's prime (hexadecimal)
                           with which an Approved answer is made
  serial_override          make the answer for this volume serial instead
  verify, verify_status    the VerifySmartcard answer text and HTTP status
  query_status             an HTTP status for QueryStatus (default 200)
  no_island                answer pages without the data island
  session                  a new value forgets the request and status of the last
Every request is appended to LOG as one JSON line: path and its fields in order.
"""
import json
import os
import ssl
import sys
import threading
import urllib.parse
import xml.etree.ElementTree as ET
from html import escape
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

cert, key, state_file, log_file, port_file, oracle_folder = sys.argv[1:7]
sys.path.insert(0, oracle_folder)
import reset_oracle  # noqa: E402

lock = threading.Lock()
memory = {"request": None, "status": None, "session": None}


def state():
    with open(state_file) as f:
        return json.load(f)


def answer_page(status, description, request_id="", data="", island=True):
    body = f"<html><body><h1>VellumarkAdmin</h1><p>{escape(description)}</p>"
    if island:
        body += (f'<xml id="xmlData"><Information><Status>{escape(status)}</Status>'
                 f"<Description>{escape(description)}</Description><RequestID>{escape(request_id)}</RequestID>"
                 f"<Data>{escape(data)}</Data></Information></xml>")
    return body + "</body></html>"


def approved_data(s, request):
    p = int(s["prime"], 16)
    a = int(s["admin_secret"], 16)
    exchange = pow(int(request["ExchangePublicKey"], 16), a, p)
    volume_key = pow(int(request["VolumePublicKey"], 16), a, p)
    serial = s.get("serial_override") or request["VolumeSerialNumber"]
    return reset_oracle.write(request["RequestID"], 0, serial, volume_key.to_bytes(512, "little").hex(),
                              exchange.to_bytes(512, "little").hex(), 133500000000000000)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, code, text):
        data = text.encode()
        self.send_response(code)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("latin-1") if length else ""
        fields = urllib.parse.parse_qsl(body, keep_blank_values=True)
        path = self.path.split("?")[0]
        with lock:
            with open(log_file, "a") as log:
                log.write(json.dumps({"path": path, "fields": fields}) + "\n")
            s = state()
            if s.get("session") != memory["session"]:
                memory.update(request=None, status=None, session=s.get("session"))
            values = dict(fields)
            island = not s.get("no_island")
            if path.endswith("/VerifySmartcard.ashx"):
                return self.send(s.get("verify_status", 200), s.get("verify", "OK"))
            if path.endswith("/LogLocalReset.ashx"):
                return self.send(200, "OK")
            if path.endswith("/SubmitPasswordResetRequest.ashx"):
                root = ET.fromstring(values["xmldata"])
                memory["request"] = {child.tag: (child.text or "") for child in root}
                memory["status"] = "Pending"
                return self.send(200, answer_page("Pending", "Your request waits for the administrator.",
                                                  memory["request"]["RequestID"], island=island))
            if path.endswith("/QueryStatus.ashx"):
                code = s.get("query_status", 200)
                if code != 200:
                    return self.send(code, "broken")
                if values.get("action") == "cancel":
                    memory["status"] = "Cancelled"
                    memory["request"] = None
                    return self.send(200, answer_page("Cancelled", "The request was cancelled.", island=island))
                status = memory["status"] or s.get("status", "Ready")
                if s.get("status") == "Approved" and memory["request"]:
                    status = "Approved"
                data = approved_data(s, memory["request"]) if status == "Approved" and memory["request"] else ""
                if status == "Approved" and not memory["request"]:
                    data = "00" * 696
                request_id = memory["request"]["RequestID"] if memory["request"] else ""
                return self.send(200, answer_page(status, s.get("description", status), request_id, data, island))
            return self.send(404, "not here")


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
