#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace platform {

// An error value: a text, an optional cause and, for errors made with a stack,
// the call stack where it was made. Cheap to copy; never thrown.
class Error {
 public:
  // A plain error: its text only, no recorded stack.
  explicit Error(std::string text);

  // An error that records the call stack of the place that made it.
  static Error withStack(std::string text);
  // "text: cause" with the cause kept and the stack recorded here.
  static Error wrap(std::string_view text, const Error& cause);
  // An operating-system error in the usual "op path: reason" form, keeping errno.
  static Error system(std::string_view op, std::string_view path, int errnum);
  // The reason alone, as strerror gives it ("Resource temporarily unavailable").
  static Error fromErrno(int errnum);
  // A refusal of input that would be refused again each time it came (an event
  // that is not JSON, say), unlike a failure that a later attempt may not meet.
  static Error refusal(std::string text);
  // Work given up because its owner is stopping, not because it failed: the
  // next start does it again.
  static Error stopped(std::string text);

  const std::string& text() const { return impl_->text; }
  // The text followed by a line feed and the recorded stack, where there is one.
  std::string verbose() const;
  bool hasStack() const { return !impl_->stack.empty(); }
  const Error* cause() const { return impl_->cause.get(); }
  // The errno of a system error, 0 otherwise.
  int errnum() const { return impl_->errnum; }
  bool isRefusal() const { return impl_->refusal; }
  bool isStopped() const { return impl_->stopped; }

 private:
  struct Impl {
    std::string text;
    std::string stack;
    std::shared_ptr<const Error> cause;
    int errnum = 0;
    bool refusal = false;
    bool stopped = false;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// The call stack of the calling thread, one frame per line.
std::string captureStack(int skipFrames = 1);

}  // namespace platform

// {} writes an error's text; {:+} its text followed by the stack ("%+v").
template <>
struct fmt::formatter<platform::Error> {
  bool verbose = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '+') {
      verbose = true;
      ++it;
    }
    return it;
  }
  template <typename Context>
  auto format(const platform::Error& e, Context& ctx) const {
    const std::string s = verbose ? e.verbose() : e.text();
    return fmt::format_to(ctx.out(), "{}", s);
  }
};
