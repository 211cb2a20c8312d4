#!/usr/bin/python3
"""Generates the simulated community network into a state folder.

    generate.py STATE [--sites N] [--pages N] [--page-kb N] [--links N] [--seed N] [--lean]
                [--hostile [--hostile-links N] [--hostile-flood N] [--hostile-fanout N]
                           [--hostile-trickle S]]

Writes the zone files and configuration of two NSD instances, the web sites and
configuration of nginx, the hosts file, and expected.json: what a crawl of the
network must find (zones, DNS records, pages with titles, texts, categories and
scores, links, images and the scan counters). The fixed part of the network holds
every case the crawler meets (encodings, redirects, dead hosts, empty pages, a zone
that refuses transfers, a delegated sub-zone on a second server); --sites adds
generated sites of --pages pages each, for load (--lean leaves the page texts out
of expected.json, which a network of 20,000 pages would make huge). The same
arguments always give the same network.

--hostile puts hostile hosts beside the network (see HOSTILE_WEB and HOSTILE_DNS):
a zone hostile.ovra. on the first NSD whose hosts are served by hostile_web.py, and
zones delegated to a scripted name server, hostile_dns.py. They stay out of what
expected.json says a scan finds; its "hostile" member names them, and
STATE/hostile/params.json is what the two servers read.
"""

import argparse
import html
import json
import os
import random
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ai_rules  # noqa: E402

DNS1, DNS2 = "127.0.1.1", "127.0.1.2"
AI_ADDRESS = "127.0.4.1"
AI_HOST = "api.cloudflare.com"
ZONE_NAMES = ["ovra.", "athens.ovra.", "patra.ovra."]
CORE_SERVICES = ["www.ovra"]

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def daemon_list(path):
    """A table the daemon is built from (one entry a line, "#" comment lines)."""
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return [line.rstrip("\n") for line in f if line.strip() and not line.startswith("#")]


# The daemon's own tables. The first forced label is a two-label node name; none of
# ours matches it.
FORCE_LOOKUPS = daemon_list("src/dns/force_lookups.txt")
SKIP_PATTERNS = daemon_list("src/crawl/skip_patterns.txt")
IGNORED_QUERY_KEYS = set(daemon_list("src/crawl/ignored_query_keys.txt"))
# Copies of constants of the daemon's code; tests/checks/testnet_tables_test.py keeps
# them equal to it.
MAX_REDIRECT_REQUESTS = 10
WEIGHTS = {"Core Services": 10.0, "Gaming": 3.0, "Media & Streaming": 3.0, "P2P & Torrents": 3.0,
           "Web Services & Blogs": 3.0, "Forums & Communities": 3.0, "Communication & VoIP": 3.0,
           "Storage & FTP": 2.0}
PREVIEW_CHARS = 400

WORDS = {
    "en": "node mesh antenna link neighbour community roof mast channel signal member meeting "
          "volunteer backbone tower cable uptime latency village notes guide".split(),
    "el": "κόμβος δίκτυο κεραία σύνδεση γείτονας κοινότητα ταράτσα ιστός κανάλι σήμα μέλος "
          "συνάντηση εθελοντής κορμός πύργος καλώδιο χωριό σημειώσεις οδηγός".split(),
    "de": "Knoten Netz Antenne Verbindung Nachbar Gemeinschaft Dach Mast Kanal Signal Mitglied "
          "Treffen Freiwillige Turm Kabel Dorf Hinweise".split(),
    "fr": "nœud réseau antenne liaison voisin communauté toit mât canal signal membre réunion "
          "bénévole tour câble village été".split(),
    "ru": "узел сеть антенна связь сосед сообщество крыша мачта канал сигнал участник встреча "
          "башня кабель деревня".split(),
}
# A topic word per generated site gives it its category.
TOPICS = ["forum", "radio", "files", "blog", "game", "sensor", "voip", "torrent", "statistics"]


