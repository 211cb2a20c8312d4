"""How the test network's stand-in for the AI provider classifies a page.

The stand-in and the generator share these rules, so expected.json can say which
category and summary every page gets. The category comes from the first keyword
found in the title, then in the text; the summary is the first words of the title
(of the text when there is no title).
"""

# Checked in this order; the first keyword that occurs (lower case) wins.
KEYWORDS = [
    ("welcome to nginx", "Default Page"),
    ("router", "Router & Admin"),
    ("traffic", "Network Tools & Stats"),
    ("statistics", "Network Tools & Stats"),
    ("radio", "Media & Streaming"),
    ("ραδιόφωνο", "Media & Streaming"),
    ("torrent", "P2P & Torrents"),
    ("fichiers", "Storage & FTP"),
    ("files", "Storage & FTP"),
    ("φόρουμ", "Forums & Communities"),
    ("forum", "Forums & Communities"),
    ("voip", "Communication & VoIP"),
    ("игры", "Gaming"),
    ("game", "Gaming"),
    ("sensoren", "IoT & Sensors"),
    ("sensor", "IoT & Sensors"),
    ("blog", "Web Services & Blogs"),
]

SUMMARY_WORDS = 6


def category_of(text):
    lower = text.lower()
    for keyword, category in KEYWORDS:
        if keyword in lower:
            return category
    return None


def classify(title, content):
    """(category, summary, status) for a page's title and text preview."""
    category = category_of(title) or category_of(content) or "Other"
    words = (title.split() or content.split())[:SUMMARY_WORDS]
    summary = "Σελίδα: " + " ".join(words)
    return category, summary, "Active"
