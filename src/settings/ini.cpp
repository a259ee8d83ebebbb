#include "settings/ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "platform/text.h"

namespace ini {

namespace {

bool isKeyCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == '[' || c == ']';
}

// A line that is neither blank, comment, key line nor header. The line is
// not echoed: a key mistyped as "client_secret: S3cr3t" would put the secret
// into the error, and so into the logs. Only what looks like its key is
// shown, cut short: a name followed by ':' or a blank, or a broken section
// header. Anything else may be a value on a line of its own.
platform::Error syntaxError(std::string_view path, int64_t line, std::string_view text) {
  constexpr size_t kMaxKeyBytes = 40;
  const std::string where =
      path.empty() ? fmt::format("on line {}", line) : fmt::format("in {} on line {}", path, line);
  size_t end = 0;
  while (end < text.size() && isKeyCharacter(text[end]))
    ++end;
  const bool looksLikeKey =
      end > 0 &&
      (text.front() == '[' ||
       (end < text.size() && (text[end] == ':' || text[end] == ' ' || text[end] == '\t')));
  if (!looksLikeKey)
    return platform::Error(fmt::format("invalid INI syntax {}", where));
  return platform::Error(fmt::format("invalid INI syntax {} starting with {}", where,
                                     platform::quote(text.substr(0, std::min(end, kMaxKeyBytes)))));
}

const Section& emptySection() {
  static const Section empty;
  return empty;
}

// One parse: the current section and the line counter, fed one line at a time.
class Parser {
 public:
  // path names the source in errors; empty for a stream.
  Parser(File& file, OrderedSection& order, std::string_view path = {})
      : file_(file), order_(order), path_(path) {}

  platform::Status line(std::string_view raw) {
    ++lineNumber_;
    const std::string_view text = platform::trimSpace(raw);
    if (text.empty() || text.front() == ';' || text.front() == '#')
      return {};
    // Key lines are tested first: "[a=b" is the key "[a" in the current section.
    if (const auto eq = text.find('='); eq != std::string_view::npos && eq > 0) {
      std::string key(platform::trimSpace(text.substr(0, eq)));
      std::string value(platform::trimSpace(text.substr(eq + 1)));
      order_[section_].push_back(key);
      sectionMap()[std::move(key)] = std::move(value);
      return {};
    }
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
      section_ = platform::trimSpace(text.substr(1, text.size() - 2));
      sectionMap();
      return {};
    }
    return platform::fail(syntaxError(path_, lineNumber_, text));
  }

 private:
  Section& sectionMap() {
    auto it = file_.sections.find(section_);
    if (it == file_.sections.end())
      it = file_.sections.emplace(section_, Section{}).first;
    return it->second;
  }

  File& file_;
  OrderedSection& order_;
  std::string_view path_;
  std::string section_;
  int64_t lineNumber_ = 0;
};

// Feeds a byte source to the parser line by line; a line is everything up to
// and including a line feed, and the bytes after the last one form a line too.
class LineSplitter {
 public:
  explicit LineSplitter(Parser& parser) : parser_(parser) {}

  platform::Status feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto nl = bytes.find('\n');
      if (nl == std::string_view::npos) {
        pending_.append(bytes);
        return {};
      }
      platform::Status st;
      if (pending_.empty()) {
        st = parser_.line(bytes.substr(0, nl));
      } else {
        pending_.append(bytes.substr(0, nl));
        st = parser_.line(pending_);
        pending_.clear();
      }
      if (!st)
        return st;
      bytes.remove_prefix(nl + 1);
    }
    return {};
  }

  // The end of the input: the last bytes without a line feed are one more line.
  // A final line feed adds none, and an empty last line could only be blank.
  platform::Status finish() {
    if (pending_.empty())
      return {};
    auto st = parser_.line(pending_);
    pending_.clear();
    return st;
  }

 private:
  Parser& parser_;
  std::string pending_;
};

}  // namespace

const Section& File::section(std::string_view name) const {
  const auto it = sections.find(name);
  return it == sections.end() ? emptySection() : it->second;
}

bool File::hasSection(std::string_view name) const {
  return sections.find(name) != sections.end();
}

const std::string* File::get(std::string_view sectionName, std::string_view key) const {
  const Section& s = section(sectionName);
  const auto it = s.find(key);
  return it == s.end() ? nullptr : &it->second;
}

platform::Status File::loadFile(const std::string& path, OrderedSection& order) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return platform::fail(platform::Error::system("open", path, errno));

  Parser parser(*this, order, path);
  LineSplitter splitter(parser);
  platform::Status result;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      result = platform::fail(platform::Error::system("read", path, errno));
      break;
    }
    if (n == 0) {
      result = splitter.finish();
      break;
    }
    result = splitter.feed(std::string_view(buffer, static_cast<size_t>(n)));
    if (!result)
      break;
  }
  const int closeErrno = ::close(fd) == 0 ? 0 : errno;
  if (result && closeErrno != 0)
    return platform::fail(platform::Error::system("close", path, closeErrno));
  return result;
}

platform::Status File::load(std::istream& in, OrderedSection& order) {
  Parser parser(*this, order);
  LineSplitter splitter(parser);
  char buffer[16384];
  while (in) {
    in.read(buffer, sizeof buffer);
    const auto n = in.gcount();
    if (n > 0) {
      if (auto st = splitter.feed(std::string_view(buffer, static_cast<size_t>(n))); !st)
        return st;
    }
  }
  if (in.bad())
    return platform::fail("read: input stream failed");
  return splitter.finish();
}

platform::Result<Document> LoadFile(const std::string& path) {
  Document doc;
  if (auto st = doc.file.loadFile(path, doc.order); !st)
    return std::unexpected(st.error());
  return doc;
}

std::string Problem::errorText() const {
  if (readerText || (section.empty() && key.empty()))
    return text;
  return "[" + section + "] " + key + ": " + text;
}

bool anyError(const Problems& problems) {
  for (const auto& p : problems)
    if (!p.warning)
      return true;
  return false;
}

std::vector<std::string> errorTexts(const Problems& problems) {
  std::vector<std::string> texts;
  for (const auto& p : problems)
    if (!p.warning)
      texts.push_back(p.errorText());
  return texts;
}

}  // namespace ini
