#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace quorlaneapi {

// Cuts a stream body, arriving in pieces of any size, into its lines. A line
// ends at its line feed; a line longer than the limit is kept only by its first
// bytes while the rest is counted and dropped, so that a body without line
// feeds cannot take all memory.
class LineSplitter {
 public:
  struct Line {
    // The line, with its line feed when it came whole in one piece; of a line
    // too long, only its first bytes.
    std::string_view text;
    size_t length = 0;  // bytes before the line feed
    bool tooLong = false;
  };

  LineSplitter(size_t maxLine, size_t keptOfLongLine)
      : maxLine_(maxLine), keep_(std::min(maxLine, keptOfLongLine)) {}

  // Hands every line that this piece ends to onLine(const Line&), which
  // returns whether to go on; false stops at once and is returned.
  template <typename OnLine>
  bool feed(std::string_view data, OnLine&& onLine) {
    size_t pos = 0;
    for (;;) {
      const size_t nl = data.find('\n', pos);
      if (nl == std::string_view::npos)
        break;
      bool goOn;
      if (length_ == 0 && nl - pos <= maxLine_) {
        goOn = onLine(Line{data.substr(pos, nl + 1 - pos), nl - pos, false});
      } else {
        collect(data.substr(pos, nl - pos));
        goOn = onLine(Line{carry_, length_, overLong_});
        carry_.clear();
        length_ = 0;
        overLong_ = false;
      }
      pos = nl + 1;
      if (!goOn)
        return false;
    }
    // A piece without its line feed waits for the rest of the line.
    collect(data.substr(pos));
    return true;
  }

 private:
  void collect(std::string_view piece) {
    length_ += piece.size();
    if (overLong_)
      return;
    if (length_ <= maxLine_) {
      carry_.append(piece);
      return;
    }
    // From here to the line feed the bytes are only counted.
    overLong_ = true;
    if (carry_.size() < keep_)
      carry_.append(piece.substr(0, keep_ - carry_.size()));
    carry_.resize(keep_);
    carry_.shrink_to_fit();
  }

  const size_t maxLine_;
  const size_t keep_;
  // The line under way: its bytes so far, or once too long only its first ones.
  std::string carry_;
  size_t length_ = 0;
  bool overLong_ = false;
};

}  // namespace quorlaneapi
