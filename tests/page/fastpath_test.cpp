// The shortcuts of page extraction: the body parsed as it came when decoding would not
// change it, the parser's arena and its budget.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "page/arena.h"
#include "page/encoding.h"
#include "page/page.h"

namespace {

TEST(DecodesToItself, OnlyWhenDecodingGivesTheSameBytes) {
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    bool itself;
  };
  const Case cases[] = {
      {"ASCII page", "text/html", "<p>plain</p>", true},
      {"ASCII page declared windows-1252", "text/html; charset=windows-1252", "<p>plain</p>", true},
      {"windows-1252 beyond ASCII", "text/html", "<p>caf\xE9</p>", false},
      {"UTF-8 by the header", "text/html; charset=utf-8", "<p>Καλημέρα 世界 😀</p>", true},
      {"UTF-8 by the bytes", "text/html", "<p>Καλημέρα</p>", true},
      {"UTF-8 by a meta", "text/html", "<meta charset=utf-8><p>ok</p>", true},
      {"byte-order mark", "text/html", "\xEF\xBB\xBF<p>ok</p>", false},
      {"windows-1253 by a meta", "text/html", "<meta charset=windows-1253><p>\xCA\xE1</p>", false},
      {"windows-1253 by the header", "text/html; charset=windows-1253", "<p>plain</p>", false},
      {"an invalid byte in UTF-8", "text/html; charset=utf-8",
       "<p>a\xFF"
       "b</p>",
       false},
      {"a cut sequence at the end", "text/html; charset=utf-8", "<p>a\xCE", false},
      {"an encoded surrogate", "text/html; charset=utf-8", "<p>\xED\xA0\x80</p>", false},
      {"U+FFFD", "text/html; charset=utf-8",
       "<p>a\xEF\xBF\xBD"
       "b</p>",
       false},
      {"an overlong form", "text/html; charset=utf-8", "<p>\xC0\xAF</p>", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodesToItself(c.body, c.contentType), c.itself) << c.name;
    if (c.itself) {
      EXPECT_EQ(decodeToUTF8(c.body, c.contentType), c.body) << c.name;
    }
    // The one-sniff call gives the decoded text, and the body itself where it can.
    std::string storage;
    const std::string_view text = bodyAsUTF8(c.body, c.contentType, storage);
    EXPECT_EQ(text, decodeToUTF8(c.body, c.contentType)) << c.name;
    EXPECT_EQ(text.data() == c.body.data(), c.itself) << c.name;
  }
}

// A fetched page's facts: decoded as its bytes and Content-Type say, then read.
TEST(ReadPageBody, DecodesOnceThenReads) {
  const std::string greek = "<meta charset=windows-1253><title>\xCA\xFC\xEC\xE2\xEF\xF2</title>";
  const std::optional<PageFacts> decoded = readPageBody(greek, "text/html");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->title, "Κόμβος");
  EXPECT_EQ(decoded->decodedBytes, decodeToUTF8(greek, "text/html").size());
  // The header's charset comes before the meta's.
  const std::optional<PageFacts> latin = readPageBody(greek, "text/html; charset=iso-8859-1");
  ASSERT_TRUE(latin);
  EXPECT_EQ(latin->title, "\xC3\x8A\xC3\xBC\xC3\xAC\xC3\xA2\xC3\xAF\xC3\xB2");
  const std::optional<PageFacts> utf8 = readPageBody("<title>Κόμβος</title>", "text/html");
  ASSERT_TRUE(utf8);
  EXPECT_EQ(utf8->title, "Κόμβος");
  EXPECT_EQ(utf8->decodedBytes, 0u);
}

TEST(ParseArena, BlocksAreDistinctReusedByClassAndAllGoAtReset) {
  ParseArena arena;
  std::vector<char*> blocks;
  for (size_t size : {1, 16, 17, 100, 4096, 4097, 100000}) {
    char* p = static_cast<char*>(arena.allocate(size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
    std::memset(p, static_cast<int>(size & 0x7F), size);  // writable over its whole size
    blocks.push_back(p);
  }
  for (size_t i = 0; i < blocks.size(); ++i)
    for (size_t j = i + 1; j < blocks.size(); ++j) EXPECT_NE(blocks[i], blocks[j]);
  // A freed block comes back for a request of its class.
  arena.deallocate(blocks[3]);  // 100 bytes: the 128-byte class
  EXPECT_EQ(arena.allocate(120), blocks[3]);
  arena.deallocate(blocks[6]);  // from malloc, freed at once
  arena.deallocate(nullptr);
  // Enough to need many chunks, past the first 1 MiB (mapped ones), and a large
  // block that is mapped too; reset gives them back and the arena serves again.
  for (int i = 0; i < 40000; ++i) std::memset(arena.allocate(64), 2, 64);
  char* mapped = static_cast<char*>(arena.allocate(300000));
  std::memset(mapped, 3, 300000);
  EXPECT_GT(arena.peakBytes(), 40000u * 80 + 300000);
  EXPECT_LT(arena.peakBytes(), 40000u * 80 + 300000 + (3 << 20));
  arena.deallocate(mapped);
  arena.reset();
  EXPECT_EQ(arena.peakBytes(), 0u);
  char* again = static_cast<char*>(arena.allocate(32));
  std::memset(again, 1, 32);
  EXPECT_NE(again, nullptr);
}

TEST(ParseArena, PagesParsedOneAfterAnotherKeepTheirFacts) {
  // readPage parses in the thread's arena and frees it after each page.
  for (int i = 0; i < 3; ++i) {
    std::string html = "<title>T" + std::to_string(i) + "</title><body>";
    for (int k = 0; k < 2000; ++k)
      html += "<p>word" + std::to_string(k) + " <a href=/x" + std::to_string(k) + ">l</a>";
    const std::optional<PageFacts> facts = readPage(html);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->title, "T" + std::to_string(i));
    ASSERT_EQ(facts->links.size(), 2000u);
    EXPECT_EQ(facts->links[1999], "/x1999");
    EXPECT_TRUE(facts->bodyText.starts_with("word0 lword1 l")) << facts->bodyText.substr(0, 40);
  }
}

// Large trees share one budget, whatever the number of workers: a share waits while
// the others hold too much, a small tree never waits, and a share larger than the
// whole budget takes all of it.
TEST(ParseBudget, LargeTreesWaitForRoomAndSmallOnesNever) {
  ParseBudget budget(size_t{100} << 20);
  auto first = std::make_unique<ParseBudget::Share>(budget, size_t{80} << 20);
  {
    const ParseBudget::Share small(budget, ParseBudget::kSmallTree - 1);
    EXPECT_EQ(budget.inUse(), size_t{80} << 20);
  }
  std::atomic<bool> took{false};
  std::thread second([&] {
    const ParseBudget::Share share(budget, size_t{50} << 20);
    took = true;
  });
  while (budget.waiting() == 0) std::this_thread::yield();
  EXPECT_FALSE(took.load());
  first.reset();
  second.join();
  EXPECT_TRUE(took.load());
  {
    const ParseBudget::Share huge(budget, size_t{1} << 30);
    EXPECT_EQ(budget.inUse(), size_t{100} << 20);
  }
  EXPECT_EQ(budget.inUse(), 0u);
}

}  // namespace
