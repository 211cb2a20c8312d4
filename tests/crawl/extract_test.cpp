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

PageFacts facts(const std::string& html) {
  const std::optional<PageFacts> f = readPage(html);
  EXPECT_TRUE(f.has_value());
  return f.value_or(PageFacts{});
}

// ---------------------------------------------------------------------------
// What a page yields, without storage

TEST(ReadPage, BodyTextJoinsTextNodesAndCollapsesWhiteSpace) {
  const struct {
    std::string body;
    std::string text;
  } cases[] = {
      {"<p>a\n\t  b</p>", "a b"},
      {"<p>one</p><p>two</p>", "onetwo"},
      {"  <p> lead\u00A0\u00A0and\u3000trail </p>\n", "lead and trail"},
      {"<p>x<!-- hidden -->y</p>", "xy"},
      {"<template><p>in template</p></template>", "in template"},
      {"<math><mi><![CDATA[cdata]]></mi></math>", "cdata"},
      {"<p>καλημέρα   κόσμε</p>", "καλημέρα κόσμε"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        facts("<html><head><title>t</title></head><body>" + c.body + "</body></html>").bodyText,
        c.text)
        << c.body;
}

TEST(ReadPage, RemovedElementsLoseTextAndLinksButKeepImagesAndTitles) {
  for (const char* tag : {"nav", "header", "footer", "aside", "script", "style", "noscript",
                          "iframe", "svg", "canvas"}) {
    const std::string t = tag;
    const PageFacts f = facts("<body><p>keep</p><" + t + ">gone <a href='/x'>link</a></" + t +
                              "><a href='/y'>y</a></body>");
    EXPECT_EQ(f.bodyText, "keepy") << tag;
    EXPECT_EQ(f.links, std::vector<std::string>{"/y"}) << tag;
  }
  const PageFacts f = facts(
      "<body><nav><img src='/n.png'></nav><header><img src='/h.png'></header><footer><img "
      "src='/f.png'></footer>"
      "<aside><img src='/a.png'></aside><svg><title>Logo</title></svg><p>text</p></body>");
  ASSERT_EQ(f.images.size(), 4u);
  EXPECT_EQ(f.images[0].src, "/n.png");
  EXPECT_EQ(f.images[3].src, "/a.png");
  EXPECT_EQ(f.title, "Logo");
  EXPECT_EQ(f.bodyText, "text");
}

TEST(ReadPage, NoscriptContentIsNeitherTextNorFollowedWhereverItStands) {
  const struct {
    const char* name;
    std::string html;
  } cases[] = {
      {"in the head",
       "<html><head><noscript><div>Enable JS</div><a href=/nojs>x</a></noscript></head>"
       "<body>Body text <a href=/ok>ok</a></body>"},
      {"in the head, with its own text first",
       "<head><title>T</title><NOSCRIPT>Enable JS<a href=/nojs>x</a></NOSCRIPT></head>Body text <a "
       "href=/ok>ok</a>"},
      {"in the body",
       "<body>Body text <noscript><p>Enable JS <a href=/nojs>x</a></p></noscript><a "
       "href=/ok>ok</a>"},
      {"inside a table",
       "<table><tr><td>Body text <noscript><tr><td>Enable JS<a href=/nojs>x</a></noscript>"
       "<a href=/ok>ok</a></table>"},
  };
  for (const auto& c : cases) {
    const PageFacts f = facts(c.html);
    EXPECT_EQ(f.bodyText, "Body text ok") << c.name;
    EXPECT_EQ(f.links, std::vector<std::string>{"/ok"}) << c.name;
  }
  // Only real tags count: the word inside a comment, a script or a value starts nothing.
  const PageFacts f = facts(
      "<body><!-- <noscript> --><script>s='<noscript>'</script>"
      "<p title='<noscript>'>Body text <a href=/ok>ok</a></p>");
  EXPECT_EQ(f.bodyText, "Body text ok");
  EXPECT_EQ(f.links, std::vector<std::string>{"/ok"});
  // Images inside still count.
  EXPECT_EQ(facts("<head><noscript><img src=/pixel.gif></noscript></head>").images.size(), 1u);
}

TEST(ReadPage, TitleJoinsEveryTitleElementThenTrims) {
  EXPECT_EQ(
      facts("<head><title> First </title></head><body><svg><title>Second </title></svg></body>")
          .title,
      "First Second");
  EXPECT_EQ(facts("<head><title>\u00A0 \n</title></head>").title, "");
}

TEST(ReadPage, MetaDescriptionIsTheFirstExactMatch) {
  EXPECT_EQ(facts("<meta name=Description content=no><meta name=description content=' yes '>"
                  "<meta name=description content=later>")
                .metaDescription,
            " yes ");
  EXPECT_EQ(facts("<meta name=Description content=no>").metaDescription, "");
  EXPECT_EQ(facts("<meta name=description><meta name=description content=later>").metaDescription,
            "");
}

TEST(ReadPage, ImagesAndLinksComeInDocumentOrderWithTheirFirstAttribute) {
  const PageFacts f = facts(
      "<body><a>no href</a><img src='x.png' src='y.png' alt='  Logo  '><img alt=no-src>"
      "<a href='/1' href='/2'>1</a><img src=z.png><a href='#top'>top</a></body>");
  ASSERT_EQ(f.images.size(), 2u);
  EXPECT_EQ(f.images[0].src, "x.png");
  EXPECT_EQ(f.images[0].alt, "Logo");
  EXPECT_EQ(f.images[1].alt, "");
  EXPECT_EQ(f.links, (std::vector<std::string>{"", "/1", "#top"}));
}

TEST(ReadPage, DeeplyNestedPageIsWalkedWithoutRecursion) {
  const int depth = 9000;  // below the nesting cap
  const PageFacts f = facts("<body>" + repeat("<span>", depth) + "deep<a href='/d'>x</a>" +
                            repeat("</span>", depth));
  EXPECT_EQ(f.bodyText, "deepx");
  EXPECT_EQ(f.links, std::vector<std::string>{"/d"});
}

TEST(ReadPage, HostileNestingIsCutBeforeParsing) {
  const std::string top = "<body><p>top <a href='/t'>t</a></p>";
  const PageFacts f = facts(top + repeat("<div>", 50000) + "bottom<a href='/b'>b</a>");
  EXPECT_EQ(f.bodyText, "top t");
  EXPECT_EQ(f.links, std::vector<std::string>{"/t"});
}

TEST(NestingCut, CutsOnlyWhereElementsReallyNest) {
  const int n = 12000;  // more than the cap
  const struct {
    const char* name;
    std::string html;
    bool cut;
  } cases[] = {
      {"nested divs", repeat("<div>", n), true},
      {"nested formatting", repeat("<b class='x'>", n), true},
      {"self-closing syntax means nothing in HTML", repeat("<div/>", n), true},
      {"closed elements", repeat("<div><span>x</span></div>", n), false},
      {"unclosed paragraphs", repeat("<p>x", n), false},
      {"unclosed list items and cells",
       "<ul>" + repeat("<li>x", n) + "</ul><table>" + repeat("<tr><td>x", n), false},
      {"unclosed links", repeat("<a href='/x'>x", n), false},
      {"void elements", repeat("<br><img src=x><input>", n), false},
      {"self-closing SVG shapes", "<svg>" + repeat("<path d='M0 0'/>", n) + "</svg>", false},
      {"tags inside a script", "<script>" + repeat("s += '<div>';", n) + "</script>", false},
      {"tags inside a comment", "<!--" + repeat("<div>", n) + "-->", false},
      {"'>' inside a quoted attribute", repeat("<div title='>'></div>", n), false},
      {"end tag closes what it encloses", repeat("<section><div><span>x</section>", n), false},
  };
  for (const auto& c : cases) {
    const size_t at = nestingCut(c.html);
    if (c.cut)
      EXPECT_LT(at, c.html.size()) << c.name;
    else
      EXPECT_EQ(at, c.html.size()) << c.name;
  }
}

std::string numbered(std::string_view before, std::string_view after, int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::string(before) + std::to_string(i) + std::string(after);
  return out;
}

// Long pages whose tree stays shallow, because each row's start closes the row before
// (an li the open li, a block the open paragraph, a cell the open cell), or because
// the tree builder reopens at most three alike formatting elements. None is cut: each
// keeps its last item, its trailing text and its last link.
TEST(NestingCut, LongShallowPagesKeepTheirEnd) {
  const int n = 12000;  // rows, each opening more than one element it never closes
  const std::string tail = "the end <a href='/last'>last</a>";
  const struct {
    const char* name;
    std::string html;
  } cases[] = {
      {"list items around spans", "<ul>" + numbered("<li><span>item ", "", n)},
      {"list items around divs", "<ul>" + numbered("<li><div>item ", "", n)},
      {"paragraphs around fonts", numbered("<p><font face=x>item ", "", n)},
      {"paragraphs around bold and italics", numbered("<p><b><i>item ", "", n)},
      {"paragraphs closed by headings and lists", numbered("<p><span>a<h2>item ", "</h2>", n)},
      {"rows of cells around divs", "<table>" + numbered("<tr><td><div>item ", "", n)},
      {"cells around spans", "<table><tr>" + numbered("<td><span>item ", "", n)},
      {"rows of header cells", "<table><tbody>" + numbered("<tr><th><p><span>item ", "", n)},
      {"definition lists", "<dl>" + numbered("<dt><span>item ", "<dd><span>def", n)},
      {"options", "<select>" + numbered("<option><span>item ", "", n) + "</select>"},
      {"unclosed links around spans", numbered("<a href='/x'><span>item ", "", n)},
      {"spans closed by a block end", numbered("<div><span><b>item ", "</div>", n)},
      {"end tag stopped by a special element", numbered("<div><span>item ", "</span></div>", n)},
      {"nested tables closed by their rows", numbered("<table><tr><td>item ", "</table>", n)},
      {"svg left for an html element", numbered("<p><svg><g><g><p>item ", "", n)},
  };
  for (const auto& c : cases) {
    const std::string html = c.html + tail;
    EXPECT_EQ(nestingCut(html), html.size()) << c.name;
    const PageFacts f = facts(html);
    EXPECT_NE(f.bodyText.find("item " + std::to_string(n)), std::string::npos) << c.name;
    EXPECT_TRUE(f.bodyText.ends_with("the end last")) << c.name;
    ASSERT_FALSE(f.links.empty()) << c.name;
    EXPECT_EQ(f.links.back(), "/last") << c.name;
  }
}

// What the tree builder really nests past the cap is still cut.
TEST(NestingCut, PagesThatReallyNestAreCut) {
  const int n = 12000;
  const struct {
    const char* name;
    std::string html;
  } cases[] = {
      {"formatting elements alike", repeat("<b>", n)},
      {"formatting reopened in each paragraph, each different",
       numbered("<p><font size=", ">x", n)},
      {"lists inside list items", repeat("<ul><li>", n)},
      {"tables inside cells", repeat("<table><tr><td>", n)},
      {"svg groups", "<svg>" + repeat("<g>", n)},
      {"end tags that meet a special element first", repeat("<span><div></span>", n)},
  };
  for (const auto& c : cases) EXPECT_LT(nestingCut(c.html), c.html.size()) << c.name;
}

TEST(Preview, CutsAfter400CodePointsNeverInsideALetter) {
  EXPECT_EQ(previewOf(std::string(1000, 'a')), std::string(400, 'a'));
  EXPECT_EQ(previewOf(repeat("α", 1000)), repeat("α", 400));
  EXPECT_EQ(previewOf("short"), "short");
}

// ---------------------------------------------------------------------------
// Storage, against the test database

class Extraction : public DatabaseSuite {
 protected:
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

  static void extract(PageContext p) { extractPage(p); }

  std::string value(const std::string& sql) { return queryValue(db, sql); }
};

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
  EXPECT_EQ(job.Preview, repeat("λέξη ", 80).substr(0, repeat("λέξη ", 80).size() - 1) + " ");
}