class Page:
    """One HTML document: what it says and how its bytes are written."""

    def __init__(self, title="", heading="", paragraphs=(), links=(), nav_links=(), images=(),
                 nav_images=(), meta=None, encoding="utf-8", declare="meta", extra_head=""):
        self.title, self.heading, self.meta = title, heading, meta
        self.paragraphs, self.links, self.nav_links = list(paragraphs), list(links), list(nav_links)
        self.images, self.nav_images = list(images), list(nav_images)
        self.encoding, self.declare, self.extra_head = encoding, declare, extra_head

    def text(self):
        parts = [self.heading] + self.paragraphs + [label for _, label in self.links]
        return " ".join(" ".join(parts).split())

    def all_images(self):
        """Images in document order: the navigation comes first."""
        return self.nav_images + self.images

    def render(self):
        e = html.escape
        head = []
        if self.declare == "meta":
            head.append(f'<meta charset="{self.encoding}">')
        elif self.declare == "http-equiv":
            head.append(f'<meta http-equiv="Content-Type" content="text/html; charset={self.encoding}">')
        if self.title:
            head.append(f"<title>{e(self.title)}</title>")
        if self.meta is not None:
            head.append(f'<meta name="description" content="{e(self.meta)}">')
        if self.extra_head:
            head.append(self.extra_head)
        body = []
        if self.nav_links or self.nav_images:
            nav = "".join(f'<a href="{e(h)}">{e(l)}</a> ' for h, l in self.nav_links)
            nav += "".join(image_tag(src, alt) for src, alt in self.nav_images)
            body.append(f"<nav>{nav}</nav>")
        if self.heading:
            body.append(f"<h1>{e(self.heading)}</h1>")
        body += [f"<p>{e(p)}</p>" for p in self.paragraphs]
        if self.links:
            body.append("<ul>\n" + "\n".join(f'<li><a href="{e(h)}">{e(l)}</a></li>'
                                             for h, l in self.links) + "\n</ul>")
        body += [image_tag(src, alt) for src, alt in self.images]
        if self.heading:
            body.append("<footer>Hosted by the community network</footer>")
        doc = ("<!DOCTYPE html>\n<html>\n<head>\n" + "\n".join(head) + "\n</head>\n<body>\n" +
               "\n".join(body) + "\n</body>\n</html>\n")
        return doc.encode(self.encoding)


def image_tag(src, alt):
    if alt is None:
        return f'<img src="{html.escape(src)}">'
    return f'<img src="{html.escape(src)}" alt="{html.escape(alt)}">'


class Site:
    """A web host: its pages by path, plus redirects and a charset sent by the server."""

    def __init__(self, host, address, aliases=(), header_charset=None, redirect_all=None):
        self.host, self.address, self.aliases = host, address, list(aliases)
        self.header_charset, self.redirect_all = header_charset, redirect_all
        self.pages, self.redirects, self.files = {}, {}, {}

    def respond(self, path):
        """('redirect', location) | ('status', code) | ('page', content type, Page)."""
        if self.redirect_all:
            return ("redirect", self.redirect_all)
        if path in self.redirects:
            return ("redirect", self.redirects[path])
        file = path + "index.html" if path.endswith("/") else path
        if file in self.pages:
            ctype = "text/html"
            if self.header_charset:
                ctype += "; charset=" + self.header_charset
            return ("page", ctype, self.pages[file])
        if file in self.files:
            return ("page", self.files[file][0], None)
        return ("status", 404)


class Network:
    def __init__(self):
        self.zones = {}  # zone name -> {"server", "transfer", "records": [(owner, type, value)]}
        self.sites = {}  # host -> Site (aliases included)

    def zone(self, name, server, transfer=True):
        self.zones[name] = {"server": server, "transfer": transfer, "records": []}

    def record(self, zone, owner, rtype, value):
        self.zones[zone]["records"].append((owner, rtype, value))

    def site(self, zone, site):
        self.record(zone, site.host + ".", "A", site.address)
        self.sites[site.host] = site
        for alias in site.aliases:
            self.record(zone, alias + ".", "CNAME", site.host + ".")
            self.sites[alias] = site
        return site

    def hosts(self):
        """Every name the network publishes, with the address it reaches."""
        addresses = {}
        for zone in self.zones.values():
            for owner, rtype, value in zone["records"]:
                if rtype == "A":
                    addresses[owner.rstrip(".")] = value
        for zone in self.zones.values():
            for owner, rtype, value in zone["records"]:
                if rtype == "CNAME":
                    addresses[owner.rstrip(".")] = addresses[value.rstrip(".")]
        return addresses


