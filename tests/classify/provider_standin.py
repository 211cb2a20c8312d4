#!/usr/bin/env python3
"""HTTPS stand-in for the AI provider, for the classification tests.

    provider_standin.py STATE_DIR CERT KEY

Listens on 127.0.0.1 (a free port, written to STATE_DIR/port once it listens).
Every request takes the first reply of STATE_DIR/replies.json (a JSON list the test
writes; when empty the reply is a 500) and is recorded as one JSON line in
STATE_DIR/requests.jsonl. A reply is an object:
    {"status": 200, "body": "...", "headers": {"Location": "..."}, "delay": 2.5,
     "trailer": 1000, "stall": 60}
"delay" holds the reply back that many seconds; "trailer" appends that many blanks
to the body; "stall" sends the body, then holds the connection that many seconds
with more bytes still announced. Request bodies and header values are recorded
hex-encoded, so the test compares them byte for byte.
"""
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

state_dir, cert, key = sys.argv[1:4]
lock = threading.Lock()


def next_reply():
    path = os.path.join(state_dir, "replies.json")
    try:
        with open(path) as f:
            queue = json.load(f)
    except FileNotFoundError:
        queue = []
    if not queue:
        return {"status": 500, "body": "no reply queued"}
    reply = queue.pop(0)
    with open(path + ".new", "w") as f:
        json.dump(queue, f)
    os.replace(path + ".new", path)
    return reply


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with lock:
            record = {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v.encode("latin-1").hex()] for k, v in self.headers.items()],
                "body": body.hex(),
            }
            with open(os.path.join(state_dir, "requests.jsonl"), "a") as f:
                f.write(json.dumps(record) + "\n")
            reply = next_reply()
        time.sleep(reply.get("delay", 0))
        data = reply.get("body", "").encode("utf-8", "surrogateescape") + b" " * reply.get("trailer", 0)
        stall = reply.get("stall", 0)
        try:
            self.send_response(reply.get("status", 200))
            for name, value in reply.get("headers", {}).items():
                self.send_header(name, value)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data) + (1000 if stall else 0)))
            self.end_headers()
            self.wfile.write(data)
            if stall:
                self.wfile.flush()
                time.sleep(stall)
                self.close_connection = True
        except OSError:
            pass  # the client gave up (time limit, or a reply it closes unread)

    do_GET = do_POST = do_PUT = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(state_dir, "port.new"), "w") as f:
    f.write(str(server.server_address[1]))
os.replace(os.path.join(state_dir, "port.new"), os.path.join(state_dir, "port"))
server.serve_forever()
