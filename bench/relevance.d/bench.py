"""The judging half of bench/relevance: the database, NSD and the manual's web server are
up (see there). This crawls the manual with the daemon, builds the two peers over the
pages it stored, and judges all three by the manual's book index and by known items."""

import html.parser
import json
import os
import random
import re
import subprocess
import sys
import time
import urllib.parse
import urllib.error
import urllib.request

import psycopg2
import xapian

STATE = os.environ["BENCH_STATE"]
PORT = int(os.environ["BENCH_PORT"])
HTML = os.environ["BENCH_HTML"]
DAEMON = os.environ["BENCH_DAEMON"]
DB = dict(host="127.0.0.1", port=os.environ["BENCH_PGPORT"], user="postgres",
          password=os.environ["PGPASSWORD"], dbname="bench_relevance")
SEED = 20270104
TOP = 10


class BookIndex(html.parser.HTMLParser):
    """The top-level entries of bookindex.html: the term of each <dt> (its text before
    the first link, without the trailing comma) and the pages its links name."""

    def __init__(self):
        super().__init__()
        self.depth = 0  # of <dl>
        self.entry = None
        self.in_link = False
        self.entries = {}

    def handle_starttag(self, tag, attrs):
        if tag == "dl":
            self.depth += 1
        elif tag == "dt" and self.depth == 1:
            self.entry = {"term": "", "pages": set(), "linked": False}
        elif tag == "a" and self.entry is not None:
            href = dict(attrs).get("href") or ""
            if href and not href.startswith("#"):
                self.entry["pages"].add(href.split("#")[0])
                self.entry["linked"] = True

    def handle_endtag(self, tag):
        if tag == "dl":
            self.depth -= 1
        elif tag == "dt" and self.entry is not None:
            term = re.sub(r"\s+", " ", self.entry["term"]).strip().rstrip(",").strip()
            if term and self.entry["pages"]:
                self.entries.setdefault(term, set()).update(self.entry["pages"])
            self.entry = None

    def handle_data(self, data):
        if self.entry is not None and not self.entry["linked"]:
            self.entry["term"] += data


def index_queries(sample):
    parser = BookIndex()
    with open(os.path.join(HTML, "bookindex.html"), encoding="utf-8") as f:
        parser.feed(f.read())
    fit = sorted((t, p) for t, p in parser.entries.items() if 1 <= len(t.split()) <= 3 and len(p) <= 5)
    return random.Random(SEED).sample(fit, min(sample, len(fit)))


def page_of(url):
    """The manual's file a stored URL is: its last path segment, index.html for /."""
    path = urllib.parse.urlsplit(url).path
    name = path.rsplit("/", 1)[-1]
    return name or "index.html"


def api(path):
    with urllib.request.urlopen(f"http://127.0.0.1:{PORT}{path}", timeout=30) as reply:
        return reply.read().decode()


def crawl():
    """Starts the daemon on the manual's zone (in a mount namespace whose /etc/hosts names
    the manual's host), forces a scan and waits for its end: every stored page is then
    searchable."""
    directory = os.path.join(STATE, "daemon")
    log = open(os.path.join(directory, "stdout.log"), "w")
    command = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
               'mount --bind "$1" /etc/hosts && exec "$2"', "sh", os.path.join(STATE, "hosts"), DAEMON]
    proc = subprocess.Popen(command, cwd=directory, stdout=log, stderr=subprocess.STDOUT)
    for _ in range(150):
        try:
            api("/api/stats")
            break
        except OSError:
            time.sleep(0.2)
    else:
        raise SystemExit("bench/relevance: the daemon's control API did not answer")
    t0 = time.monotonic()
    if os.environ.get("BENCH_CRAWLED") == "1":
        # The pages are stored: wait for the index the daemon builds from them.
        while time.monotonic() - t0 < 600:
            try:
                api("/api/search?q=postgresql")
                print(f"index built from the stored pages: {time.monotonic() - t0:.1f} s")
                return proc
            except urllib.error.HTTPError:
                time.sleep(0.5)
        raise SystemExit("bench/relevance: the index was not built in 10 minutes")
    request = urllib.request.Request(f"http://127.0.0.1:{PORT}/api/scan/force", method="POST", data=b"")
    urllib.request.urlopen(request, timeout=10).read()
    done = "Scan Cycle Complete!"
    while time.monotonic() - t0 < 1800:
        with open(os.path.join(directory, "stdout.log"), errors="replace") as f:
            if done in f.read():
                break
        if proc.poll() is not None:
            raise SystemExit("bench/relevance: the daemon stopped (see its log)")
        time.sleep(0.5)
    else:
        raise SystemExit("bench/relevance: the scan did not end in 30 minutes")
    print(f"crawl: {time.monotonic() - t0:.1f} s")
    if os.environ.get("BENCH_KEEP") == "1":
        open(os.path.join(STATE, "crawled"), "w").close()
    return proc


def stored_pages():
    conn = psycopg2.connect(**DB)
    cur = conn.cursor()
    cur.execute("SELECT url, coalesce(page_title, ''), coalesce(full_content, '') FROM web_health "
                "WHERE is_up AND full_content IS NOT NULL ORDER BY url")
    rows = cur.fetchall()
    conn.close()
    return rows