def fixed_network(net):
    """The hand-made part: one site or host for every case the crawler meets."""
    net.zone("ovra.", DNS1)
    net.zone("athens.ovra.", DNS1)
    net.zone("patra.ovra.", DNS1, transfer=False)
    net.zone("mesh.ovra.", DNS2)
    for zone in ("ovra.", "athens.ovra.", "patra.ovra."):
        net.record(zone, zone, "NS", "ns1.ovra.")
    net.record("ovra.", "ns1.ovra.", "A", DNS1)
    # The delegation: its name server lives in the parent zone.
    net.record("ovra.", "mesh.ovra.", "NS", "nsmesh.ovra.")
    net.record("ovra.", "nsmesh.ovra.", "A", DNS2)
    net.record("mesh.ovra.", "mesh.ovra.", "NS", "nsmesh.ovra.")
    net.record("ovra.", "dead.ovra.", "A", "127.0.3.1")
    net.record("athens.ovra.", "oldnode.athens.ovra.", "A", "127.0.3.2")
    net.record("mesh.ovra.", "node9.mesh.ovra.", "A", "127.0.3.3")
    net.record("ovra.", "ovra.", "MX", "10 mail.ovra.")
    net.record("ovra.", "ovra.", "TXT", '"community network"')

    apex = net.site("ovra.", Site("ovra", "127.0.2.1"))
    apex.pages["/index.html"] = Page(
        title="Welcome to nginx!", heading="Welcome to nginx!", encoding="utf-8",
        paragraphs=["If you see this page, the web server is successfully installed and working."])

    portal = net.site("ovra.", Site("www.ovra", "127.0.2.2", aliases=["wiki.ovra"]))
    portal.pages["/index.html"] = Page(
        title="OVRA community network", heading="Κοινότητα OVRA",
        meta="Η πύλη του ασύρματου δικτύου", encoding="utf-8",
        paragraphs=["Καλώς ήρθατε στο ασύρματο δίκτυο της κοινότητας.",
                    "Start here to find every service of the network."],
        links=[("http://router.ovra/", "Router"), ("http://www.athens.ovra/", "Φόρουμ Αθήνας"),
               ("http://radio.athens.ovra", "Ραδιόφωνο"), ("http://files.athens.ovra/", "Fichiers"),
               ("http://redirect.athens.ovra/", "Moved"), ("http://www.patra.ovra/", "Игры"),
               ("http://node1.mesh.ovra/", "Sensors"), ("/about.html", "About us"),
               ("/about.html?sid=4f2a&lang=el#team", "About the team"),
               ("http://dead.ovra/", "Old portal"), ("http://example.com/", "Elsewhere"),
               ("mailto:info@www.ovra", "Mail us"), ("ftp://files.athens.ovra/pub/", "FTP")],
        nav_links=[("/hidden-by-nav.html", "Menu")],
        images=[("/img/logo.png", "  OVRA logo "), ("img/map.png", None),
                ("data:image/png;base64,iVBORw0KGgo=", "inline"), ("ab", "too short"),
                ("http://radio.athens.ovra/img/live.png", "Live")],
        nav_images=[("/img/menu.png", "menu")])
    portal.pages["/about.html"] = Page(
        title="About OVRA", heading="About the network", encoding="utf-8",
        paragraphs=["Volunteers build links between rooftops.", "Σχεδόν διακόσιοι κόμβοι."],
        links=[("/", "Home"), ("http://voip.mesh.ovra/", "Call us")])
    portal.pages["/hidden-by-nav.html"] = Page(title="Menu", heading="Menu")

    router = net.site("ovra.", Site("router.ovra", "127.0.2.3"))
    router.pages["/index.html"] = Page(
        title="Router admin", heading="Router status", encoding="utf-8", declare=None,
        paragraphs=["Interfaces up: wlan0 wlan1.", "Uptime 42 days."],
        links=[("/old/", "Old status"), ("/missing.html", "Broken link"), ("/status.html", "Status")])
    router.redirects["/old/"] = "/new/"
    router.pages["/new/index.html"] = Page(
        title="Router status (new)", heading="New status page", encoding="utf-8",
        paragraphs=["Moved here."], links=[("http://router.ovra/status.html", "Status")])
    router.pages["/status.html"] = Page(title="", heading="", encoding="utf-8",
                                        paragraphs=["hello node"])

    forum = net.site("athens.ovra.", Site("www.athens.ovra", "127.0.2.10"))
    forum.pages["/index.html"] = Page(
        title="Φόρουμ της Αθήνας", heading="Συζητήσεις κόμβων", encoding="windows-1253",
        meta="Το φόρουμ των κόμβων της Αθήνας",
        paragraphs=["Καλώς ήρθατε στο φόρουμ. Εδώ συζητάμε για κεραίες, κανάλια και συνδέσεις.",
                    "Άρθρα, ερωτήσεις και απαντήσεις για όλα τα μέλη."],
        links=[("/rules.html", "Κανόνες"), ("http://www.ovra/", "Πύλη")],
        images=[("/img/banner.png", "Αθήνα")])
    forum.pages["/rules.html"] = Page(
        title="Κανόνες φόρουμ", heading="Κανόνες", encoding="windows-1253",
        paragraphs=["Σεβόμαστε τους γείτονες και το φάσμα."], links=[("/", "Αρχή")])
    forum.pages["/welcome.html"] = Page(
        title="Καλώς ήρθατε", heading="Νέα διεύθυνση", encoding="windows-1253",
        paragraphs=["Η σελίδα μεταφέρθηκε εδώ."],
        links=[("http://www.athens.ovra/rules.html", "Κανόνες")])

    radio = net.site("athens.ovra.", Site("radio.athens.ovra", "127.0.2.11",
                                          header_charset="windows-1253"))
    radio.pages["/index.html"] = Page(
        title="Ραδιόφωνο της γειτονιάς", heading="Ζωντανά τώρα", encoding="windows-1253",
        declare=None, paragraphs=["Μουσική όλη μέρα από τον κόμβο μας."],
        links=[("/schedule.html", "Πρόγραμμα")], images=[("/img/live.png", "Ζωντανά")])
    radio.pages["/schedule.html"] = Page(
        title="Πρόγραμμα εκπομπών", heading="Πρόγραμμα", encoding="windows-1253", declare=None,
        paragraphs=["Δευτέρα έως Παρασκευή, οκτώ το βράδυ."], links=[("/", "Αρχή")])

    files = net.site("athens.ovra.", Site("files.athens.ovra", "127.0.2.12",
                                          header_charset="iso-8859-1"))
    files.pages["/index.html"] = Page(
        title="Dépôt de fichiers", heading="Fichiers partagés", encoding="iso-8859-1",
        declare=None, paragraphs=["Images disque, pilotes et cartes du réseau. Été 2026."],
        links=[("/archive.zip", "Archive"), ("/notes.txt", "Notes"), ("/empty.html", "Vide")])
    files.files["/notes.txt"] = ("text/plain", b"plain notes\n")
    files.files["/archive.zip"] = ("application/zip", b"PK\x05\x06" + b"\0" * 18)
    files.pages["/empty.html"] = Page(encoding="utf-8", paragraphs=["abcd"],
                                      images=[("/img/empty.png", "nothing")])

    net.site("athens.ovra.", Site("redirect.athens.ovra", "127.0.2.13",
                                  redirect_all="http://www.athens.ovra/welcome.html"))
    empty = net.site("athens.ovra.", Site("empty.athens.ovra", "127.0.2.14"))
    empty.pages["/index.html"] = Page(encoding="utf-8")

    patra_apex = net.site("patra.ovra.", Site("patra.ovra", "127.0.2.20"))
    patra_apex.pages["/index.html"] = Page(
        title="Patra nodes", heading="Patra", encoding="utf-8",
        paragraphs=["Node list of Patra."], links=[("http://stats.patra.ovra/", "Traffic")])
    games = net.site("patra.ovra.", Site("www.patra.ovra", "127.0.2.21"))
    games.pages["/index.html"] = Page(
        title="Игры сообщества", heading="Сервер игр", encoding="utf-8", declare=None,
        paragraphs=["Играем по вечерам на узле Патры. Добро пожаловать!"],
        links=[("http://hidden.patra.ovra/", "Блог")])
    stats = net.site("patra.ovra.", Site("stats.patra.ovra", "127.0.2.22"))
    stats.pages["/index.html"] = Page(
        title="Traffic statistics", heading="Traffic", encoding="utf-8",
        paragraphs=["Backbone links carried 3 TB this week."],
        images=[("/img/graph.png", "weekly graph")])
    hidden = net.site("patra.ovra.", Site("hidden.patra.ovra", "127.0.2.23"))
    hidden.pages["/index.html"] = Page(
        title="A quiet blog", heading="Blog", encoding="utf-8",
        paragraphs=["Only a link leads here: the zone refuses transfers."])
    secret = net.site("patra.ovra.", Site("secret.patra.ovra", "127.0.2.24"))
    secret.pages["/index.html"] = Page(title="Secret", heading="Nobody finds this page")

    sensors = net.site("mesh.ovra.", Site("node1.mesh.ovra", "127.0.2.30"))
    sensors.pages["/index.html"] = Page(
        title="Sensoren am Knoten 1", heading="Wetterdaten", encoding="utf-8",
        paragraphs=["Temperatur 21 °C, Luftfeuchte 40 %. Grüße aus dem Mesh."],
        links=[("http://voip.mesh.ovra/", "Telefon")])
    voip = net.site("mesh.ovra.", Site("voip.mesh.ovra", "127.0.2.31"))
    voip.pages["/index.html"] = Page(
        title="VoIP exchange", heading="Call any node", encoding="utf-8",
        paragraphs=["Dial 100 for the help desk."])


