"""Fills bench_search with PAGES pages of ~20 KB: paragraphs of Greek and English
words drawn with Zipf frequencies (rank r with probability ~1/r) from a vocabulary of
real function words followed by generated words, 5 links per page towards popular
pages, then the daemon's own score update. The pages' words come from the daemon's
end-of-cycle statement; the GIN index is built after them.
    generate.py PAGES"""

import io
import os
import random
import sys
import threading
import time

import psycopg2

PAGES = int(sys.argv[1])
DB = dict(host="127.0.0.1", port=os.environ["BENCH_PGPORT"], user="postgres",
          password=os.environ["PGPASSWORD"], dbname="bench_search")
VOCABULARY = 40000
PARAGRAPHS = 20000
PARAGRAPH_WORDS = 160     # ~1.2 KB
PARAGRAPHS_PER_PAGE = 14  # ~20 KB (Greek letters take two bytes)
CATEGORIES = ["Forums & Communities", "Media & Streaming", "Storage & FTP", "Gaming",
              "Router & Admin", "Web Services & Blogs", "IoT & Sensors", "Other"]
GREEK_COMMON = "και το η ο της του να για με στο που στην από είναι θα σε τα οι δεν μια ένα".split()
ENGLISH_COMMON = "the of and to in is that for it on with as was at by this from be or".split()
GREEK = "αβγδεζηθικλμνξοπρστυφχψω"
GREEK_ACCENT = {"α": "ά", "ε": "έ", "η": "ή", "ι": "ί", "ο": "ό", "υ": "ύ", "ω": "ώ"}
LATIN = "abcdefghijklmnopqrstuvwxyz"


def word(rng, greek):
    letters = GREEK if greek else LATIN
    w = "".join(rng.choice(letters) for _ in range(rng.randint(4, 10)))
    if greek:
        i = rng.randrange(len(w))
        w = w[:i] + GREEK_ACCENT.get(w[i], w[i]) + w[i + 1:]
        if w.endswith("σ"):
            w = w[:-1] + "ς"
    return w


def vocabulary(rng):
    words = [w for pair in zip(GREEK_COMMON, ENGLISH_COMMON) for w in pair]
    seen = set(words)
    while len(words) < VOCABULARY:
        w = word(rng, greek=len(words) % 2 == 0)
        if w not in seen:
            seen.add(w)
            words.append(w)
    return words


def zipf_index(rng, n):
    # log-uniform over 1..n: P(rank r) ~ 1/r
    return min(n - 1, int(n ** rng.random()) - 1)


# Pages first..last; a page's URL, title and paragraphs follow from its number.
PAGE_INSERT = (
    "INSERT INTO web_health (url, dns_record_id, status_code, page_title, is_up, last_crawled, "
    "full_content, category, ai_summary, activity_status) "
    "SELECT 'http://site' || (n %% 500) || '.ovra/p' || n || '.html', 1, 200, "
    "(SELECT string_agg(word, ' ') FROM bench_words WHERE rank IN "
    " (n %% 997 + 40, n %% 1999 + 40, n %% 3989 + 40)), true, now(), "
    "(SELECT string_agg(body, E'\\n') FROM bench_paragraphs WHERE id IN (SELECT "
    f" (hashint4(n * 31 + k) & 2147483647) %% {PARAGRAPHS} FROM generate_series(1, {PARAGRAPHS_PER_PAGE}) k)), "
    f"(ARRAY{CATEGORIES})[n %% {len(CATEGORIES)} + 1], 'Σελίδα ' || n, 'Active' "
    "FROM generate_series(%s, %s) n")


def statement(name):
    """One of the daemon's own statements, read from src/store/store.h."""
    import re
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    with open(os.path.join(root, "src", "store", "store.h")) as f:
        header = f.read()
    definition = re.search(name + r" =(.*?);", header, re.S).group(1)
    return "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', definition))


STARTED = time.monotonic()


def step(what):
    print(f"  {time.monotonic() - STARTED:7.0f} s  {what}", flush=True)


def main():
    rng = random.Random(14)
    words = vocabulary(rng)
    conn = psycopg2.connect(**DB)
    conn.autocommit = True
    cur = conn.cursor()
    cur.execute("CREATE TABLE bench_words (rank int PRIMARY KEY, word text)")
    cur.copy_from(io.StringIO("".join(f"{i}\t{w}\n" for i, w in enumerate(words))), "bench_words")
    cur.execute("CREATE TABLE bench_paragraphs (id int PRIMARY KEY, body text)")
    rows = []
    for i in range(PARAGRAPHS):
        body = " ".join(words[zipf_index(rng, VOCABULARY)] for _ in range(PARAGRAPH_WORDS))
        rows.append((i, body[0].upper() + body[1:] + "."))
    cur.copy_from(io.StringIO("".join(f"{i}\t{b}\n" for i, b in rows)), "bench_paragraphs")
    step("vocabulary and paragraphs")
    cur.execute("DROP INDEX web_health_search_doc")

    def load(part, parts):
        c = psycopg2.connect(**DB)
        c.autocommit = True
        k = c.cursor()
        step = 2000
        for first in range(part * step, PAGES, step * parts):
            k.execute(PAGE_INSERT, (first, min(first + step, PAGES) - 1))
        c.close()

    threads = [threading.Thread(target=load, args=(p, 2)) for p in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    step("pages stored")
    cur.execute(statement("kIndexPages"))
    step(f"search words of {PAGES} pages (the end-of-cycle statement)")
    cur.execute("CREATE INDEX web_health_search_doc ON web_health USING gin (search_doc)")
    step("GIN index built")
    # Links towards popular pages (Zipf over the page numbers), then the daemon's score update.
    cur.execute("INSERT INTO web_links (source_url, target_url) SELECT DISTINCT "
                "'http://site' || (n %% 500) || '.ovra/p' || n || '.html', "
                "'http://site' || (t %% 500) || '.ovra/p' || t || '.html' FROM generate_series(0, %s) n, "
                "LATERAL (SELECT least(%s, floor(power(%s, random() + n * 0))::int - 1) AS t "
                "FROM generate_series(1, 5)) l", (PAGES - 1, PAGES - 1, PAGES))
    step("links")
    cur.execute(statement("kUpdatePageRank"))
    step("scores")
    cur.execute(statement("kUpdatePageRank"))
    step("scores again (as at the end of every cycle)")
    cur.execute("VACUUM ANALYZE")
    step("vacuum")
    conn.close()


if __name__ == "__main__":
    main()
