// Words as the index and the queries see them. Both sides fold and split text with the
// same functions, so a query word meets the page's word whatever its case and accents.
//
// Folding is per code point: simple case folding (which also turns ς into σ), then the
// canonical decomposition with its combining marks left out (tonos, dialytika, Latin
// accents, the marks of ё and й). The code points below U+3000, where nearly all of the
// network's text lies, are folded once into a table.
#include <libstemmer.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <memory>

#include <xapian.h>

#include "search/search.h"
#include "search/words.h"

namespace search {

namespace {

constexpr UChar32 kTableEnd = 0x3000;

void appendUtf8(std::string& out, UChar32 c) {
  char buffer[4];
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(buffer, length, 4, c, error);
  if (!error) out.append(buffer, length);
}

std::string foldCodePoint(UChar32 c) {
  UChar32 folded = u_foldCase(c, U_FOLD_CASE_DEFAULT);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString decomposed;
  std::string out;
  if (U_SUCCESS(status) && nfd->getDecomposition(folded, decomposed)) {
    for (int32_t i = 0; i < decomposed.length();) {
      UChar32 part = decomposed.char32At(i);
      i += U16_LENGTH(part);
      if (u_charType(part) != U_NON_SPACING_MARK)
        appendUtf8(out, u_foldCase(part, U_FOLD_CASE_DEFAULT));
    }
    return out;
  }
  if (u_charType(folded) != U_NON_SPACING_MARK) appendUtf8(out, folded);
  return out;
}

const std::array<std::string, kTableEnd>& foldTable() {
  static const auto table = [] {
    auto t = std::make_unique<std::array<std::string, kTableEnd>>();
    for (UChar32 c = 0; c < kTableEnd; ++c) (*t)[c] = foldCodePoint(c);
    return t;
  }();
  return *table;
}

void appendFolded(std::string& out, UChar32 c) {
  if (c < kTableEnd)
    out += foldTable()[c];
  else
    out += foldCodePoint(c);
}

bool isWordPart(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  int8_t type = u_charType(c);
  return u_isalnum(c) || type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK;
}

bool isGreek(UChar32 c) {
  return (c >= 0x370 && c <= 0x3FF) || (c >= 0x1F00 && c <= 0x1FFF);
}

// Greek through Snowball's C library; Latin and everything else through Xapian's
// English stemmer (which leaves words it has no rule for as they are).
class NetworkStem : public Xapian::StemImplementation {
 public:
  NetworkStem() : greek_(sb_stemmer_new("greek", "UTF_8")), english_("english") {}
  ~NetworkStem() override { sb_stemmer_delete(greek_); }

  std::string operator()(const std::string& word) override {
    if (hasGreek(word) && greek_) {
      const sb_symbol* stemmed = sb_stemmer_stem(
          greek_, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
      if (!stemmed) return word;
      return std::string(reinterpret_cast<const char*>(stemmed), sb_stemmer_length(greek_));
    }
    return english_(word);
  }
  std::string get_description() const override { return "greek+english"; }

 private:
  static bool hasGreek(const std::string& word) {
    for (int32_t i = 0; i < static_cast<int32_t>(word.size());) {
      UChar32 c;
      U8_NEXT(word.data(), i, static_cast<int32_t>(word.size()), c);
      if (isGreek(c)) return true;
    }
    return false;
  }

  sb_stemmer* greek_;
  Xapian::Stem english_;
};

}  // namespace

void forEachWord(std::string_view text,
                 const std::function<bool(size_t begin, size_t end, std::string&& word)>& each) {
  const char* s = text.data();
  const int32_t n = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  std::string word;
  int32_t begin = -1;
  for (int32_t i = 0; i < n;) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c >= 0 && isWordPart(c)) {
      if (begin < 0) begin = at;
      appendFolded(word, c);
      continue;
    }
    if (begin >= 0) {
      if (!word.empty() && word.size() <= kMaxWordBytes && !each(begin, at, std::move(word)))
        return;
      word.clear();
      begin = -1;
    }
  }
  if (begin >= 0 && !word.empty() && word.size() <= kMaxWordBytes) each(begin, n, std::move(word));
}

namespace {

// Groups the words of `text` into runs joined by single signs; `each` gets every run,
// its folded name (signs kept) and its words.
void forEachRun(
    std::string_view text,
    const std::function<void(std::string&& whole, std::vector<std::string>&& parts)>& each) {
  std::string whole;
  std::vector<std::string> parts;
  size_t previousEnd = 0;
  auto flush = [&] {
    if (!parts.empty()) each(std::move(whole), std::move(parts));
    whole.clear();
    parts.clear();
  };
  forEachWord(text, [&](size_t begin, size_t end, std::string&& word) {
    const bool joined = !parts.empty() && joinedByASign(text, previousEnd, begin);
    if (!joined) flush();
    if (joined) whole += text[previousEnd];
    whole += word;
    parts.push_back(std::move(word));
    previousEnd = end;
    return true;
  });
  flush();
}

}  // namespace

void forEachJoined(std::string_view text, const std::function<void(std::string&& name)>& each) {
  forEachRun(text, [&](std::string&& whole, std::vector<std::string>&& parts) {
    if (parts.size() >= 2 && whole.size() <= kMaxWordBytes) each(std::move(whole));
  });
}

std::vector<Run> runs(std::string_view text) {
  std::vector<Run> out;
  forEachRun(text, [&](std::string&& whole, std::vector<std::string>&& parts) {
    if (parts.size() >= 2 && whole.size() > kMaxWordBytes) {
      // Too long to be one term of the index: its words, each a run of its own.
      for (auto& part : parts) out.push_back({part, {part}});
      return;
    }
    out.push_back({std::move(whole), std::move(parts)});
  });
  return out;
}

std::string foldWord(std::string_view word) {
  std::string out;
  const int32_t n = static_cast<int32_t>(std::min<size_t>(word.size(), INT32_MAX));
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(word.data(), i, n, c);
    if (c >= 0) appendFolded(out, c);
  }
  return out;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  forEachWord(text, [&](size_t, size_t, std::string&& w) {
    out.push_back(std::move(w));
    return true;
  });
  return out;
}

std::string stem(const std::string& folded) {
  thread_local Xapian::Stem stemmer(new NetworkStem);
  return stemmer(folded);
}

}  // namespace search