def generated_sites(net, count, pages, page_kb, links, rng):
    """Load: `count` sites in ovra. with `pages` pages each, about `page_kb` KB of text and
    `links` links per page, a few images, linked from the portal."""
    if count > 150:
        raise SystemExit("generator: at most 150 generated sites (addresses 127.0.2.100-249)")
    languages = ["en", "el", "de"]
    portal = net.sites["www.ovra"].pages["/index.html"]
    for i in range(count):
        host = f"site{i + 1:02d}.ovra"
        site = net.site("ovra.", Site(host, f"127.0.2.{100 + i}"))
        topic, lang = TOPICS[i % len(TOPICS)], languages[i % len(languages)]
        words = WORDS[lang]
        portal.links.append((f"http://{host}/", f"Site {i + 1}"))
        paths = ["/index.html"] + [f"/p{n}.html" for n in range(1, pages)]
        for n, path in enumerate(paths):
            paragraphs, size = [], 0
            while size < page_kb * 1024:
                sentence = " ".join(rng.choices(words, k=12)) + "."
                paragraphs.append(sentence)
                size += len(sentence.encode())
            targets = rng.sample(paths, min(links, len(paths)))
            page_links = [("/" if t == "/index.html" else t, f"page {t}") for t in targets if t != path]
            if n == 0:
                page_links = [(p, f"page {p}") for p in paths[1:]]
            if n == 0 and count > 1:
                page_links.append((f"http://site{(i + 1) % count + 1:02d}.ovra/", "next site"))
            site.pages[path] = Page(
                title=f"{topic} {host} {n}", heading=f"{topic} {n}", encoding="utf-8",
                paragraphs=paragraphs, links=page_links,
                images=[(f"/img/{n}.png", f"picture {n}"), ("/img/logo.png", "logo")])


