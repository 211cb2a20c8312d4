"""The search benchmark's pages, written once as COPY files into a folder of their own
and reused by every later run with the same generator version, page count and size.

Each page is sentences in Greek or English (a page is mostly one or the other), their
words drawn with Zipf frequencies (rank r with probability ~1/r) from a vocabulary of
each language's function words followed by generated words: stems with the endings of
their language (Greek -ος/-ου/-ες/-ων..., with accents and final sigma; English -s,
-ed, -ing), so inflected forms of one stem stand at different ranks. One sentence in
thirty ends without a blank before the next ("peers.Peer"), as block elements leave
the stored text. Titles are a few less common words, 70% of pages have a summary, 90%
a category, 5% are down. Pages belong to hosts of a dozen zones (a few hosts hold
many pages), and each page links to 5 others chosen with Zipf frequencies, which gives
the score update popular pages to find.
    generate.py CACHE PAGES PAGE_KB
prints the folder that holds the files: CACHE/v<version>-<pages>p-<kb>kb/ with
zones.tsv, dns_records.tsv, web_health.tsv, web_links.tsv, words.tsv, meta.json."""

import bisect
import itertools
import json
import os
import random
import shutil
import sys
import time

# Raise whenever the output changes: cached folders of other versions are then unused.
VERSION = 1

GREEK_FUNCTION = ("και το η ο της του να για με στο που στην από είναι θα σε τα οι δεν μια ένα "
                  "στα των τον τη αλλά ή όπως μας σας αυτό έχει όταν πιο μόνο κάθε μετά").split()
ENGLISH_FUNCTION = ("the of and to in is that for it on with as was at by this from be or "
                    "an are not have but all can your more about which their will if").split()
GREEK_CONSONANTS = "βγδζθκλμνπρστφχ"
GREEK_VOWELS = "αεηιουω"
GREEK_TONOS = {"α": "ά", "ε": "έ", "η": "ή", "ι": "ί", "ο": "ό", "υ": "ύ", "ω": "ώ"}
GREEK_ENDINGS = [["ος", "ου", "ο", "οι", "ων", "ους"], ["α", "ας", "ες", "ων"], ["η", "ης", "ες"],
                 ["ω", "εις", "ει", "ουμε", "ουν"], ["ο", "ου", "α", "ων"]]
ENGLISH_CONSONANTS = "bcdfghklmnprstvwz"
ENGLISH_VOWELS = "aeiou"
ENGLISH_ENDINGS = [["", "s"], ["", "ed", "ing", "s"], ["", "er", "ers"], ["", "ly"]]
VOCABULARY_STEMS = 25000  # per language; each stem gives 2-6 words
CATEGORIES = [("Forums & Communities", 8), ("Media & Streaming", 7), ("Storage & FTP", 5),
              ("Gaming", 4), ("Router & Admin", 9), ("Web Services & Blogs", 12), ("IoT & Sensors", 4),
              ("Network Tools & Stats", 6), ("Communication & VoIP", 3), ("Core Services", 1), ("Other", 10)]
ZONES = ["ovra", "athens.ovra", "patras.ovra", "thessaloniki.ovra", "heraklion.ovra", "volos.ovra",
         "ioannina.ovra", "larisa.ovra", "chania.ovra", "kalamata.ovra", "rhodes.ovra", "kavala.ovra"]
HOSTS = 3000
LINKS_PER_PAGE = 5


def stem(rng, consonants, vowels, syllables):
    return "".join(rng.choice(consonants) + rng.choice(vowels) for _ in range(syllables))


def greek_words(rng, s):
    base = stem(rng, GREEK_CONSONANTS, GREEK_VOWELS, rng.randint(2, 3))[:-1]
    accent = rng.randrange(len(base) + 1)
    words = []
    for ending in rng.choice(GREEK_ENDINGS):
        w = base + ending
        i = min(accent, len(w) - 1)
        while i >= 0 and w[i] not in GREEK_TONOS:
            i -= 1
        if i >= 0 and rng.random() < 0.85:
            w = w[:i] + GREEK_TONOS[w[i]] + w[i + 1:]
        words.append(w[:-1] + "ς" if w.endswith("σ") else w)
    return words


def english_words(rng, s):
    base = stem(rng, ENGLISH_CONSONANTS, ENGLISH_VOWELS, rng.randint(2, 3)) + rng.choice("nrstlmd")
    return [base + ending for ending in rng.choice(ENGLISH_ENDINGS)]


def vocabulary(rng, function_words, make):
    """Function words first, then the words of generated stems, each form placed at a
    rank of its own (a stem's forms are spread over the ranks, as inflections are)."""
    words, seen = list(function_words), set(function_words)
    generated = []
    for s in range(VOCABULARY_STEMS):
        for w in make(rng, s):
            if w not in seen:
                seen.add(w)
                generated.append(w)
    rng.shuffle(generated)
    return words + generated


def zipf_cumulative(n):
    return list(itertools.accumulate(1.0 / (r + 1) for r in range(n)))


class Language:
    def __init__(self, words):
        self.words = words
        self.cumulative = zipf_cumulative(len(words))
        # titles leave out the 200 commonest words
        self.title_cumulative = zipf_cumulative(len(words) - 200)

    def draw(self, rng, k):
        return rng.choices(self.words, cum_weights=self.cumulative, k=k)

    def title(self, rng, k):
        return rng.choices(self.words[200:], cum_weights=self.title_cumulative, k=k)


