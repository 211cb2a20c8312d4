/*
 * Checks what readPage keeps of an HTML page, and where nestingCut and cutPage would stop a page
 * before the parser sees it. Pages are built in memory, the long ones by repeating a snippet
 * thousands of times, and read through one helper that reports a failed read and hands back empty
 * facts. Expectations about the cut are either set by hand for each case or taken from a tree that
 * gumbo builds from the same bytes, so that the cut is held to real nesting and not to a count of
 * tags. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>
#include <gumbo.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "page/page.h"

namespace {

// Gives an empty string when n is zero or negative, since the loop then never runs.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A failed read is recorded with EXPECT, not ASSERT, because ASSERT cannot be used in a function
// that returns a value. The caller then goes on with default facts, so tests that index into links
// or images check the size first.
PageFacts facts(const std::string& html) {
  const std::optional<PageFacts> f = readPage(html);
  EXPECT_TRUE(f.has_value());
  return f.value_or(PageFacts{});
}

// ---------------------------------------------------------------------------
// What a page yields, without storage

TEST(ReadPage, BodyTextJoinsTextNodesAndCollapsesWhiteSpace) {
  // No space is put between blocks, so two paragraphs give "onetwo". White space here includes
  // U+00A0 and U+3000: a run of them becomes one plain space, and at either end of the text it
  // goes away.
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
  // The wrapper has a title "t", so a title leaking into the body text would fail each of these
  // cases.
  for (const auto& c : cases)
    EXPECT_EQ(
        facts("<html><head><title>t</title></head><body>" + c.body + "</body></html>").bodyText,
        c.text)
        << c.body;
}

TEST(ReadPage, RemovedElementsLoseTextAndLinksButKeepImagesAndTitles) {
  for (const char* tag : {"nav", "header", "footer", "aside", "script", "style", "noscript",
                          "iframe", "svg", "canvas"}) {
    // A std::string is needed to join the pieces, as two character pointers cannot be added.
    const std::string t = tag;
    const PageFacts f = facts("<body><p>keep</p><" + t + ">gone <a href='/x'>link</a></" + t +
                              "><a href='/y'>y</a></body>");
    // "keep" comes from the paragraph and "y" from the link after the removed element. Losing the
    // "y" would mean that the removal ran on past the end tag.
    EXPECT_EQ(f.bodyText, "keepy") << tag;
    EXPECT_EQ(f.links, std::vector<std::string>{"/y"}) << tag;
  }
  // Removal applies to text and links only. The page has no title but the one inside the svg, so
  // that one becomes the page's title while "Logo" stays out of the body text.
  const PageFacts f = facts(
      "<body><nav><img src='/n.png'></nav><header><img src='/h.png'></header><footer><img "
      "src='/f.png'></footer>"
      "<aside><img src='/a.png'></aside><svg><title>Logo</title></svg><p>text</p></body>");
  // Stops the test here when images are lost, since the lines below index into the vector.
  ASSERT_EQ(f.images.size(), 4u);
  EXPECT_EQ(f.images[0].src, "/n.png");
  EXPECT_EQ(f.images[3].src, "/a.png");
  EXPECT_EQ(f.title, "Logo");
  EXPECT_EQ(f.bodyText, "text");
}

TEST(ReadPage, NoscriptContentIsNeitherTextNorFollowedWhereverItStands) {
  // Each page must give the same text and the single link /ok, wherever the noscript stands. The
  // cases differ in how the parser treats the content: a div or bare text inside the head's
  // noscript, and table rows inside a cell, can make it move or close elements, yet what the
  // noscript held must still be left out.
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
  // Had one of the three false starts opened a noscript, the text and the link after it would be
  // missing here.
  EXPECT_EQ(f.bodyText, "Body text ok");
  EXPECT_EQ(f.links, std::vector<std::string>{"/ok"});
  // Images inside still count.
  EXPECT_EQ(facts("<head><noscript><img src=/pixel.gif></noscript></head>").images.size(), 1u);
}

TEST(ReadPage, TitleJoinsEveryTitleElementThenTrims) {
  // The pieces " First " and "Second " are joined as they stand, giving " First Second ", and only
  // then trimmed. Trimming each piece first would give "FirstSecond".
  EXPECT_EQ(
      facts("<head><title> First </title></head><body><svg><title>Second </title></svg></body>")
          .title,
      "First Second");
  EXPECT_EQ(facts("<head><title>\u00A0 \n</title></head>").title, "");
}

TEST(ReadPage, MetaDescriptionIsTheFirstExactMatch) {
  // The name is compared with case, so "Description" is passed over. The value keeps its outer
  // spaces, unlike a title or an alt text.
  EXPECT_EQ(facts("<meta name=Description content=no><meta name=description content=' yes '>"
                  "<meta name=description content=later>")
                .metaDescription,
            " yes ");
  EXPECT_EQ(facts("<meta name=Description content=no>").metaDescription, "");
  // The first match settles the result even when it has no content attribute: the later one is not
  // used in its place.
  EXPECT_EQ(facts("<meta name=description><meta name=description content=later>").metaDescription,
            "");
}

TEST(ReadPage, ImagesAndLinksComeInDocumentOrderWithTheirFirstAttribute) {
  // Where an attribute is repeated, the first value counts. An img without src is left out, but an
  // a without href still gives an entry, an empty string. Links are kept as written, so "#top" is
  // not resolved or dropped.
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
  // The text and the link sit under all 9000 spans, so both are found only if the walk reaches the
  // deepest level.
  const PageFacts f = facts("<body>" + repeat("<span>", depth) + "deep<a href='/d'>x</a>" +
                            repeat("</span>", depth));
  EXPECT_EQ(f.bodyText, "deepx");
  EXPECT_EQ(f.links, std::vector<std::string>{"/d"});
}

TEST(ReadPage, HostileNestingIsCutBeforeParsing) {
  const std::string top = "<body><p>top <a href='/t'>t</a></p>";
  // What stands before the cut is kept as usual, and what follows the 50000 divs is lost: the page
  // still yields facts instead of being refused.
  const PageFacts f = facts(top + repeat("<div>", 50000) + "bottom<a href='/b'>b</a>");
  EXPECT_EQ(f.bodyText, "top t");
  EXPECT_EQ(f.links, std::vector<std::string>{"/t"});
}

// Whatever a page holds, what is kept of it stays within the fixed limits, and what is
// kept is its beginning.
TEST(ReadPage, WhatOnePageKeepsIsBounded) {
  // Counts from 0, so link i is "/i", and puts "<body>" in front. Callers that want attributes
  // inside a tag strip those six characters with substr(6).
  const auto numbered = [](std::string_view before, std::string_view after, size_t n) {
    std::string out = "<body>";
    for (size_t i = 0; i < n; ++i) out.append(before).append(std::to_string(i)).append(after);
    return out;
  };
  // The Greek letters take two bytes each, so a limit counted in bytes can fall in the middle of
  // one.
  std::string greekText = "<body>";
  while (greekText.size() < (size_t{9} << 20)) greekText += "κόμβος δίκτυο ";
  // The results are looked up by position after the loop, from read[0] to read[9], so a new case
  // belongs at the end, or the indexes below must move with it.
  const struct {
    const char* name;
    std::string html;
  } cases[] = {
      {"8 MiB of <p>x", "<body>" + repeat("<p>x", 2 << 20)},
      {"a million links", numbered("<a href=/", ">l</a>", 1000000)},
      {"60,000 images", numbered("<img src=/i", ".png>", 60000)},
      {"9 MiB of Greek text", greekText},
      {"links and images of 8 KiB and more",
       "<body><a href=/" + std::string(kMaxLinkBytes, 'a') + ">a</a><a href=/" +
           std::string(kMaxLinkBytes - 1, 'b') + ">b</a><img src=/" +
           std::string(kMaxLinkBytes, 'c') + "><img src=/" + std::string(kMaxLinkBytes - 1, 'd') +
           "><a href=/e>e</a>"},
      {"one tag of 100,000 attributes",
       "<body>text<div " + numbered(" a", "", 100000).substr(6) + ">x"},
      {"tags of 900 attributes", repeat("<p " + numbered(" a", "=''", 900).substr(6) + ">x", 1000)},
      {"a title of 8 MiB", "<title>" + std::string(8 << 20, 't') + "</title>"},
      {"a title at the limit", "<title> " + std::string(kMaxTitleBytes, 't') + " </title>"},
      {"a long description",
       "<meta name=description content='" + repeat("λ", 10 << 10) + "x'><body>text"},
  };
  std::vector<PageFacts> read;
  for (const auto& c : cases) {
    // Names the case in each failure inside the loop, as the expectations do not print it
    // themselves.
    SCOPED_TRACE(c.name);
    // The reference holds only until the next emplace_back, which may move the vector's elements.
    // The references taken after the loop are good because nothing is added any more.
    const PageFacts& f = read.emplace_back(facts(c.html));
    // The parser reads a node or two that no tag stands for (the head, a reopened
    // formatting element).
    EXPECT_LE(f.nodes, kMaxPageNodes + 8);
    // Allows 256 bytes of tree for each node at the cap, so a few tags with very many attributes
    // cannot make the tree large while the node count stays low.
    EXPECT_LE(f.treeBytes, kMaxPageNodes * 256);
    EXPECT_LE(f.bodyText.size(), kMaxTextBytes);
    EXPECT_LE(f.links.size(), kMaxPageLinks);
    EXPECT_LE(f.images.size(), kMaxPageImages);
    EXPECT_LE(f.metaDescription.size(), kMaxMetaDescriptionBytes);
    for (const std::string& link : f.links) EXPECT_LE(link.size(), kMaxLinkBytes);
    for (const PageImage& image : f.images) EXPECT_LE(image.src.size(), kMaxLinkBytes);
  }
  EXPECT_TRUE(read[0].bodyText.starts_with("xxxxxxxx"));
  // With the upper bound in the loop, this puts the count within 8 of the cap: the page was cut at
  // the limit and not long before it.
  EXPECT_GT(read[0].nodes, kMaxPageNodes - 8);
  const PageFacts& links = read[1];
  ASSERT_EQ(links.links.size(), kMaxPageLinks);
  EXPECT_EQ(links.links.front(), "/0");
  // Numbering starts at 0, so the last link kept is one less than the cap. This shows that the
  // first links are kept, with no gap.
  EXPECT_EQ(links.links.back(), "/" + std::to_string(kMaxPageLinks - 1));
  EXPECT_EQ(read[2].images.size(), kMaxPageImages);
  const PageFacts& greek = read[3];
  // The cut may give up a few bytes to end on a whole letter, but no more than that.
  EXPECT_GT(greek.bodyText.size(), kMaxTextBytes - 4);
  EXPECT_TRUE(greek.bodyText.starts_with("κόμβος δίκτυο κόμβος"));
  // The last byte of a two-byte letter has the form 10xxxxxx, which the mask turns into 0x80. A
  // letter cut in half would end in a lead byte such as 0xCE, giving 0xC0.
  EXPECT_EQ(static_cast<unsigned char>(greek.bodyText.back()) & 0xC0, 0x80);  // a whole letter
  const PageFacts& longLinks = read[4];
  // The slash counts towards the limit. With kMaxLinkBytes letters the link is one byte too long
  // and is dropped whole, not shortened; with one letter less it fits exactly. The "/e" shows that
  // a dropped link does not stop the later ones.
  EXPECT_EQ(longLinks.links,
            (std::vector<std::string>{"/" + std::string(kMaxLinkBytes - 1, 'b'), "/e"}));
  ASSERT_EQ(longLinks.images.size(), 1u);
  EXPECT_EQ(longLinks.images[0].src, "/" + std::string(kMaxLinkBytes - 1, 'd'));
  // A body text under 20 bytes is compared whole, so the "x" after the huge tag must be gone.
  // Taking a prefix keeps a failure message short.
  EXPECT_EQ(read[5].bodyText.substr(0, 20), "text");
  EXPECT_GT(read[7].title.size(), kMaxTitleBytes);  // over the limit: the page is dropped
  // An overlong title is kept long enough to be recognised as such, but is still bounded and does
  // not grow with the page.
  EXPECT_LE(read[7].title.size(), 4 * kMaxTitleBytes + 1);
  // The title has a space on each side, two bytes over the limit before trimming, and still fits:
  // the limit applies to the trimmed text.
  EXPECT_EQ(read[8].title, std::string(kMaxTitleBytes, 't'));
  const PageFacts& description = read[9];
  // A λ takes two bytes, so half the limit in letters fills it exactly.
  EXPECT_EQ(description.metaDescription, repeat("λ", kMaxMetaDescriptionBytes / 2));
}

TEST(ReadPage, TheFirstBaseWithAnHrefIsThePagesBase) {
  const struct {
    const char* name;
    std::string html;
    // The optional tells a page without a base (nullopt) from one whose href is empty. An empty
    // href still counts as the first and hides the later "/two/", while a base without href is
    // skipped. The value is kept as written, relative or not.
    std::optional<std::string> base;
  } cases[] = {
      {"none", "<title>t</title><a href=x>x</a>", std::nullopt},
      {"one in the head", "<head><base href='../../'></head><body><a href=x>x</a>", "../../"},
      {"the first of two, after one without href",
       "<head><base target=_top><base href=/one/><base href=/two/></head>", "/one/"},
      {"one in the body", "<body><p>text<base href='http://other.ovra/d/'>",
       "http://other.ovra/d/"},
      {"an empty href", "<base href=''><base href=/two/>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(facts(c.html).baseHref, c.base) << c.name;
}

TEST(NestingCut, CutsOnlyWhereElementsReallyNest) {
  const int n = 12000;  // more than the cap
  // Each snippet is repeated past the cap, so counting start tags alone would cut nearly all of
  // these pages. Those marked false stay shallow because the elements are closed, have no content,
  // or are no tags at all in that place. A "/>" closes an element inside svg but not in HTML, so
  // "<div/>" nests and "<path/>" does not.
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
      {"tags inside bogus comments",
       repeat("</<div>", n) + repeat("<?<div>", n) + repeat("<!<div>", n), false},
      {"tags after a comment closed by --!>", "<!--x--!>" + repeat("<div>", n), true},
      {"tags after an empty comment", "<!-->" + repeat("<div>", n), true},
      {"the end tag of one unknown name closes another", repeat("<my-card></my-list>", n), false},
      {"an unknown end tag inside SVG closes the unknown element outside it",
       repeat("<x-box><svg><g></x-other>", n), false},
      {"a MathML name inside SVG is no integration point", repeat("<svg><mi><p>x", n), false},
      {"an HTML name inside SVG has no HTML rules", repeat("<x-box><svg><frame></x-other>", n),
       false},
      {"table tags inside a select outside a table are ignored",
       "<select><option>" + repeat("<table><b>", n), false},
      {"'>' inside a quoted attribute", repeat("<div title='>'></div>", n), false},
      {"end tag closes what it encloses", repeat("<section><div><span>x</section>", n), false},
  };
  for (const auto& c : cases) {
    // The result is a byte offset into the page. The page's own size means that nothing is cut.
    const size_t at = nestingCut(c.html);
    if (c.cut)
      EXPECT_LT(at, c.html.size()) << c.name;
    else
      EXPECT_EQ(at, c.html.size()) << c.name;
  }
}

// Counts from 1 to n, so the last item carries the number n itself, which the tests search for.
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
    // The cut is checked first on its own, then through the whole read, so a failure shows whether
    // the cut or the later reading lost the end.
    EXPECT_EQ(nestingCut(html), html.size()) << c.name;
    const PageFacts f = facts(html);
    // No smaller number starts with 12000, so only the last item can match.
    EXPECT_NE(f.bodyText.find("item " + std::to_string(n)), std::string::npos) << c.name;
    EXPECT_TRUE(f.bodyText.ends_with("the end last")) << c.name;
    // Calling back() on an empty vector is undefined, so the test stops here if there are no
    // links.
    ASSERT_FALSE(f.links.empty()) << c.name;
    EXPECT_EQ(f.links.back(), "/last") << c.name;
  }
}

// What the tree builder really nests past the cap is still cut.
TEST(NestingCut, PagesThatReallyNestAreCut) {
  const int n = 12000;
  // The counterpart of the shallow pages: small differences make these nest. Fonts of sizes 1, 2,
  // 3 and so on are not alike, so each new paragraph reopens all the earlier ones and goes one
  // deeper. A new ul inside an li does not close that li, whereas a bare li would.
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
      {"end tags of formatting elements no longer listed (gumbo ignores them)",
       repeat("<b><b><b><b></b></b></b><span></b>", n)},
  };
  for (const auto& c : cases) EXPECT_LT(nestingCut(c.html), c.html.size()) << c.name;
}

// What the parser builds from a page: its deepest element and its noscript elements.
struct ParsedTree {
  size_t depth = 0;
  size_t noscripts = 0;
};

// Runs gumbo on the page directly, without the cut, to give the true figures that the cut is
// compared with. The walk keeps its own stack, so a deep tree cannot exhaust the call stack.
ParsedTree parsedTree(const std::string& html) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  ParsedTree tree;
  // The root counts as depth 1, so html is 1, body is 2 and an element directly in the body is 3.
  std::vector<std::pair<const GumboNode*, size_t>> stack{{output->root, 1}};
  while (!stack.empty()) {
    // Copied, not referenced, because pop_back destroys the entry on the next line.
    const auto [node, depth] = stack.back();
    stack.pop_back();
    // Text and comments do not add to the depth. The test also guards the union: v.element may be
    // read only on a node that holds an element.
    if (node->type != GUMBO_NODE_ELEMENT) continue;
    tree.depth = std::max(tree.depth, depth);
    tree.noscripts += node->v.element.tag == GUMBO_TAG_NOSCRIPT;
    for (unsigned i = 0; i < node->v.element.children.length; ++i)
      stack.emplace_back(static_cast<const GumboNode*>(node->v.element.children.data[i]),
                         depth + 1);
  }
  // Frees the nodes with the options they were allocated under. The returned counts hold no
  // pointers into the tree.
  gumbo_destroy_output(&options, output);
  return tree;
}

// Without a doctype the parser is in quirks mode, where a table does not close an open
// p: what follows the table stays on top of the p and what it holds.
TEST(NestingCut, ATableClosesAnOpenParagraphOnlyWithADoctype) {
  // Without a doctype the p and its 20 b stay open, and the i elements, moved out of the table,
  // land inside them: html, body, p, 20 b and 40 i make 63 levels. With a doctype the p is closed
  // and only three of the alike b elements are reopened: 2 + 3 + 40 = 45, under the limit of 48.
  const std::string body = "<p>" + repeat("<b>", 20) + "<table>" + repeat("<i>", 40);
  const NestingLimits limits{.maxDepth = 48};
  // The parser's own depth is asserted next to the cut, so the test also fails if its assumption
  // about the tree no longer holds.
  EXPECT_GT(parsedTree(body).depth, 48u);
  EXPECT_LT(nestingCut(body, limits), body.size());
  // The second form shows that a doctype still counts in lower case and after a comment and a line
  // break.
  for (const std::string& doctype : {"<!DOCTYPE html>", "<!-- x -->\n<!doctype html>"}) {
    const std::string html = doctype + body;
    EXPECT_LE(parsedTree(html).depth, 48u) << doctype;
    EXPECT_EQ(nestingCut(html, limits), html.size()) << doctype;
  }
}

// A quote opens a quoted value only where a value may start: elsewhere it is part of a
// name or of an unquoted value, and the tag ends at the next '>' as the parser ends it.
// The cut and the noscript ranges see the tags the parser sees.
TEST(PageCut, TagsWithQuotesEndWhereTheParserEndsThem) {
  const std::string noscript = "<noscript>n</noscript>";
  // Sixty divs pass the limit of 48 if they are parsed as tags, and add no depth if a quoted value
  // swallows them.
  const std::string divs = repeat("<div>", 60);
  // Each page gives a different tree depending on where its first tag ends. In "<i a==\">" the
  // quote is part of an unquoted value, so the tag ends at the first '>' and the divs nest. In "<i
  // a='>" the quote opens a value that runs to the next quote, so the divs are only text in an
  // attribute.
  const std::string pages[] = {
      "<p =\">" + noscript + "\">",         // '"' in a name that starts with '='
      "<p a==\">" + noscript + "\">",       // '"' in an unquoted value that starts with '='
      "<p/=\">" + noscript + "\">",         // a name after '/'
      "<p a=b\">" + noscript + "\">",       // '"' inside an unquoted value
      "<p a=\"x>y\">" + noscript,           // '>' inside a quoted value
      "<p a = 'x>\"'>" + noscript + "\">",  // a quoted value after blanks
      "<p a=\"x\"b=\"y>\">" + noscript,     // a value right after a value
      "<i =\">" + divs + "\">",
      "<i a==\">" + divs + "\">",
      "<i a='>" + divs + "'>",
  };
  constexpr size_t kLimit = 48;
  for (const std::string& html : pages) {
    const ParsedTree tree = parsedTree(html);
    const PageCut cut = cutPage(html, {.maxDepth = kLimit});
    EXPECT_EQ(cut.noscript.size(), tree.noscripts) << html;
    // A page must be cut exactly when the parser's tree is deeper than the limit: both a missing
    // cut and a needless one fail.
    EXPECT_EQ(cut.length<html.size(), tree.depth> kLimit) << html << " depth " << tree.depth;
  }
}

// The noscript ranges hold what lies between a noscript start tag and its end tag.
TEST(PageCut, NoscriptRangesEncloseTheContent) {
  const std::string html =
      "<head><noscript><a href=/n>n</a></noscript></head><body>x<noscript>y<noscript>z"
      "</noscript><script>'<noscript>'</script><svg><noscript>w</noscript></svg>";
  const PageCut cut = cutPage(html);
  std::vector<std::string> inside;
  // A range is half open: from is the first byte of the content, and to is the position just after
  // its last byte.
  for (const auto& [from, to] : cut.noscript) inside.push_back(html.substr(from, to - from));
  // A noscript start tag inside a noscript opens no range of its own, so the second range runs
  // from "y" to the first end tag. The word in the script and the element inside the svg give
  // none.
  EXPECT_EQ(inside, (std::vector<std::string>{"<a href=/n>n</a>", "y<noscript>z"}));
  // A page cut inside a noscript element keeps its range up to the cut.
  const std::string deep = "<noscript>" + repeat("<div>", 100);
  const PageCut cutDeep = cutPage(deep, {.maxDepth = 48});
  ASSERT_LT(cutDeep.length, deep.size());
  ASSERT_EQ(cutDeep.noscript.size(), 1u);
  // The start tag is 10 bytes long, so the content begins at offset 10. With the end tag never
  // reached, the range closes at the cut.
  EXPECT_EQ(cutDeep.noscript[0], std::make_pair(size_t{10}, cutDeep.length));
}

TEST(Preview, CutsAfter400CodePointsNeverInsideALetter) {
  EXPECT_EQ(previewOf(std::string(1000, 'a')), std::string(400, 'a'));
  // The limit counts code points: 400 letters α are 800 bytes, where a limit in bytes would keep
  // only 200 of them.
  EXPECT_EQ(previewOf(repeat("α", 1000)), repeat("α", 400));
  EXPECT_EQ(previewOf("short"), "short");
}

}  // namespace
