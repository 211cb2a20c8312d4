#!/usr/bin/python3
"""The hostile name server of the test network: zones delegated to it from ovra.,
each with one way of abusing a zone harvest.

    hostile_dns.py STATE

Reads STATE/hostile/params.json (written by generate.py --hostile) and answers on its
"dns_address", port 53, UDP and TCP:

  odd.ovra.     names that are no host names: "127.0.0.1:PORT/internal?.odd.ovra."
                (a service of the machine) and the same for the daemon's panel (from
                STATE/hostile/panel, read at each transfer), beside one plain host
  flood.ovra.   "flood_records" A records in one transfer
  fan.ovra.     every zone at or under it delegates "fanout" sub-zones to this server
  slow.ovra.    one record every "trickle_seconds" for as long as the client reads

An A query for the name server's own name gets its address; every other query gets an
empty authoritative answer at once, so direct lookups never wait for a timeout. A zone
with a count or an interval of 0 is refused. Each transfer is appended to
STATE/hostile/transfers.log as one JSON line ({"zone", "records", "ended"}).
"""

import json
import os
import socket
import socketserver
import struct
import sys
import threading
import time

STATE = os.path.abspath(sys.argv[1])
with open(f"{STATE}/hostile/params.json") as f:
    P = json.load(f)
D = P["dns"]
LOG_LOCK = threading.Lock()
A, NS, SOA, AXFR = 1, 2, 6, 252
NOERROR, REFUSED = 0, 5
RECORDS_PER_MESSAGE = 200


def panel_address():
    try:
        with open(f"{STATE}/hostile/panel") as f:
            return f.read().strip() or "127.0.0.1:8080"
    except OSError:
        return "127.0.0.1:8080"


def log_transfer(zone, records, ended):
    with LOG_LOCK, open(f"{STATE}/hostile/transfers.log", "a") as log:
        log.write(json.dumps({"zone": zone, "records": records, "ended": ended}) + "\n")


def name(text):
    """Wire form of an absolute name; labels are split at dots and taken as bytes."""
    out = b""
    for label in text.rstrip(".").split("."):
        if label:
            raw = label.encode()
            out += bytes([len(raw)]) + raw
    return out + b"\0"


def read_name(msg, at):
    labels = []
    while True:
        n = msg[at]
        if n == 0:
            return ".".join(labels).lower() + ".", at + 1
        if n >= 0xC0:  # a query carries no compression; stop at a pointer
            return ".".join(labels).lower() + ".", at + 2
        labels.append(msg[at + 1:at + 1 + n].decode("latin-1"))
        at += 1 + n


def rr(owner, rtype, rdata, ttl=300):
    return name(owner) + struct.pack("!HHIH", rtype, 1, ttl, len(rdata)) + rdata


def a(owner, address):
    return rr(owner, A, socket.inet_aton(address))


def ns(owner, host):
    return rr(owner, NS, name(host))


def soa(zone):
    rdata = name(D["ns_name"]) + name("hostmaster.ovra.") + struct.pack("!IIIII", 2027010401, 3600, 600, 86400, 300)
    return rr(zone, SOA, rdata)


def message(qid, question, answers, rcode=NOERROR):
    flags = 0x8400 | rcode  # QR, AA
    return struct.pack("!HHHHHH", qid, flags, 1 if question else 0, len(answers), 0, 0) + question + b"".join(answers)


def parse_query(msg):
    qid, _, qd = struct.unpack("!HHH", msg[:6])
    if qd < 1:
        return qid, None, None, b""
    qname, at = read_name(msg, 12)
    qtype = struct.unpack("!H", msg[at:at + 2])[0]
    return qid, qname, qtype, msg[12:at + 4]


def zone_records(zone):
    """The records between the two SOAs of a transfer of `zone`, as a generator, or
    None when the zone is refused."""
    if zone == "odd.ovra.":
        return iter([ns(zone, D["ns_name"]),
                     a(f"127.0.0.1:{P['local_port']}/internal?.odd.ovra.", P["web_address"]),
                     a(f"{panel_address()}/api/daemon/stop?.odd.ovra.", P["web_address"]),
                     a("www.odd.ovra.", P["web_address"])])
    if zone == "flood.ovra." and D["flood_records"] > 0:
        def flood():
            yield ns(zone, D["ns_name"])
            for n in range(D["flood_records"]):
                yield a(f"h{n}.flood.ovra.", D["nobody_address"])
        return flood()
    if (zone == "fan.ovra." or zone.endswith(".fan.ovra.")) and D["fanout"] > 0:
        return iter([ns(zone, D["ns_name"])] +
                    [ns(f"z{i}.{zone}", D["ns_name"]) for i in range(D["fanout"])])
    if zone == "slow.ovra." and D["trickle_seconds"] > 0:
        def trickle():
            yield ns(zone, D["ns_name"])
            n = 0
            while True:
                time.sleep(D["trickle_seconds"])
                yield a(f"t{n}.slow.ovra.", D["nobody_address"])
                n += 1
        return trickle()
    return None


class Transfer(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        sock.settimeout(30)
        try:
            while True:
                head = self.read(2)
                if head is None:
                    return
                msg = self.read(struct.unpack("!H", head)[0])
                if msg is None:
                    return
                qid, qname, qtype, question = parse_query(msg)
                if qtype == AXFR:
                    self.transfer(qid, qname, question)
                else:
                    self.send(answer_query(qid, qname, qtype, question))
        except OSError:
            return

    def read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.request.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def send(self, msg):
        self.request.sendall(struct.pack("!H", len(msg)) + msg)

    def transfer(self, qid, zone, question):
        records = zone_records(zone)
        if records is None:
            self.send(message(qid, question, [], REFUSED))
            return
        sent, batch, first = 0, [soa(zone)], True
        try:
            for record in records:
                batch.append(record)
                sent += 1
                # A trickle sends each record as it comes; the rest go in batches.
                if len(batch) >= RECORDS_PER_MESSAGE or zone == "slow.ovra.":
                    self.send(message(qid, question if first else b"", batch))
                    batch, first = [], False
            batch.append(soa(zone))
            self.send(message(qid, question if first else b"", batch))
            log_transfer(zone, sent, "complete")
        except OSError:
            log_transfer(zone, sent, "closed by the client")
            raise


def answer_query(qid, qname, qtype, question):
    if qname is None:
        return message(qid, b"", [], REFUSED)
    if qname == D["ns_name"] and qtype == A:
        return message(qid, question, [a(qname, D["address"])])
    return message(qid, question, [])


def serve_udp(sock):
    while True:
        try:
            msg, peer = sock.recvfrom(4096)
            qid, qname, qtype, question = parse_query(msg)
            sock.sendto(answer_query(qid, qname, qtype, question), peer)
        except (OSError, IndexError, struct.error):
            continue


class TCPServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 1024


def main():
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * 1024 * 1024)
    udp.bind((D["address"], 53))
    threading.Thread(target=serve_udp, args=(udp,), daemon=True).start()
    TCPServer((D["address"], 53), Transfer).serve_forever()


if __name__ == "__main__":
    main()
