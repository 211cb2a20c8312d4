// Hostile pages through the whole path a crawl worker takes: fetched from a local
// server, decoded, parsed, stored and their links followed. Whatever the bytes, the
// worker comes back, PostgreSQL accepts every value it is given, and the log and the
// database hold valid UTF-8 only.
#include <gtest/gtest.h>

#include <zlib.h>

#include <chrono>
#include <string>

#include "core/log.h"
#include "core/run_state.h"
#include "crawl/crawl.h"
#include "crawl/fetch.h"
#include "crawl/page_context.h"
#include "crawl/test_server.h"
#include "page/page.h"
#include "support/support.h"

using namespace testing_support;
using namespace crawltest;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Valid UTF-8 with no NUL, the only text PostgreSQL takes into a text column.
bool storable(const std::string& s) {
  // Each turn handles one whole character, so i always stands on what should be a lead byte.
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    // The top bits of the lead byte give the length: 110 means 2 bytes, 1110 means 3, 11110 means
    // 4. For example 0xCE >> 5 is 6, so two bytes. A continuation byte such as 0x80 matches none
    // of these and gets 0, which is refused below.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Checking i + n here keeps the loop below from reading past the end when the last character
    // is cut short.
    if (c == 0 || n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Runs real crawl jobs against a server on this machine. A test sets a route, calls crawl(), and
// then reads the database, the counters and the log.
class HostilePages : public DatabaseSuite {
 protected:
  void SetUp() override {
    DatabaseSuite::SetUp();
    {
      // The inner block lets the write handle go as soon as the limits are set, instead of holding
      // it for the rest of SetUp.
      auto live = cfg.write();
      live->MaxDepth = 5;
      live->MaxPagesPerHost = 1000;
    }
    // Fetched pages go on to extractPage before processSpider returns, so the tests can query the
    // tables right after crawl().
    setPageHandoff(extractPage);
    for (const char* table : {"web_health", "web_links", "media_files"})
      queryRows(db, std::string("DELETE FROM ") + table);
  }

  // The limit bounds the fetch. Only the stalling page passes a shorter one, so that its test need
  // not wait for the full time.
  void crawl(const std::string& path, std::chrono::milliseconds limit = kFetchTimeLimit) {
    processSpider(SpiderJob{7, server.base() + path, "127.0.0.1", 0}, limit);
  }

  // A value that PostgreSQL refuses shows up as a "DB ERROR" line rather than as a failed call, so
  // the log is where to look for it. The lines themselves must be valid text too.
  void expectNoDatabaseError() {
    for (const std::string& line : logLines()) {
      EXPECT_EQ(line.find("DB ERROR"), std::string::npos) << line;
      EXPECT_TRUE(storable(line)) << line;
    }
  }

  TestServer server;
};

// What follows the cut is lost, "bottom" and its link /b included, but the page still counts as
// alive with the text and link that came before.
TEST_F(HostilePages, PageNested100000LevelsDeepIsStoredFromWhatComesBeforeTheCut) {
  server.route(
      "/deep",
      html("<html><head><title>Deep</title></head><body><p>top text <a href='/t'>t</a></p>" +
           repeat("<div>", 100000) + "bottom <a href='/b'>b</a>" + repeat("</div>", 100000)));
  const auto began = std::chrono::steady_clock::now();
  crawl("/deep");
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // The time is only recorded with the test's results; no limit is asserted on it.
  RecordProperty("seconds", std::to_string(took));

  EXPECT_EQ(queryRows(db, "SELECT page_title, full_content FROM web_health"),
            (std::vector<Row>{{"Deep", "top text t"}}));
  EXPECT_EQ(queryValue(db, "SELECT string_agg(target_url, ' ') FROM web_links"),
            server.base() + "/t");
  EXPECT_EQ(sitesActive.load(), 1);
  expectNoDatabaseError();
}

std::string gzipped(const std::string& text) {
  z_stream z{};
  // 31 is zlib's largest window, 15, plus 16, which asks for a gzip wrapper instead of the zlib
  // one.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  // compressBound allows for the shorter zlib wrapper. The 32 extra bytes make room for the gzip
  // header and trailer, so that a single deflate call with Z_FINISH can complete.
  std::string out(compressBound(text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = text.size();
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = out.size();
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The header tells the client to unpack the body, so a small reply can grow far beyond its size on
// the wire.
Reply gzipReply(const std::string& text) {
  Reply r = html(gzipped(text));
  r.headers.push_back({"Content-Encoding", "gzip"});
  return r;
}

// Pages that would cost the daemon hundreds of megabytes are stored within the fixed
// limits or dropped with a line that names them; either way the worker comes back.
TEST_F(HostilePages, EveryPageCostsNoMoreThanItsLimits) {
  Reply stalls = html("");
  stalls.generatedBytes = 1 << 20;
  // The body stops after 10,000 of its 1 MiB, so nothing but the time limit can end the fetch.
  stalls.stallAfterBytes = 10000;
  std::string links = "<title>L</title><body><a href=/first>f</a>";
  // None of these anchors has an href. They only use up the parser's limits, so that /last comes
  // too late to be kept while /first is.
  for (int i = 0; i < 1000000; ++i) links += "<a>";
  links += "<a href=/last>l</a>";
  std::string longLinks = "<title>Five</title><body>";
  // Five links of 1 MiB stay below the 8 MiB body limit, so this page is parsed and not dropped.
  for (int i = 0; i < 5; ++i) longLinks += "<a href=/" + std::string(1 << 20, 'a') + ">a</a>";
  const std::string tooLarge = "Body not read to its end: body larger than 8 MiB";
  // The body limit applies to unpacked bytes: 15 << 20 repeats of the 4 bytes "<p>x" make 60 MiB.
  // The page of (2 << 20) - 16 repeats is 64 bytes short of 8 MiB, which leaves room for its 22
  // bytes of title and body tags, so it just fits.
  const struct {
    const char* name;
    Reply reply;
    std::string line;  // the start of the line that names a dropped page; empty: stored
    std::chrono::milliseconds limit = kFetchTimeLimit;
  } cases[] = {
      {"60 KB of gzip that unpacks to 60 MiB of <p>x",
       gzipReply("<title>B</title><body>" + repeat("<p>x", 15 << 20)), tooLarge},
      {"a body that stalls", stalls, "Body not read to its end: Operation timed out after ", 500ms},
      {"a 60 MB title", gzipReply("<title>" + std::string(60000000, 't') + "</title>"), tooLarge},
      {"a title of 20,000 bytes", html("<title>" + std::string(20000, 't') + "</title>text"),
       "Title longer than 16384 bytes"},
      {"8 MiB of <p>x", html("<title>P</title><body>" + repeat("<p>x", (2 << 20) - 16)), ""},
      {"a million links", html(links), ""},
      {"five links of 1 MiB each", html(longLinks), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // A dropped page must leave exactly one line, so lines from earlier cases have to go.
    clearLog();
    server.route("/page", c.reply);
    crawl("/page", c.limit);
    const std::string url = server.base() + "/page";
    const std::vector<Row> rows =
        queryRows(db,
                  "SELECT length(page_title), length(full_content), left(full_content, 8) "
                  "FROM web_health");
    if (c.line.empty()) {
      ASSERT_EQ(rows.size(), 1u);
      // length() counts characters, but the pages stored here are plain ASCII, so it equals the
      // number of bytes.
      EXPECT_LE(std::stoul(*rows[0][0]), kMaxTitleBytes);
      EXPECT_LE(std::stoul(*rows[0][1]), kMaxTextBytes);
      EXPECT_EQ(logCount("[✅ ALIVE] Active Node: " + url), 1u);
    } else {
      EXPECT_TRUE(rows.empty());
      const std::string tag = c.line.starts_with("Title") ? "[⚠️ SKIPPED-TITLE] URL: "
                                                          : "[⚠️ SKIPPED-BODY] URL: ";
      EXPECT_EQ(logCount(tag + url + " | " + c.line), 1u);
      EXPECT_EQ(logLines().size(), 1u);
    }
    EXPECT_LE(std::stoul(queryValue(db, "SELECT count(*) FROM web_links")), kMaxPageLinks);
    for (const std::string& line : logLines()) EXPECT_LE(line.size(), kMaxLogLineBytes);
    expectNoDatabaseError();
  }
  // What was kept of the pages that were stored is their beginning.
  SetUp();
  // The indexes 4 and 5 used from here on name rows of the table above, "8 MiB of <p>x" and "a
  // million links", so a case added before them shifts both.
  server.route("/px", cases[4].reply);
  crawl("/px");
  const std::string text = queryValue(db, "SELECT full_content FROM web_health");
  EXPECT_GT(text.size(), 100000u);
  // Each "<p>x" takes at least two nodes, the element and its text, so the number of x's kept
  // stays under half the node limit.
  EXPECT_LT(text.size(), kMaxPageNodes / 2);
  EXPECT_EQ(text.find_first_not_of('x'), std::string::npos);
  SetUp();
  server.route("/links", cases[5].reply);
  crawl("/links");
  EXPECT_EQ(queryValue(db, "SELECT string_agg(target_url, ' ') FROM web_links"),
            server.base() + "/first");
}

// A job URL of megabytes (a name server or a page can hand out such a name) gives a
// log line of at most 8 KiB that still names the page and the failure.
TEST_F(HostilePages, AHugeURLIsCutInItsLogLine) {
  const std::string url = server.base() + "/" + std::string(4 << 20, 'u');
  processSpider(SpiderJob{7, url, "127.0.0.1", 0});
  const std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LE(lines[0].size(), kMaxLogLineBytes);
  const std::string prefix = server.base() + "/uuuu";
  const size_t at = lines[0].find(prefix);
  ASSERT_NE(at, std::string::npos) << lines[0].substr(0, 300);
  // The tag begins at offset 11, after the prefix every log line carries. Either failure will do:
  // no usable answer, or an HTTP error for so long a request.
  EXPECT_TRUE(lines[0].find("[❌ DEAD] ") == 11 || lines[0].find("[⚠️ HTTP ERROR] ") == 11)
      << lines[0].substr(0, 300);
  const size_t marker = lines[0].find("[… ", at);
  ASSERT_NE(marker, std::string::npos);
  // Only u's may stand between the start of the URL and the marker, which shows that the beginning
  // was kept and the cut fell inside the URL.
  EXPECT_EQ(lines[0].find_first_not_of('u', at + prefix.size()), marker);
  EXPECT_NE(lines[0].find(" bytes cut]", marker), std::string::npos);
}

TEST_F(HostilePages, InvalidEncodingsAreStoredAsValidText) {
  // The s suffix keeps the zero bytes, at which a plain literal would end. The bytes 00 D8 are the
  // code unit 0xD800, which needs a low surrogate after it but is followed by "x".
  const std::string utf16le = "\xFF\xFE<\0t\0i\0t\0l\0e\0>\0"s + "\x00\xD8"s +  // a lone surrogate
                              "x\0<\0/\0t\0i\0t\0l\0e\0>\0b\0o\0d\0y\0 \0t\0e\0x\0t\0"s +
                              "\x41";  // odd length
  const struct {
    const char* name;
    const char* contentType;
    // A std::string, since some bodies contain NUL bytes and a char pointer would lose what
    // follows the first one.
    std::string body;
  } cases[] = {
      {"broken UTF-8 declared as UTF-8", "text/html; charset=utf-8",
       "<title>a\xFF\xFE"
       "b</title><body>c\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80 d\xE2\x82 body text</body>"},
      {"NUL bytes in text, title, attributes and links", "text/html",
       "<title>t\0i</title><body>x\0y body text <img src='/i\0.png' alt='a\0b'><a href='/l\0k'>l</a></body>"s},
      {"unknown charset label", "text/html; charset=x-no-such-thing\xFF",
       "<title>\xE9t\xE9</title><body>\x80\x81\x8D body text</body>"},
      {"UTF-16 with a lone surrogate and an odd length", "text/html; charset=utf-16le", utf16le},
      {"ISO-2022-JP with broken escapes", "text/html; charset=iso-2022-jp",
       "<title>\x1B$B\x7F\x7F\x1B(J\x1B$</title><body>\x1B$B%F%9%H\x1B body text\x0E\x0F</body>"},
      {"truncated GB18030 sequences", "text/html; charset=gbk",
       "<title>\x81\x30</title><body>\x81\x30\x81 body text \xFF</body>"},
      {"meta charset naming a replacement encoding", "text/html",
       "<meta charset=iso-2022-kr><title>k</title><body>\x0E\x41\x41 body text</body>"},
      {"x-user-defined", "text/html; charset=x-user-defined",
       "<title>\x80\xFF</title><body>\xC0\xC1 body text</body>"},
  };
  for (const auto& c : cases) {
    SetUp();
    Reply reply = html(c.body, c.contentType);
    server.route("/page", reply);
    crawl("/page");
    SCOPED_TRACE(c.name);
    // Joining columns with || gives NULL if one of them is NULL, so the check fails on a missing
    // value as well as on bad text.
    for (const Row& row : queryRows(db,
                                    "SELECT url || page_title || full_content FROM web_health "
                                    "UNION ALL SELECT media_url || alt_text FROM media_files "
                                    "UNION ALL SELECT target_url FROM web_links"))
      EXPECT_TRUE(row[0] && storable(*row[0])) << (row[0] ? *row[0] : "NULL");
    // With no rows the loop above would check nothing. This shows that the page did get as far as
    // being judged alive or empty.
    EXPECT_EQ(sitesActive.load() + sitesSkipped.load(), 1);
    expectNoDatabaseError();
  }
}

}  // namespace