def sentences(rng, languages, greek_share, size):
    """Text of about `size` bytes (UTF-8)."""
    out, length = [], 0
    while length < size:
        language = languages[0] if rng.random() < greek_share else languages[1]
        words = language.draw(rng, rng.randint(6, 18))
        words[0] = words[0][0].upper() + words[0][1:]
        s = " ".join(words) + "."
        out.append(s)
        out.append("" if rng.random() < 1 / 30 else " ")
        length += len(s.encode()) + 1
    return "".join(out).rstrip()


def copy_field(text):
    return text.replace("\\", "\\\\").replace("\t", " ").replace("\n", "\\n")


def hosts(rng):
    """(zone index, hostname) of every host, and each page's host through a Zipf draw."""
    out = []
    for h in range(HOSTS):
        z = min(len(ZONES) - 1, int(len(ZONES) ** rng.random()) - 1)
        out.append((z, f"node{h}.{ZONES[z]}"))
    return out


def page_url(hostname, n):
    return f"http://{hostname}/p{n}.html"


def generate(folder, pages, page_kb):
    rng = random.Random(23)
    greek = Language(vocabulary(rng, GREEK_FUNCTION, greek_words))
    english = Language(vocabulary(rng, ENGLISH_FUNCTION, english_words))
    host_list = hosts(rng)
    host_cumulative = zipf_cumulative(HOSTS)
    with open(os.path.join(folder, "zones.tsv"), "w") as f:
        for i, z in enumerate(ZONES):
            f.write(f"{z}\t10.0.0.{i + 1}\n")
    with open(os.path.join(folder, "dns_records.tsv"), "w") as f:
        for h, (z, name) in enumerate(host_list):
            f.write(f"{z + 1}\t{name}\tA\t10.{h // 65536}.{h // 256 % 256}.{h % 256}\n")
    with open(os.path.join(folder, "words.tsv"), "w") as f:
        for language, name in ((greek, "el"), (english, "en")):
            for rank, w in enumerate(language.words):
                f.write(f"{name}\t{rank}\t{w}\n")
    # Each page's host (a record id) and URL first: links need every URL.
    page_host = [bisect.bisect(host_cumulative, rng.random() * host_cumulative[-1]) for _ in range(pages)]
    urls = [page_url(host_list[h][1], n) for n, h in enumerate(page_host)]
    categories, weights = zip(*CATEGORIES)
    text_bytes = 0
    started = time.monotonic()
    with open(os.path.join(folder, "web_health.tsv"), "w") as f:
        for n in range(pages):
            greek_share = 0.85 if rng.random() < 0.6 else 0.15
            title = " ".join(greek.title(rng, rng.randint(2, 6)) if greek_share > 0.5
                             else english.title(rng, rng.randint(2, 6)))
            content = sentences(rng, (greek, english), greek_share, page_kb * 1024)
            summary = sentences(rng, (greek, english), 0.9, 180) if rng.random() < 0.7 else None
            category = rng.choices(categories, weights)[0] if rng.random() < 0.9 else None
            up = rng.random() >= 0.05
            text_bytes += len(content.encode()) + len(title.encode()) + len((summary or "").encode())
            f.write("\t".join([
                urls[n], str(page_host[n] + 1), "200" if up else "0", copy_field(title),
                "t" if up else "f", "2026-12-01 12:00:00+00", copy_field(content),
                copy_field(category) if category else "\\N", copy_field(summary) if summary else "\\N",
                "Active" if up else "Dead"]) + "\n")
            if n % 20000 == 19999:
                print(f"  {n + 1} pages generated in {time.monotonic() - started:.0f} s", flush=True)
    # Links: log-uniform over a permutation of the pages, so popular pages sit anywhere.
    step = 7919  # prime, not a divisor of any page count used here
    with open(os.path.join(folder, "web_links.tsv"), "w") as f:
        for n in range(pages):
            targets = {(int(pages ** rng.random()) - 1) * step % pages for _ in range(LINKS_PER_PAGE)}
            targets.discard(n)
            for t in sorted(targets):
                f.write(f"{urls[n]}\t{urls[t]}\n")
    with open(os.path.join(folder, "meta.json"), "w") as f:
        json.dump({"version": VERSION, "pages": pages, "page_kb": page_kb, "text_bytes": text_bytes,
                   "hosts": HOSTS, "zones": len(ZONES)}, f)


def main():
    cache, pages, page_kb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    folder = os.path.join(cache, f"v{VERSION}-{pages}p-{page_kb}kb")
    if not os.path.exists(os.path.join(folder, "meta.json")):
        partial = folder + ".partial"
        shutil.rmtree(partial, ignore_errors=True)
        os.makedirs(partial)
        started = time.monotonic()
        print(f"generating {pages} pages of ~{page_kb} KB into {folder}", file=sys.stderr, flush=True)
        sys.stdout, real = sys.stderr, sys.stdout
        generate(partial, pages, page_kb)
        sys.stdout = real
        os.rename(partial, folder)
        print(f"generated in {time.monotonic() - started:.0f} s", file=sys.stderr, flush=True)
    print(folder)


if __name__ == "__main__":
    main()