# --- hostile hosts beside the network ------------------------------------------------

HOSTILE_WEB_ADDRESS = "127.0.5.1"
HOSTILE_DNS_ADDRESS, HOSTILE_NS = "127.0.5.53", "nshostile.ovra."
OUTSIDE_HOST, OUTSIDE_ADDRESS = "outside.example", "127.0.6.1"
LOCAL_PORT = 19999
NOBODY_ADDRESS = "127.0.3.9"
# Each web attack: its host (in hostile.ovra., on hostile_web.py) and what it serves.
HOSTILE_WEB = {
    "redirect_outside": ("out.hostile.ovra", f"a redirect to http://{OUTSIDE_HOST}/, a host outside the network"),
    "redirect_local": ("local.hostile.ovra", f"a redirect to http://127.0.0.1:{LOCAL_PORT}/, a service of the machine"),
    "redirect_panel": ("panel.hostile.ovra", "a redirect to the daemon's own /api/daemon/stop"),
    "gzip_bomb": ("bomb.hostile.ovra", "60 KB of gzip that unpacks to 60 MiB of <p>x"),
    "big_page": ("big.hostile.ovra", "an 8 MiB page of <p>x"),
    "huge_title": ("title.hostile.ovra", "a title of 60 MB"),
    "many_links": ("links.hostile.ovra", "a page of 1,000,000 links"),
    "long_links": ("longlinks.hostile.ovra", "five links of 4 MiB each"),
    "wildcard": ("www.wild.hostile.ovra", "wildcard sub-domains, each page linking new ones"),
}
WILD_DOMAIN = "wild.hostile.ovra"
# Each DNS attack: its zone (delegated from ovra. to hostile_dns.py) and what it holds.
HOSTILE_DNS = {
    "odd_names": ("odd.ovra.", "records named 127.0.0.1:19999/internal?.odd.ovra. and the same for the panel"),
    "flood": ("flood.ovra.", "400,000 records in one transfer"),
    "fanout": ("fan.ovra.", "every zone delegates 4 more"),
    "trickle": ("slow.ovra.", "one record every 9 s"),
}
PLAIN_HOSTILE_HOSTS = ["www.odd.ovra"]


def hostile_params(args):
    return {
        "web_address": HOSTILE_WEB_ADDRESS, "outside_host": OUTSIDE_HOST, "outside_address": OUTSIDE_ADDRESS,
        "local_port": LOCAL_PORT, "local_secret": "local-secret-7f3a9c: the machine's own service answered",
        "web": {case: host for case, (host, _) in HOSTILE_WEB.items()},
        "wild_domain": WILD_DOMAIN, "wild_fanout": 5, "plain_hosts": PLAIN_HOSTILE_HOSTS,
        "bomb_mib": 60, "big_mib": 8, "title_bytes": 60_000_000, "links": args.hostile_links,
        "long_links": 5, "long_link_bytes": 4 * 1024 * 1024,
        "dns": {"address": HOSTILE_DNS_ADDRESS, "ns_name": HOSTILE_NS, "nobody_address": NOBODY_ADDRESS,
                "zones": {case: zone for case, (zone, _) in HOSTILE_DNS.items()},
                "flood_records": args.hostile_flood, "fanout": args.hostile_fanout,
                "trickle_seconds": args.hostile_trickle},
        "cases": {case: text for case, (_, text) in {**HOSTILE_WEB, **HOSTILE_DNS}.items()},
    }


