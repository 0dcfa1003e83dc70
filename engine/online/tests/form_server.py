#!/usr/bin/env python3
"""A small HTTPS server for the form-post tests, on 127.0.0.1 at a port the system picks.

  form_server.py CERT KEY SCRIPT LOG PORT_FILE

SCRIPT is a JSON object of paths, each {"status": int, "body": text, "size": bytes of
filler instead of a body, "delay": seconds before answering, "headers": {...}}; a
"Location" header may name "{port}" for this server's port. Every request is appended to
LOG as one JSON line: method, path, headers, body (latin-1). The port goes to PORT_FILE
once the server listens.
"""
import json
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

cert, key, script_file, log_file, port_file = sys.argv[1:6]
with open(script_file) as f:
    script = json.load(f)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?")[0]
        with open(log_file, "a") as log:
            log.write(json.dumps({"method": self.command, "path": self.path,
                                  "headers": {k.lower(): v for k, v in self.headers.items()},
                                  "body": body.decode("latin-1")}) + "\n")
        entry = script.get(path, {"status": 404, "body": "not here"})
        time.sleep(entry.get("delay", 0))
        data = b"x" * entry["size"] if "size" in entry else entry.get("body", "").encode()
        self.send_response(entry.get("status", 200))
        headers = {"Content-Type": "text/html; charset=utf-8"}
        headers.update(entry.get("headers", {}))
        for name, value in headers.items():
            self.send_header(name, value.replace("{port}", str(self.server.server_address[1])))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            self.wfile.write(data)
        except OSError:
            pass

    do_GET = answer
    do_POST = answer


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os  # noqa: E402
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
