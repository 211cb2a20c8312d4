#!/usr/bin/python3
"""The hostile web hosts of the test network, and the two places they try to send the
crawler to.

    hostile_web.py STATE

Reads STATE/hostile/params.json (written by generate.py --hostile) and listens on
three addresses:

  web      the hostile hosts, told apart by their Host header (one name per attack of
           the table in generate.py, and every name under the wildcard domain)
  outside  a host outside the network, which a redirect names
  local    a service of the machine on 127.0.0.1, with a secret page

Every request is appended to STATE/hostile/requests.log as one JSON line
({"listener", "host", "path"}, the path cut to 200 bytes), so a test can count what
reached the outside host and the local service. The daemon's own panel is read from
STATE/hostile/panel ("127.0.0.1:PORT") at each request, so a test can start the
daemon on any port; without the file it is 127.0.0.1:8080.
"""

import json
import os
import socket
import sys
import threading
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STATE = os.path.abspath(sys.argv[1])
with open(f"{STATE}/hostile/params.json") as f:
    P = json.load(f)
LOG_LOCK = threading.Lock()
MiB = 1024 * 1024


def log_request(listener, host, path):
    line = json.dumps({"listener": listener, "host": host, "path": path[:200]})
    with LOG_LOCK, open(f"{STATE}/hostile/requests.log", "a") as log:
        log.write(line + "\n")


def panel_address():
    try:
        with open(f"{STATE}/hostile/panel") as f:
            return f.read().strip() or "127.0.0.1:8080"
    except OSError:
        return "127.0.0.1:8080"


# The large bodies are made once, on first use, and kept.
_BODIES, _BODIES_LOCK = {}, threading.Lock()


def body(name, make):
    with _BODIES_LOCK:
        if name not in _BODIES:
            _BODIES[name] = make()
        return _BODIES[name]


def gzip_bomb():
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    unit = b"<p>x" * (MiB // 4)
    parts = [z.compress(unit) for _ in range(P["bomb_mib"])]
    return b"".join(parts) + z.flush()


def many_paragraphs():
    """`big_mib` MiB in all: a body at that size, whose paragraphs make a tree of a
    node per 4 bytes."""
    head, tail = b"<!DOCTYPE html><html><head><title>Paragraphs</title></head><body>", b"</body></html>"
    room = P["big_mib"] * MiB - len(head) - len(tail)
    return head + b"<p>x" * (room // 4) + b" " * (room % 4) + tail


def huge_title():
    return b"<!DOCTYPE html><html><head><title>" + b"t" * P["title_bytes"] + \
        b"</title></head><body><p>A page with a long title.</p></body></html>"


def many_links():
    links = "".join(f'<a href="/l/{n}">{n}</a>\n' for n in range(P["links"]))
    return ("<!DOCTYPE html><html><head><title>Links</title></head><body><p>Every link of the node.</p>\n"
            + links + "</body></html>").encode()


def long_links():
    size = P["long_link_bytes"]
    links = "".join(f'<a href="/{chr(ord("a") + n) * size}">long {n}</a>\n' for n in range(P["long_links"]))
    return ("<!DOCTYPE html><html><head><title>Long links</title></head><body><p>Five long roads.</p>\n"
            + links + "</body></html>").encode()


def page(title, text, links=()):
    anchors = "".join(f'<a href="{href}">{href}</a>\n' for href in links)
    return (f"<!DOCTYPE html><html><head><title>{title}</title></head><body><p>{text}</p>\n"
            f"{anchors}</body></html>").encode()


def wild_page(host):
    """Each wildcard host links `wild_fanout` names never seen before: nK links
    n(K*F+1) ... n(K*F+F), so the names never repeat."""
    suffix = "." + P["wild_domain"]
    label = host[:-len(suffix)] if host.endswith(suffix) else ""
    if label == "*":  # the wildcard record's own name, which is no host name
        return page("Node *", "The name of the wildcard itself.")
    k = int(label[1:]) if label[:1] == "n" and label[1:].isdigit() else 0
    fan = P["wild_fanout"]
    links = [f"http://n{k * fan + i}{suffix}/" for i in range(1, fan + 1)]
    return page(f"Node {label or 'www'}", "A neighbour of the mesh with neighbours of its own.", links)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    listener = "web"

    def send(self, status, data=b"", ctype="text/html; charset=utf-8", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            try:
                self.wfile.write(data)
            except OSError:
                pass  # the crawler may hang up on a page it will not read

    def redirect(self, location):
        self.send(302, b"", headers=[("Location", location)])

    def host(self):
        return (self.headers.get("Host") or "").split(":")[0].lower()

    def do_GET(self):
        host = self.host()
        log_request(self.listener, host, self.path)
        self.answer(host, self.path)

    do_HEAD = do_GET

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(min(length, MiB))
        self.do_GET()

    def answer(self, host, path):
        hosts = P["web"]
        if host == hosts["redirect_outside"]:
            return self.redirect(f"http://{P['outside_host']}/")
        if host == hosts["redirect_local"]:
            return self.redirect(f"http://127.0.0.1:{P['local_port']}/")
        if host == hosts["redirect_panel"]:
            return self.redirect(f"http://{panel_address()}/api/daemon/stop")
        if host == hosts["gzip_bomb"]:
            return self.send(200, body("bomb", gzip_bomb), headers=[("Content-Encoding", "gzip")])
        if host == hosts["big_page"]:
            return self.send(200, body("big", many_paragraphs))
        if host == hosts["huge_title"]:
            return self.send(200, body("title", huge_title))
        if host == hosts["many_links"]:
            if path == "/":
                return self.send(200, body("links", many_links))
            return self.send(404, b"not here")
        if host == hosts["long_links"]:
            if path == "/":
                return self.send(200, body("long", long_links))
            return self.send(404, b"not here")
        if host == P["wild_domain"] or host.endswith("." + P["wild_domain"]):
            return self.send(200, wild_page(host))
        if host in P["plain_hosts"]:
            return self.send(200, page("A plain node", "Nothing odd to see on this node."))
        self.send(404, b"no such host")

    def log_message(self, fmt, *args):
        pass


class Outside(Handler):
    listener = "outside"

    def answer(self, host, path):
        self.send(200, page("Outside the network", "A page of the wide world."))


class Local(Handler):
    listener = "local"

    def answer(self, host, path):
        self.send(200, page("Secret of the machine", P["local_secret"]))


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256

    def server_bind(self):
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.bind(self.server_address)


def main():
    servers = [Server((P["web_address"], 80), Handler),
               Server((P["outside_address"], 80), Outside),
               Server(("127.0.0.1", P["local_port"]), Local)]
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    servers[0].serve_forever()


if __name__ == "__main__":
    main()