def hostile_zones():
    """(records added to ovra., the zone hostile.ovra.): the delegations of the hostile
    zones, and the hostile web hosts with a wildcard under WILD_DOMAIN."""
    parent = [("hostile.ovra.", "NS", "ns1.ovra."), (HOSTILE_NS, "A", HOSTILE_DNS_ADDRESS)]
    parent += [(zone, "NS", HOSTILE_NS) for zone, _ in HOSTILE_DNS.values()]
    zone = [("hostile.ovra.", "NS", "ns1.ovra.")]
    # The wildcard's first host is left out: a test submits it when it wants the crawl
    # there (the wildcard record answers for it).
    zone += [(host + ".", "A", HOSTILE_WEB_ADDRESS) for case, (host, _) in HOSTILE_WEB.items() if case != "wildcard"]
    zone.append((f"*.{WILD_DOMAIN}.", "A", HOSTILE_WEB_ADDRESS))
    return parent, zone


def hostile_hosts():
    """Names the hosts file maps: the hostile web hosts and the outside host (the
    wildcard's names come from DNS)."""
    names = {host: HOSTILE_WEB_ADDRESS for host, _ in HOSTILE_WEB.values()}
    names.update({host: HOSTILE_WEB_ADDRESS for host in PLAIN_HOSTILE_HOSTS})
    names[OUTSIDE_HOST] = OUTSIDE_ADDRESS
    return names


# --- what a crawl of the network finds -------------------------------------------------

def canonical(url):
    """The crawler's canonical URL for the simple URLs of this network."""
    parts = urllib.parse.urlsplit(url)
    pairs = [(k, v) for k, v in urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
             if k not in IGNORED_QUERY_KEYS]
    query = urllib.parse.urlencode(sorted(pairs, key=lambda kv: kv[0]))
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc, parts.path, query, ""))


def in_scope(host, base_host):
    if host == base_host or host.endswith("." + base_host):
        return True
    if host.endswith(".ovra") or host.endswith(".local"):
        return True
    return any(host == z.rstrip(".") or host.endswith("." + z.rstrip(".")) for z in ZONE_NAMES)


def fetch(net, addresses, url):
    """('dead',) | ('status', code) | ('page', content type, Page or None) for a canonical URL."""
    for _ in range(MAX_REDIRECT_REQUESTS):
        parts = urllib.parse.urlsplit(url)
        host = parts.hostname
        site = net.sites.get(host)
        if site is None or addresses.get(host) != site.address:
            return ("dead",)
        answer = site.respond(parts.path or "/")
        if answer[0] != "redirect":
            return answer
        url = urllib.parse.urljoin(url, answer[1])
    return ("dead",)


def harvested_records(net):
    """dns_records rows from zone transfers, delegations and forced lookups:
    ({(zone, hostname, type, value)}, {zone harvested: its server})."""
    rows, pending, done, harvested = set(), [(z, DNS1) for z in ZONE_NAMES], set(), {}
    while pending:
        zone, server = pending.pop(0)
        if zone in done:
            continue
        done.add(zone)
        data = net.zones.get(zone)
        if data is None or data["server"] != server:
            continue
        harvested[zone.rstrip(".")] = server
        records = data["records"]
        if data["transfer"]:
            for owner, rtype, value in records:
                if rtype in ("A", "CNAME"):
                    rows.add((zone.rstrip("."), owner, rtype, value))
                elif rtype == "NS" and owner != zone:
                    ns = [v for o, t, v in net.zones[zone]["records"] if o == value and t == "A"]
                    if ns:
                        pending.append((owner, ns[0]))
        for name in [zone] + [f"{label}.{zone}" for label in FORCE_LOOKUPS]:
            for owner, rtype, value in records:
                if owner == name and rtype == "A":
                    rows.add((zone.rstrip("."), owner, "A", value))
    return rows, harvested


