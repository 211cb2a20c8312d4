// Inside page reading: a page made lighter for the parser, with the same facts.
//
// gumbo's tokenizer hands the tree builder one token per character, and the tree
// builder handles each: on a page of text that is most of a crawl's CPU. Yet where the
// tokenizer is in its data state, a run of ordinary characters (no '<', no '&', none
// the parser replaces) that starts with one that is not white space is treated by the
// tree builder exactly like its first character: the insertion mode changes, if at
// all, on that one, and every later character of the run lands in the same text node.
// So such a run is handed to the parser as one private-use character that names it,
// and put back where the walk reads text. The bodies of script and style elements are
// never read at all and are left out. Positions the parser reports are mapped back to
// the page's own.
//
// The scan follows the HTML tokenizer's states for tags, comments, markup
// declarations, raw text and script data (with its escapes). Where the tree builder
// decides the tokenizer's state in ways the scan does not follow (foreign content,
// select, frameset, template), or where the placeholder characters could be confused
// with the page's own, the page is handed over as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class SkimmedPage {
 public:
  // `html`: UTF-8, the part of the page that is parsed; it must outlive this object.
  explicit SkimmedPage(std::string_view html);

  // What the parser reads: the page itself when nothing was left out.
  std::string_view text() const { return edits_.empty() ? source_ : std::string_view(text_); }

  // The page's offset of the character at `offset` in text().
  size_t sourceOffset(size_t offset) const;

  // Calls `piece(std::string_view)` for the pieces of the page's text that `parsed`
  // (a text the parser produced from text()) stands for, in order.
  template <typename F>
  void expand(std::string_view parsed, F&& piece) const {
    size_t pos = 0;
    while (pos < parsed.size()) {
      const size_t mark = runs_.empty() ? std::string_view::npos : parsed.find(kMarkLead, pos);
      if (mark == std::string_view::npos || mark + 4 > parsed.size()) {
        piece(parsed.substr(pos));
        return;
      }
      const size_t index = runIndex(parsed.substr(mark, 4));
      if (index >= runs_.size()) {  // cannot happen: the page holds none of its own
        piece(parsed.substr(pos, mark + 4 - pos));
        pos = mark + 4;
        continue;
      }
      if (mark > pos) piece(parsed.substr(pos, mark - pos));
      piece(source_.substr(runs_[index].pos, runs_[index].length));
      pos = mark + 4;
    }
  }

  // The lead byte of every placeholder (U+F0000 + run number, four bytes in UTF-8).
  static constexpr char kMarkLead = '\xF3';

 private:
  struct Edit {
    size_t outPos;  // where the replacement starts in text()
    size_t outLength;
    size_t inPos;  // what it replaces in the page
    size_t inLength;
  };
  struct Run {
    size_t pos;
    size_t length;
  };

  void scan();
  void replace(size_t begin, size_t end, std::string_view with);
  void finish();
  static size_t runIndex(std::string_view mark) {
    return (static_cast<size_t>(mark[1] & 0x0F) << 12) |
           (static_cast<size_t>(mark[2] & 0x3F) << 6) | static_cast<size_t>(mark[3] & 0x3F);
  }

  std::string_view source_;
  std::string text_;
  size_t copied_ = 0;  // page bytes up to here are in text_ (or replaced)
  std::vector<Edit> edits_;
  std::vector<Run> runs_;
};
