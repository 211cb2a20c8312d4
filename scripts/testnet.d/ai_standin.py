#!/usr/bin/python3
"""Stand-in for the AI provider of the test network, over HTTPS.

    ai_standin.py STATE

Listens on the address expected.json names, with STATE/tls/server.pem (a
certificate for the provider's host signed by the test CA). It answers
POST /client/v4/accounts/<account>/ai/run/<model> like the provider does: a JSON
object whose result.response is the model's text, here a JSON object with
category, summary and status derived from the page (see ai_rules.py), wrapped in
a sentence as models tend to do. A wrong account or token gets 401 with the
provider's error shape. Every request is appended to STATE/ai-requests.log. When
STATE/ai-delay holds a number, every answer waits that many seconds first (a provider's
latency, for benchmarks).
"""

import json
import os
import re
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ai_rules  # noqa: E402

STATE = os.path.abspath(sys.argv[1])
with open(f"{STATE}/expected.json") as f:
    AI = json.load(f)["network"]["ai"]
LOG_LOCK = threading.Lock()
PATH = re.compile(r"^/client/v4/accounts/([^/]+)/ai/run/(.+)$")
MESSAGE = re.compile(r"^URL: (.*?)\nTitle: (.*?)\nMeta: (.*?)\nContent: (.*)$", re.S)


def answer_for(user_message):
    m = MESSAGE.match(user_message)
    title, content = (m.group(2), m.group(4)) if m else ("", user_message)
    category, summary, status = ai_rules.classify(title, content)
    analysis = json.dumps({"category": category, "summary": summary, "status": status},
                          ensure_ascii=False)
    return f"Here is the classification: {analysis} I hope this helps."


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def reply(self, status, body):
        data = json.dumps(body, ensure_ascii=False).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        try:
            with open(f"{STATE}/ai-delay") as f:
                time.sleep(float(f.read()))
        except (OSError, ValueError):
            pass
        m = PATH.match(self.path)
        auth = self.headers.get("Authorization", "")
        with LOG_LOCK, open(f"{STATE}/ai-requests.log", "a") as log:
            log.write(json.dumps({"path": self.path, "authorization": auth,
                                  "body": body.decode("utf-8", "replace")}, ensure_ascii=False) + "\n")
        if not m:
            return self.reply(404, {"success": False, "errors": [{"code": 7000, "message": "No route for that URI"}]})
        if m.group(1) != AI["account_id"] or auth != "Bearer " + AI["api_token"]:
            return self.reply(401, {"success": False, "result": None, "messages": [],
                                    "errors": [{"code": 10000, "message": "Authentication error"}]})
        try:
            messages = json.loads(body)["messages"]
            user = next(msg["content"] for msg in messages if msg["role"] == "user")
        except (ValueError, KeyError, TypeError, StopIteration):
            return self.reply(400, {"success": False, "errors": [{"code": 5006, "message": "Bad input"}]})
        self.reply(200, {"result": {"response": answer_for(user)}, "success": True,
                         "errors": [], "messages": []})

    def log_message(self, fmt, *args):
        pass


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(f"{STATE}/tls/server.pem", f"{STATE}/tls/server.key")
    server = ThreadingHTTPServer((AI["address"], 443), Handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