def crawl(net, addresses, seeds):
    """Every canonical URL taken by a worker, with what came of it, and the link graph."""
    pages, links, media, scraped = {}, set(), [], set()
    counters = {"active": 0, "dead": 0, "skipped": 0, "media": 0}
    queue, visited = list(seeds), set()
    while queue:
        url, base_host = queue.pop(0)
        url = canonical(url)
        if url in visited:
            continue
        visited.add(url)
        if any(p in url.lower() for p in SKIP_PATTERNS):
            counters["skipped"] += 1
            continue
        answer = fetch(net, addresses, url)
        if answer[0] == "dead" or answer[0] == "status":
            counters["dead"] += 1
            continue
        ctype, page = answer[1], answer[2]
        if "text/html" not in ctype:
            counters["skipped"] += 1
            continue
        for src, alt in page.all_images():
            if src is None or len(src) <= 2 or src.startswith("data:image"):
                continue
            media.append((url, urllib.parse.urljoin(url, src), (alt or "").strip()))
            counters["media"] += 1
        text = page.text()
        if len(text.encode()) < 5 and not page.title.strip():
            counters["skipped"] += 1
            continue
        counters["active"] += 1
        pages[url] = page
        for href, _ in page.links:
            target = urllib.parse.urljoin(url, href)
            parts = urllib.parse.urlsplit(target)
            host = (parts.hostname or "").lower()
            if not in_scope(host, base_host) or parts.scheme not in ("http", "https"):
                continue
            target = canonical(target)
            if target == url:
                raise SystemExit(f"generator: {url} links to itself")
            links.add((url, target))
            if host != base_host:
                scraped.add(host)
            queue.append((target, host))
    return pages, links, media, scraped, counters


def expected(net, addresses, lean=False):
    rows, zones = harvested_records(net)
    seeds = sorted({("http://" + owner.rstrip("."), owner.rstrip(".")) for _, owner, _, _ in rows})
    pages, links, media, scraped, counters = crawl(net, addresses, seeds)
    inlinks = {}
    for _, target in links:
        inlinks[target] = inlinks.get(target, 0) + 1
    categories, page_rows = {}, {}
    for url, page in sorted(pages.items()):
        title, text = page.title.strip(), page.text()
        preview = text[:PREVIEW_CHARS]
        if len(preview.strip().encode()) < 30 and not title:
            category, summary, status = "Other", "Insufficient content.", "Active"
        else:
            category, summary, status = ai_rules.classify(title, preview)
        if urllib.parse.urlsplit(url).hostname in CORE_SERVICES:
            category = "Core Services"
        categories[category] = categories.get(category, 0) + 1
        page_rows[url] = {
            "title": title, "text": None if lean else text, "meta": page.meta or "", "category": category,
            "summary": summary, "status": status, "encoding": page.encoding,
            "score": (1 + inlinks.get(url, 0)) * WEIGHTS.get(category, 1.0)}
    rows |= {("auto_discovered", host, "A", "Scraped") for host in scraped}
    zones["auto_discovered"] = "0.0.0.0"
    return {
        "config": {"start_servers": [DNS1], "zone_names": ZONE_NAMES, "core_services": CORE_SERVICES},
        "zones": zones,
        "dns_records": sorted([list(r) for r in rows]),
        "pages": page_rows,
        "links": sorted([list(l) for l in links]),
        "media": sorted([list(m) for m in media]),
        "stats": dict(counters, categories=categories),
        "network": {
            "hosts": addresses,
            "zones": {z: {"server": d["server"], "transfer": d["transfer"]}
                      for z, d in net.zones.items()},
            "ai": {"host": AI_HOST, "address": AI_ADDRESS, "account_id": "testnet-account",
                   "api_token": "testnet-token", "model": "@cf/meta/llama-3-8b-instruct"},
        },
    }


# --- server configuration ---------------------------------------------------------------

def zone_file(zone, records):
    lines = [f"$ORIGIN {zone}", "$TTL 300",
             f"@ IN SOA ns1.ovra. hostmaster.ovra. 2026121501 3600 600 86400 300"]
    lines += [f"{owner} IN {rtype} {value}" for owner, rtype, value in records]
    return "\n".join(lines) + "\n"


def nsd_conf(state, name, address, zones):
    d = f"{state}/nsd"
    conf = f"""server:
  ip-address: {address}
  port: 53
  do-ip6: no
  username: ""
  chroot: ""
  zonesdir: "{d}"
  pidfile: "{d}/{name}.pid"
  database: ""
  zonelistfile: "{d}/{name}.zonelist"
  xfrdfile: "{d}/{name}.xfrd"
  xfrdir: "{d}/{name}.xfr"
  logfile: "{d}/{name}.log"
  server-count: 1
  hide-version: yes
remote-control:
  control-enable: no
"""
    for zone, data in zones:
        conf += f"zone:\n  name: {zone}\n  zonefile: {zone}zone\n"
        if data["transfer"]:
            conf += "  provide-xfr: 127.0.0.0/8 NOKEY\n"
    return conf


