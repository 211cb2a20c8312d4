/*
 * Feeds hand-built pages to extractPage and checks what it leaves behind in the database tables,
 * the run's counters, the log and aiQueue. No fetch takes place: page() fills in the PageContext,
 * extract() passes a copy on, and value() or queryRows() reads the result back. Many expected
 * counts are totals rather than differences, so a test, or a case run in a loop, has to begin with
 * SetUp's emptied tables and fresh counters.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/run_state.h"
#include "crawl/crawl.h"
#include "crawl/extract.h"
#include "support/support.h"

using namespace testing_support;

namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// ---------------------------------------------------------------------------
// Storage, against the test database

class Extraction : public DatabaseSuite {
 protected:
  // Also called by hand between the cases of a loop, so it must leave nothing of an earlier page
  // behind.
  void SetUp() override {
    DatabaseSuite::SetUp();
    for (const char* table : {"web_health", "web_links", "media_files", "zones", "dns_records"})
      queryRows(db, std::string("DELETE FROM ") + table);
  }

  static PageContext page(const std::string& url, const std::string& html,
                          const std::string& contentType = "text/html") {
    PageContext p;
    p.job = {7, url, "h", 0};
    p.canonicalURL = cleanURLForDB(url);
    visitedWeb.insertIfAbsent(p.canonicalURL);
    p.status = 200;
    p.contentType = contentType;
    p.body = html;
    return p;
  }

  // Taken by value: the caller's context stays as it was whatever extractPage does to its own.
  static void extract(PageContext p) { extractPage(p); }

  std::string value(const std::string& sql) { return queryValue(db, sql); }
};

// The limit lies between 4 and 5 bytes of trimmed text: " abcd " trims to 4 and is skipped,
// "abcde" is alive. Bytes count, not letters, so the three letters of "αβγ" make 6 and pass. A
// title alone is enough, and text inside nav counts as nothing.
TEST_F(Extraction, LivenessCountsBytesOfTrimmedTextOrATitle) {
  const struct {
    std::string html;
    bool alive;
    std::string logged;  // the SKIPPED-EMPTY line of a page that is not alive
  } cases[] = {
      {"<body> abcd </body>", false,
       "[⚠️ SKIPPED-EMPTY] URL: http://h/p | Βρήκε κείμενο μήκους: 4 | "
       "Τίτλος: "
       "''"},
      {"<body>abcde</body>", true, ""},
      {"<body>αβγ</body>", true, ""},
      {"<title>T</title><body></body>", true, ""},
      {"<body><nav>lots of navigation text</nav></body>", false,
       "[⚠️ SKIPPED-EMPTY] URL: http://h/p | Βρήκε κείμενο μήκους: 0 | "
       "Τίτλος: "
       "''"},
  };
  for (const auto& c : cases) {
    // The counts below are absolute (0 or 1), so each case needs empty tables, counters and queue.
    SetUp();
    extract(page("http://h/p", c.html));
    EXPECT_EQ(value("SELECT count(*) FROM web_health"), c.alive ? "1" : "0") << c.html;
    EXPECT_EQ(sitesActive.load(), c.alive ? 1 : 0) << c.html;
    EXPECT_EQ(sitesSkipped.load(), c.alive ? 0 : 1) << c.html;
    EXPECT_EQ(aiQueue.size(), c.alive ? 1u : 0u) << c.html;
    if (c.alive)
      EXPECT_TRUE(logContains("[✅ ALIVE] Active Node: http://h/p")) << c.html;
    else
      EXPECT_TRUE(logContains(c.logged)) << c.html;
  }
}

TEST_F(Extraction, LivePageIsStoredAndQueuedForClassification) {
  // 300 words of 4 Greek letters and a blank: 1,500 characters but 2,700 bytes, so a cut by
  // characters and a cut by bytes give different previews.
  const std::string body = repeat("λέξη ", 300);
  extract(
      page("http://h/p",
           "<html><head><title> Σελίδα </title><meta name=description content='About it'></head>"
           "<body><p>" +
               body + "</p></body></html>"));
  const std::vector<Row> rows = queryRows(
      db,
      "SELECT dns_record_id, url, status_code, page_title, is_up, full_content FROM web_health");
  ASSERT_EQ(rows.size(), 1u);
  const std::string text = body.substr(0, body.size() - 1);  // the trailing blank goes
  EXPECT_EQ(rows[0], (Row{"7", "http://h/p", "200", "Σελίδα", "t", text}));
  EXPECT_EQ(aiPending.load(), 1);
  ASSERT_EQ(aiQueue.size(), 1u);
  const AIJob job = aiQueue.take();
  EXPECT_EQ(job.URL, "http://h/p");
  EXPECT_EQ(job.Title, "Σελίδα");
  EXPECT_EQ(job.MetaDesc, "About it");
  // The preview is the first 400 characters, 80 words of 5 characters each, which is 720 bytes.
  // Its last character is a blank, and the cut leaves it in place: the substr takes that blank off
  // and the + puts it back.
  EXPECT_EQ(job.Preview, repeat("λέξη ", 80).substr(0, repeat("λέξη ", 80).size() - 1) + " ");
}

TEST_F(Extraction, CrawlingAgainRefreshesTheTextAndKeepsRecordAndClassification) {
  extract(page("http://h/p", "<title>Old</title><body>old text</body>"));
  // Stands in for a classifier's result, and lowers is_up so that the "t" expected below can only
  // come from the second extraction.
  queryRows(
      db,
      "UPDATE web_health SET category = 'Gaming', ai_summary = 'sum', activity_status = 'Active', "
      "is_up = false");
  PageContext again = page("http://h/p", "<title>New</title><body>new text</body>");
  // Record 99 and status 201 differ from the first crawl's 7 and 200 to show that the existing row
  // keeps its first values for both, while title, text and is_up are replaced.
  again.job.RecordID = 99;
  again.status = 201;
  extract(again);
  EXPECT_EQ(
      queryRows(db,
                "SELECT dns_record_id, status_code, page_title, is_up, full_content, category, "
                "ai_summary, activity_status FROM web_health"),
      (std::vector<Row>{{"7", "200", "New", "t", "new text", "Gaming", "sum", "Active"}}));
}

TEST_F(Extraction, GreekPagesAreDecodedBeforeParsing) {
  // "Γεια σου" in windows-1253, declared by a meta element only.
  extract(page("http://h/a",
               "<meta charset=windows-1253><title>\xC3\xE5\xE9\xE1</title><body>\xC3\xE5\xE9\xE1 "
               "\xF3\xEF\xF5</body>"));
  EXPECT_EQ(value("SELECT page_title || '|' || full_content FROM web_health"), "Γεια|Γεια σου");
  // The header wins and claims UTF-8: the windows-1253 bytes vanish.
  extract(page("http://h/b", "<title>ok</title><body>abc \xC3\xE5\xE9\xE1 def</body>",
               "text/html; charset=utf-8"));
  // Dropping the four bytes leaves two blanks next to each other, which are stored as one.
  EXPECT_EQ(value("SELECT full_content FROM web_health WHERE url = 'http://h/b'"), "abc def");
}

TEST_F(Extraction, ImagesAreStoredResolvedAgainstTheQueuedURL) {
  // The job was queued as http://h/old/ (a redirect may have led elsewhere). The "DATA:"
  // test is case-sensitive, so that image is stored.
  extract(
      page("http://h/old/?sid=1",
           "<body><nav><img src='x.png' alt=' Logo '></nav>"
           "<img src='ab'><img src='a.p'><img src='data:image/png;base64,AAAA'>"
           "<img src='DATA:image/png;base64,AAAA'><img src='y.png?sid=2#frag'><img src=' /z.png'>"
           "<img src='x.png'><img src='http://[::1'></body>"));
  // The source is the cleaned URL, without "?sid=1", while an image's own query and fragment stay.
  // The leading blank of " /z.png" is not trimmed but becomes %20, which makes the path a relative
  // one under /old/. The second x.png has no alt text, yet the row keeps "Logo". An image inside
  // nav is stored although nav text does not count as page text.
  EXPECT_EQ(
      queryRows(
          db,
          "SELECT source_url, media_url, media_type, alt_text FROM media_files ORDER BY media_url"),
      (std::vector<Row>{
          {"http://h/old/", "data:image/png;base64,AAAA", "image",
           ""},  // the scheme is lower-cased
          {"http://h/old/", "http://h/old/%20/z.png", "image", ""},
          {"http://h/old/", "http://h/old/a.p", "image", ""},
          {"http://h/old/", "http://h/old/x.png", "image", "Logo"},
          {"http://h/old/", "http://h/old/y.png?sid=2#frag", "image", ""},
      }));
  // The six are x.png twice, a.p, the DATA: image, y.png and " /z.png". Left out are "ab" (two
  // characters, where the three of "a.p" suffice), the lower-case data: image and the URL with the
  // unclosed bracket.
  EXPECT_EQ(mediaFound.load(), 6);    // x.png twice: every insert issued counts
  EXPECT_EQ(sitesSkipped.load(), 1);  // not alive, yet its images stay
}

TEST_F(Extraction, ImagesResolveAgainstThePagesBase) {
  extract(page("http://h/old/page",
               "<head><base href='../static/'><base href='/other/'></head>"
               "<body><img src='x.png'><img src='/y.png'><img src='http://i.ovra/z.png'></body>"));
  EXPECT_EQ(
      queryRows(db, "SELECT media_url FROM media_files ORDER BY media_url"),
      (std::vector<Row>{{"http://h/static/x.png"}, {"http://h/y.png"}, {"http://i.ovra/z.png"}}));
}

TEST_F(Extraction, APageWhoseURLTheKeyCannotHoldGetsItsErrorLine) {
  // 3,000 letters that do not compress: more than a btree entry holds.
  std::string url = "http://h/";
  // A fixed seed gives the same URL on every run. The unsigned arithmetic wraps around by
  // definition, and "& 31" picks one of the first 32 characters, a to z and 0 to 5, so the index
  // stays inside the literal.
  uint32_t x = 12345;
  while (url.size() < 3000)
    url += "abcdefghijklmnopqrstuvwxyz0123456789"[(x = x * 1103515245 + 12345) >> 16 & 31];
  extract(page(url, "<title>Long</title><body>text <a href='/next'>n</a></body>"));
  EXPECT_EQ(
      logCount("[❌ DB ERROR] Αποτυχία αποθήκευσης σελίδας '" + url + "': ERROR: index row size"),
      1u);
  EXPECT_EQ(value("SELECT count(*) FROM web_health"), "0");
  // The page is still classified and its links followed, as after any failed upsert.
  EXPECT_EQ(aiQueue.size(), 1u);
  EXPECT_EQ(value("SELECT count(*) FROM web_links WHERE target_url = 'http://h/next'"), "1");
}

TEST_F(Extraction, BodyThatCouldNotBeReadIsDroppedWithALineNamingIt) {
  PageContext p = page("http://h/p", "<title>T</title><body>text <img src='x.png'></body>");
  // The error alone decides: the body here is complete, with a title, text and an image, and still
  // none of it is stored or counted.
  p.bodyError = "connection reset";
  extract(p);
  EXPECT_EQ(value("SELECT count(*) FROM web_health"), "0");
  EXPECT_EQ(value("SELECT count(*) FROM media_files"), "0");
  EXPECT_EQ(sitesActive.load() + sitesSkipped.load() + mediaFound.load(), 0);
  EXPECT_EQ(logLines().size(), 1u);
  EXPECT_EQ(logCount("[⚠️ SKIPPED-BODY] URL: http://h/p | Body not read to its end: "
                     "connection reset"),
            1u);
}

}  // namespace