TEST_F(Extraction, CrawlingAgainRefreshesTheTextAndKeepsRecordAndClassification) {
  extract(page("http://h/p", "<title>Old</title><body>old text</body>"));
  queryRows(
      db,
      "UPDATE web_health SET category = 'Gaming', ai_summary = 'sum', activity_status = 'Active', "
      "is_up = false");
  PageContext again = page("http://h/p", "<title>New</title><body>new text</body>");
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
  EXPECT_EQ(mediaFound.load(), 6);    // x.png twice: every insert issued counts
  EXPECT_EQ(sitesSkipped.load(), 1);  // not alive, yet its images stay
}

TEST_F(Extraction, APageWhoseURLTheKeyCannotHoldGetsItsErrorLine) {
  // 3,000 letters that do not compress: more than a btree entry holds.
  std::string url = "http://h/";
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

TEST_F(Extraction, BodyThatCouldNotBeReadLeavesNoTrace) {
  PageContext p = page("http://h/p", "<title>T</title><body>text <img src='x.png'></body>");
  p.bodyError = "connection reset";
  extract(p);
  EXPECT_EQ(value("SELECT count(*) FROM web_health"), "0");
  EXPECT_EQ(value("SELECT count(*) FROM media_files"), "0");
  EXPECT_EQ(sitesActive.load() + sitesSkipped.load() + mediaFound.load(), 0);
  EXPECT_TRUE(logLines().empty());
}

}  // namespace