def known_items(pages, count):
    """Pages whose title no other stored page of another file has, a fixed sample."""
    files_by_title = {}
    for url, title, _ in pages:
        if title.strip():
            files_by_title.setdefault(title, set()).add(page_of(url))
    unique = sorted((title, next(iter(files))) for title, files in files_by_title.items() if len(files) == 1)
    return random.Random(SEED + 1).sample(unique, min(count, len(unique)))


class Daemon:
    name = "daemon"

    def search(self, text):
        try:
            reply = json.loads(api("/api/search?" + urllib.parse.urlencode({"q": text[:256], "size": TOP})))
        except urllib.error.HTTPError as e:
            if e.code == 400:  # a text without a word: nothing to search
                return []
            raise
        return [page_of(r["url"]) for r in reply["results"]]


class XapianBM25:
    """Plain Xapian: BM25 with its default parameters, English stemming, the title's
    words counted three times; queries through the default query parser."""

    name = "xapian_bm25"

    def __init__(self, pages):
        self.db = xapian.WritableDatabase("", xapian.DB_BACKEND_INMEMORY)
        generator = xapian.TermGenerator()
        generator.set_stemmer(xapian.Stem("english"))
        for url, title, text in pages:
            doc = xapian.Document()
            generator.set_document(doc)
            generator.index_text(title, 3)
            generator.increase_termpos()
            generator.index_text(text)
            doc.set_data(url)
            self.db.add_document(doc)
        self.parser = xapian.QueryParser()
        self.parser.set_stemmer(xapian.Stem("english"))
        self.parser.set_stemming_strategy(xapian.QueryParser.STEM_SOME)
        self.parser.set_database(self.db)

    def search(self, text):
        try:
            query = self.parser.parse_query(text)
        except xapian.QueryParserError:
            query = self.parser.parse_query(text, 0)
        enquire = xapian.Enquire(self.db)
        enquire.set_query(query)
        return [page_of(m.document.get_data().decode()) for m in enquire.get_mset(0, TOP)]


class PostgresRankCd:
    """PostgreSQL's text search: the title weighted A, the text D, English
    configuration, plainto_tsquery, ordered by ts_rank_cd."""

    name = "postgresql"

    def __init__(self, pages):
        self.conn = psycopg2.connect(**DB)
        self.conn.autocommit = True
        cur = self.conn.cursor()
        cur.execute("DROP TABLE IF EXISTS peer_pages")
        cur.execute("CREATE TABLE peer_pages (url text, doc tsvector)")
        cur.execute("INSERT INTO peer_pages SELECT url, setweight(to_tsvector('english', coalesce(page_title, '')), 'A')"
                    " || setweight(to_tsvector('english', coalesce(full_content, '')), 'D') FROM web_health"
                    " WHERE is_up AND full_content IS NOT NULL")
        cur.execute("CREATE INDEX ON peer_pages USING gin (doc)")

    def search(self, text):
        cur = self.conn.cursor()
        cur.execute("SELECT url FROM peer_pages, plainto_tsquery('english', %s) q WHERE doc @@ q "
                    "ORDER BY ts_rank_cd(doc, q) DESC, url LIMIT %s", (text, TOP))
        return [page_of(r[0]) for r in cur.fetchall()]


def judge(system, queries, items):
    found_10 = reciprocal = 0.0
    misses = []
    for term, judged in queries:
        got = system.search(term)
        rank = next((i + 1 for i, p in enumerate(got) if p in judged), None)
        if rank:
            found_10 += 1
            reciprocal += 1 / rank
        else:
            misses.append(term)
    at_1 = at_3 = 0
    for title, page in items:
        got = system.search(title)
        at_1 += got[:1] == [page]
        at_3 += page in got[:3]
    return {
        "relevance_success_at_10": found_10 / len(queries),
        "relevance_mrr_at_10": reciprocal / len(queries),
        "known_item_success_at_1": at_1 / len(items),
        "known_item_success_at_3": at_3 / len(items),
    }, misses


def main():
    sample, known = 250, 200
    args = sys.argv[1:]
    while args:
        if args[0] == "--sample":
            sample, args = int(args[1]), args[2:]
        elif args[0] == "--known":
            known, args = int(args[1]), args[2:]
        elif args[0] == "--keep":
            args = args[1:]
        else:
            raise SystemExit("usage: bench/relevance [--sample N] [--known N]")
    daemon = crawl()
    try:
        pages = stored_pages()
        queries = index_queries(sample)
        items = known_items(pages, known)
        print(f"pages stored: {len(pages)}; index queries: {len(queries)} (seed {SEED}); known items: {len(items)}")
        systems = [Daemon(), XapianBM25(pages), PostgresRankCd(pages)]
        results = {}
        for system in systems:
            results[system.name], misses = judge(system, queries, items)
            if os.environ.get("BENCH_RELEVANCE_MISSES"):
                print(f"{system.name} misses: {misses}")
        for figure in results["daemon"]:
            print(f"{figure}={results['daemon'][figure]:.3f}")
        for system in systems[1:]:
            for figure, value in results[system.name].items():
                print(f"{system.name}_{figure}={value:.3f}")
        for figure in results["daemon"]:
            best = max(results[s.name][figure] for s in systems[1:])
            mark = "above" if results["daemon"][figure] > best else "NOT above"
            print(f"# {figure}: daemon {results['daemon'][figure]:.3f}, better peer {best:.3f}: {mark}")
    finally:
        daemon.terminate()
        daemon.wait(30)


main()
