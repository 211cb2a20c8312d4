// The skimmed page the parser reads (text runs as placeholders, script and style bodies
// left out) must give exactly the facts the whole page gives.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "page/page.h"
#include "page/skim.h"

namespace {

// Compares what the page reader finds in a whole page with what it finds in the skimmed one, then
// looks at the skimmer by itself. Each page goes through readPage twice, and describe turns both
// results into one line of text, so a single comparison covers title, description, body text,
// links and images and a failure shows both in full. Hand-written pages come first, then random
// ones from a fixed seed. The last two tests use SkimmedPage directly for its size, its offsets,
// its expansion and the pages it hands on unchanged.
std::string describe(const PageFacts& f) {
  std::string out =
      "title=[" + f.title + "] meta=[" + f.metaDescription + "] text=[" + f.bodyText + "] links=";
  for (const std::string& l : f.links) out += "[" + l + "]";
  out += " images=";
  for (const PageImage& i : f.images) out += "[" + i.src + "|" + i.alt + "]";
  return out;
}

// The facts of the page read both ways, as text (nothing when there is no tree).
void expectSameFacts(const std::string& html) {
  // Whole is the reference here. The comparison says that both ways agree, not that the facts
  // themselves are right, so a mistake common to both would pass.
  const std::optional<PageFacts> whole = readPage(html, ParseInput::Whole);
  const std::optional<PageFacts> skimmed = readPage(html, ParseInput::Skimmed);
  // Either both ways give facts or neither does. The assertion leaves this helper when they
  // differ, so the skimmed result is not dereferenced while empty; the calling test goes on, since
  // a fatal failure returns just from the function it is in.
  ASSERT_EQ(whole.has_value(), skimmed.has_value()) << html;
  // One check is enough, as the assertion above has shown that both are set or both are empty.
  if (whole) {
    EXPECT_EQ(describe(*whole), describe(*skimmed)) << "page: " << html;
  }
}

// Must stay above kTrickyPages, which is built from it: globals of one file are initialized in the
// order they are defined, and an unbuilt string would be read otherwise. The Greek letters take
// two bytes each in UTF-8, so byte offsets and character counts differ within the run.
const std::string kRun = "Long enough sentence to be skimmed, Καλημέρα κόσμε.";  // >= 16 bytes

// Pages where the tokenizer's state, the tree builder's mode or the noscript rule could
// tell a skimmed page from the whole one.
const std::vector<std::string> kTrickyPages = {
    "<p>" + kRun + "</p>",
    kRun + "<p>before any tag</p>",
    "  \n" + kRun,
    "<head>" + kRun + "<title>t</title></head><body>b</body>",
    "<head><noscript>" + kRun + "<a href=/n>n</a></noscript></head><body>" + kRun + "</body>",
    "<body><noscript><p>" + kRun + "</p><a href=/n>n</a></noscript><p>" + kRun + "</p>",
    "<head><noscript><style>" + kRun + "</style></noscript></head><p>" + kRun + "</p>",
    "<table>" + kRun + "<tr><td>" + kRun + "</td></tr>  " + kRun + "</table>",
    "<table><tr>   " + kRun + "<td>c</td></tr></table>",
    "<table><colgroup>" + kRun + "<col></colgroup></table>",
    "<p><b>bold<i>" + kRun + "</b>" + kRun + "</i></p>",
    "<pre>" + kRun + "</pre><listing>\n" + kRun + "</listing>",
    "<textarea>\n" + kRun + "<a href=/x>x</a></textarea>",
    "<title>" + kRun + " &amp; " + kRun + "</title>",
    "<p>&amp" + kRun + " &notit; " + kRun + "&#x41;" + kRun + "&#955;" + kRun + "</p>",
    "<p>&#xF0000;" + kRun + "&#983040;" + kRun + "</p>",
    "<p>\xF3\xB0\x80\x80" + kRun + "</p>",
    "<p>" + kRun + "\r\n" + kRun + "\r" + kRun + "</p>",
    "<p>" + kRun + std::string(1, '\0') + kRun + "</p>",
    "<p>" + kRun + "\x01\x0B\x7F" + kRun + "\xC2\x85" + kRun + "\xEF\xBF\xBE" + kRun +
        "\xF0\x9F\x98\x80" + kRun + "</p>",
    "<p>\xE2\x82" + kRun + "\xCE" + kRun + "\xED\xA0\x80" + kRun + "\xC0\xAF" + kRun + "</p>",
    "<p>" + kRun + "</p></body></html>" + kRun + "<a href=/after>after</a>",
    "</html>" + kRun,
    "<p>a < b " + kRun + " <3 " + kRun + " </ " + kRun + " </> " + kRun + "</p>",
    "<!--" + kRun + "--><p>" + kRun + "</p>",
    "<!-->" + kRun + "<!--->" + kRun + "<!---->" + kRun + "<!-- a --!>" + kRun +
        "<!-- <!-- -- > --->" + kRun,
    "<!-- unterminated " + kRun,
    "<!DOCTYPE html \"" + kRun + ">" + kRun + "\"><p>" + kRun + "</p>",
    "<!bogus " + kRun + ">" + kRun + "<?pi " + kRun + ">" + kRun + "</#bogus " + kRun + ">" + kRun,
    "<![CDATA[" + kRun + "]]>" + kRun,
    "<a href=\"/q>" + kRun + "\" title='" + kRun + ">'>" + kRun + "</a>",
    "<a href=/u>x</a " + kRun + "><a title=\"x\"" + kRun + ">y</a><a =\"" + kRun + ">\">z</a>",
    "<img src=/i.png alt=\"" + kRun + "\"/><img/src=/j.png " + kRun +
        "><img src=\"/k.png\"/ alt=x>",
    "<a href=/open " + kRun,
    "<a href=\"/open " + kRun,
    "<script>" + kRun + "</script><p>" + kRun + "</p>",
    "<script>if (a<b) x = '</p><a href=/s>s</a>';</script><p>" + kRun + "</p>",
    "<script><!-- " + kRun + " --></script><p>" + kRun + "</p>",
    "<script><!-- <script> </script> " + kRun + " <a href=/d>d</a> --></script><p>" + kRun + "</p>",
    "<script><!-- <script> </script> --> </script><p>" + kRun + "</p>",
    "<script><!-- <script>" + kRun + "</script><a href=/z>z</a>",
    "<script><!-- <SCRIPT/ " + kRun + "</Script> </script><p>" + kRun + "</p>",
    "<script><!--> </script><p>" + kRun + "</p>",
    "<script><!-- -> </script><p>" + kRun + "</p>",
    "<script><!-- <scripts> </script><p>" + kRun + "</p>",
    "<script><!-- <script>-- --> </script><p>" + kRun + "</p>",
    "<script><!-- <script> </scripts> </script> --> </script><p>" + kRun + "</p>",
    "<script> </scripts> </scrip> </script\t><p>" + kRun + "</p>",
    "<script>" + kRun + "</SCRIPT ><p>" + kRun + "</p>",
    "<script>" + kRun + "</script/><p>" + kRun + "</p>",
    "<script>" + kRun + "</script foo='>'><p>" + kRun + "</p>",
    "<script/>" + kRun + "</script><p>" + kRun + "</p>",
    "<script type=\"x>y\">" + kRun + "</script><p>" + kRun + "</p>",
    "<script>unterminated " + kRun + "<a href=/never>never</a>",
    "<script>" + kRun + "</script",
    "<SCRIPT>" + kRun + "</script>" + kRun,
    "<style>" + kRun + "<!-- </style> " + kRun + " -->",
    "<style>p { }</STYLE\n>" + kRun + "<style>" + kRun,
    "<xmp>" + kRun + "<a href=/xmp>x</a></xmp><iframe>" + kRun + "<a href=/if>i</a></iframe>" +
        kRun,
    "<noembed>" + kRun + "</noembed><noframes>" + kRun + "<a href=/nf>nf</a></noframes>" + kRun,
    "<title><!-- </title> " + kRun + " --></title>" + kRun,
    "<plaintext>" + kRun + "<a href=/p>p</a></plaintext>" + kRun,
    "<svg><title>" + kRun + "</title><script>" + kRun + "</script><style>" + kRun +
        "</style></svg><p>" + kRun,
    "<math><mi><style>" + kRun + "</style>" + kRun + "</mi><![CDATA[" + kRun + "]]></math>" + kRun,
    "<select><style>" + kRun + "<a href=/sel>s</a></style>" + kRun + "</select>" + kRun,
    "<frameset>" + kRun + "<script>" + kRun + "</script></frameset>" + kRun,
    "<template><col><style>" + kRun + "<a href=/t>t</a></style></template>" + kRun,
    "<p>" + kRun + "<br/>" + kRun + "<hr>" + kRun + "</p>",
    "<noscript>" + kRun + "<script>x='</noscript>'</script>" + kRun + "</noscript>" + kRun +
        "<a href=/o>o</a>",
    "<body>" + kRun + "<nav>" + kRun + "<a href=/nav>nav</a></nav><footer>" + kRun +
        "</footer></body>",
};

// A page that differs does not end the loop, so one run reports each tricky page that fails, with
// its HTML in the message.
TEST(SkimmedPage, TrickyPagesGiveTheFactsOfTheWholePage) {
  for (const std::string& page : kTrickyPages) expectSameFacts(page);
}

// Pages put together at random from pieces that change the tokenizer's state, cut
// anywhere: the skimmed parse must agree on every one.
TEST(SkimmedPage, RandomPagesGiveTheFactsOfTheWholePage) {
  // Many pieces are halves on purpose. An opening such as <a href="/x may meet its closing "> many
  // pieces later or not at all, and whatever lands between them becomes part of the attribute
  // value instead of text.
  const std::vector<std::string> pieces = {
      kRun,
      " ",
      "\n",
      "\r\n",
      "&amp;",
      "&",
      "&#x20;",
      "<",
      "</",
      ">",
      "<!--",
      "-->",
      "--!>",
      "-",
      "<!",
      "<?",
      "<p>",
      "</p>",
      "<b>",
      "</b>",
      "<i>",
      "<table>",
      "<tr>",
      "<td>",
      "</table>",
      "<head>",
      "<body>",
      "</body>",
      "</html>",
      "<noscript>",
      "</noscript>",
      "<script>",
      "</script>",
      "</SCRIPT ",
      "<script ",
      "<style>",
      "</style>",
      "<title>",
      "</title>",
      "<textarea>",
      "</textarea>",
      "<xmp>",
      "<iframe>",
      "</iframe>",
      "<a href=\"/x",
      "\">",
      "<a href=/y>",
      "</a>",
      "<img src='/i",
      "' alt=\"",
      "\"/>",
      "'",
      "\"",
      "=",
      "/",
      "<pre>",
      "<!DOCTYPE html>",
      "<nav>",
      "</nav>",
      "Καλημέρα",
      "\t",
      "x",
  };
  // The C++ standard fixes the numbers mt19937 yields for a seed, and the plain remainders below
  // add nothing that depends on the library. A failing page therefore comes back at the same step
  // of each run. Adding, removing or moving a piece changes the pages made from then on.
  std::mt19937 rng(1234);
  for (int i = 0; i < 3000; ++i) {
    std::string page;
    // Gives 1 to 40 pieces, so the page is not empty: a remainder of 0 makes one piece and 39
    // makes forty.
    const int count = 1 + static_cast<int>(rng() % 40);
    for (int j = 0; j < count; ++j) page += pieces[rng() % pieces.size()];
    expectSameFacts(page);
    // Stops at the first page that differs, which the message prints whole. The check is needed
    // because an assertion that fails inside expectSameFacts does not end this test.
    if (HasFailure()) return;
  }
}

// The skimming is no no-op: a page of text reaches the parser much smaller, and the
// positions it reports map back to the page's own.
TEST(SkimmedPage, TextRunsAndScriptsReachTheParserSmall) {
  // The script body holds 5000 letters that must vanish entirely, while the paragraphs below hold
  // text that must shrink but remain recoverable.
  std::string html =
      "<html><head><script>var a = '" + std::string(5000, 'x') + "';</script></head><body>";
  // Each of the 50 paragraphs has one run made of two sentences and a space, with a newline after
  // the closing tag that is too short to be skimmed.
  for (int i = 0; i < 50; ++i) html += "<p>" + kRun + " " + kRun + "</p>\n";
  html += "</body></html>";
  const SkimmedPage page(html);
  // The page is nearly 12,000 bytes long, so the parser must get fewer than about 1,200. Dropping
  // the script alone would not do, since the paragraphs make up more than half of the page.
  EXPECT_LT(page.text().size(), html.size() / 10);
  const size_t p = page.text().find("<p>");
  // The offsets below are counted from p, so they mean nothing unless the tag was found.
  ASSERT_NE(p, std::string_view::npos);
  EXPECT_EQ(page.sourceOffset(p), html.find("<p>"));
  // Three bytes is the length of <p>. Up to here the skimmed text and the source run in step from
  // the tag, so both sides add the same 3.
  EXPECT_EQ(page.sourceOffset(p + 3), html.find("<p>") + 3);  // the first run
  // Counted from p, the tag takes bytes 0 to 2 and the placeholder bytes 3 to 6. Byte 7 is thus
  // the start of </p>, which in the source lies behind the whole run, well over a hundred bytes
  // further on.
  EXPECT_EQ(page.sourceOffset(p + 7), html.find("</p>"));     // after its placeholder
  std::string expanded;
  // The expansion arrives in pieces through the callback, in page order, and has to be joined
  // before it can be compared.
  page.expand(page.text(), [&](std::string_view piece) { expanded += piece; });
  std::string withoutScript = html;
  // The 8 is the length of <script>, so body is where the script's contents begin.
  const size_t body = html.find("<script>") + 8;
  // The length is measured in html, which stays unchanged. Both tags remain, as the skimmer drops
  // just what stands between them; a dropped body has no placeholder and so does not come back in
  // the expansion.
  withoutScript.erase(body, html.find("</script>") - body);
  EXPECT_EQ(expanded, withoutScript);
}

// Naming one of these elements is enough to keep the page whole, even though <SELECT> is in
// capitals and <frameset> stands inside a comment.
TEST(SkimmedPage, PagesItDoesNotFollowArePassedAsTheyAre) {
  for (const std::string& html :
       {"<svg></svg><p>" + kRun + "</p>", "<p>" + kRun + "</p><SELECT>",
        "<p>" + kRun + "</p><!-- <frameset> -->", "<template></template><p>" + kRun}) {
    // The view may point into html, as the last check shows, so html has to outlive page. The list
    // in the loop header lives until the loop ends.
    const SkimmedPage page(html);
    EXPECT_EQ(page.text(), html);
    // Equal text would also be true of a copy. The same address shows that the caller's own bytes
    // are passed on.
    EXPECT_EQ(page.text().data(), html.data());
  }
}

}  // namespace
