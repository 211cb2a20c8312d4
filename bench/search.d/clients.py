"""Closed-loop search clients for bench.py: each client sends its next search through
/api/search as soon as the last one is answered, with no pause, over a connection of
its own, cycling through the kinds of query below. Queries come from the generated
vocabulary and from the text of stored pages:
- word: a word whose rank is drawn log-uniformly (rank r with probability ~1/r, as
  people search common words more often than rare ones), leaving out function words;
- two words: two such words of the same language;
- common phrase: two adjacent words of a stored page, both among the language's 200
  commonest (a phrase whose words are in most pages);
- phrase: two or three adjacent words of a stored page, anywhere;
- prefix: the first four letters of a word of at least six, then *."""

import http.client
import random
import threading
import time
import urllib.parse

KINDS = ["word", "two words", "common phrase", "phrase", "prefix"]
COMMON = 200
FUNCTION_WORDS = 40


class Queries:
    def __init__(self, words, texts):
        """words: {language: [word by rank]}; texts: stored pages' texts."""
        self.words = words
        self.common = {w for ranked in words.values() for w in ranked[:COMMON]}
        self.texts = [[w.strip(".").lower() for w in t.replace(".", ". ").split()] for t in texts]
        self.common_pairs = [(a, b) for t in self.texts for a, b in zip(t, t[1:])
                             if a in self.common and b in self.common]

    def ranked_word(self, rng, language=None):
        ranked = self.words[language or rng.choice(list(self.words))]
        return ranked[min(len(ranked) - 1, int((len(ranked) - FUNCTION_WORDS) ** rng.random()) - 1 + FUNCTION_WORDS)]

    def make(self, kind, rng):
        if kind == "word":
            return self.ranked_word(rng)
        if kind == "two words":
            language = rng.choice(list(self.words))
            return self.ranked_word(rng, language) + " " + self.ranked_word(rng, language)
        if kind == "common phrase":
            return '"%s %s"' % rng.choice(self.common_pairs)
        if kind == "phrase":
            t = rng.choice(self.texts)
            n = rng.choice((2, 3))
            i = rng.randrange(len(t) - n)
            return '"%s"' % " ".join(t[i:i + n])
        while True:
            w = self.ranked_word(rng)
            if len(w) >= 6:
                return w[:4] + "*"


def run(port, clients, seconds, queries, seed):
    """Returns [(kind, seconds, status, total)] of every search, and the wall time."""
    results = []
    lock = threading.Lock()
    stop_at = time.monotonic() + seconds

    def client(n):
        rng = random.Random(seed * 1000 + n)
        # Each client searches from an address of its own, as members do from their own
        # machines: the panel limits how many searches one address may have in flight.
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(f"127.0.9.{n + 1}", 0))
        i = n
        mine = []
        while time.monotonic() < stop_at:
            kind = KINDS[i % len(KINDS)]
            i += 1
            q = queries.make(kind, rng)
            t0 = time.monotonic()
            conn.request("GET", "/api/search?" + urllib.parse.urlencode({"q": q}))
            reply = conn.getresponse()
            body = reply.read()
            took = time.monotonic() - t0
            total = -1
            if reply.status == 200:
                total = int(body.split(b'"total":', 1)[1].split(b",", 1)[0])
            mine.append((kind, took, reply.status, total))
        conn.close()
        with lock:
            results.extend(mine)

    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results, time.monotonic() - t0