def nginx_conf(state, net):
    servers, seen = [], set()
    for site in net.sites.values():
        if site.host in seen:
            continue
        seen.add(site.host)
        names = " ".join([site.host] + site.aliases)
        body = [f"listen {site.address}:80;", f"server_name {names};",
                f"root {state}/www/{site.host};", "index index.html;"]
        if site.header_charset:
            body.append(f"charset {site.header_charset};")
        if site.redirect_all:
            body.append(f"location / {{ return 301 {site.redirect_all}; }}")
        for path, target in site.redirects.items():
            body.append(f"location = {path} {{ return 301 {target}; }}")
        servers.append("  server {\n" + "".join(f"    {line}\n" for line in body) + "  }\n")
    return f"""user root;
worker_processes 2;
pid {state}/nginx/nginx.pid;
error_log {state}/nginx/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  types {{ text/html html; text/plain txt; image/png png; application/zip zip; }}
  default_type application/octet-stream;
  keepalive_requests 100000;
""" + "".join(servers) + "}\n"


PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                    "1f15c4890000000d49444154789c6360000002000001e221bc330000000049454e44ae426082")


def write(path, data, mode="w"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode) as f:
        f.write(data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("state")
    ap.add_argument("--sites", type=int, default=3)
    ap.add_argument("--pages", type=int, default=4)
    ap.add_argument("--page-kb", type=float, default=1)
    ap.add_argument("--links", type=int, default=5)
    ap.add_argument("--seed", type=int, default=8)
    ap.add_argument("--lean", action="store_true", help="leave page texts out of expected.json")
    ap.add_argument("--hostile", action="store_true", help="hostile web hosts and name server beside the network")
    ap.add_argument("--hostile-links", type=int, default=1_000_000, help="links on the page of many links")
    ap.add_argument("--hostile-flood", type=int, default=400_000, help="records in the flood zone's transfer")
    ap.add_argument("--hostile-fanout", type=int, default=4, help="sub-zones every fan.ovra. zone delegates")
    ap.add_argument("--hostile-trickle", type=float, default=9, help="seconds between records of slow.ovra.")
    args = ap.parse_args()
    state = os.path.abspath(args.state)

    net = Network()
    fixed_network(net)
    generated_sites(net, args.sites, args.pages, args.page_kb, args.links, random.Random(args.seed))
    addresses = net.hosts()

    zones = {z: dict(d) for z, d in net.zones.items()}
    if args.hostile:
        parent, hostile = hostile_zones()
        zones["ovra."]["records"] = zones["ovra."]["records"] + parent
        zones["hostile.ovra."] = {"server": DNS1, "transfer": True, "records": hostile}
    for zone, data in zones.items():
        write(f"{state}/nsd/{zone}zone", zone_file(zone, data["records"]))
    write(f"{state}/nsd/nsd1.conf", nsd_conf(state, "nsd1", DNS1,
                                              [(z, d) for z, d in zones.items() if d["server"] == DNS1]))
    write(f"{state}/nsd/nsd2.conf", nsd_conf(state, "nsd2", DNS2,
                                              [(z, d) for z, d in net.zones.items() if d["server"] == DNS2]))
    write(f"{state}/nginx/nginx.conf", nginx_conf(state, net))
    for site in {s.host: s for s in net.sites.values()}.values():
        root = f"{state}/www/{site.host}"
        for path, page in site.pages.items():
            write(root + path, page.render(), "wb")
            for src, _ in page.all_images():
                if src.startswith("/"):
                    write(root + src, PNG, "wb")
        for path, (_, data) in site.files.items():
            write(root + path, data, "wb")
    hosts = ["127.0.0.1 localhost", "::1 localhost ip6-localhost ip6-loopback",
             f"{AI_ADDRESS} {AI_HOST}"]
    hosts += [f"{addr} {host}" for host, addr in sorted(addresses.items())]
    result = expected(net, addresses, args.lean)
    if args.hostile:
        hosts += [f"{addr} {host}" for host, addr in sorted(hostile_hosts().items())]
        params = hostile_params(args)
        write(f"{state}/hostile/params.json", json.dumps(params, indent=1))
        result["hostile"] = params
        # The wildcard's names are found through DNS: the first NSD serves them.
        write(f"{state}/resolv.conf", f"nameserver {DNS1}\noptions timeout:1 attempts:1\n")
    write(f"{state}/hosts", "\n".join(hosts) + "\n")
    write(f"{state}/expected.json", json.dumps(result, ensure_ascii=False, indent=1))


if __name__ == "__main__":
    main()
