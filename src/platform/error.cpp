/*
 * Builds the shared, read-only bodies behind Error values: each factory fills one Impl, so copies
 * of an Error share it. verbose() walks the cause chain for a recorded stack, and captureStack
 * renders backtrace frames with demangled names.
 */
#include "platform/error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>

namespace platform {

Error::Error(std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl_ = std::move(impl);
}

Error Error::withStack(std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  // Skips captureStack's own frame and this factory's, so the stack begins at the code that made
  // the error.
  impl->stack = captureStack(2);
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

Error Error::wrap(std::string_view text, const Error& cause) {
  auto impl = std::make_shared<Impl>();
  impl->text = fmt::format("{}: {}", text, cause.text());
  impl->stack = captureStack(2);
  // The cause is copied into its own shared pointer, and its errno is carried up, so errnum()
  // still reports a wrapped system error.
  impl->cause = std::make_shared<const Error>(cause);
  impl->errnum = cause.errnum();
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

Error Error::system(std::string_view op, std::string_view path, int errnum) {
  auto impl = std::make_shared<Impl>();
  impl->text = fmt::format("{} {}: {}", op, path, std::strerror(errnum));
  impl->errnum = errnum;
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

Error Error::refusal(std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->refusal = true;
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

Error Error::stopped(std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->stopped = true;
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

Error Error::fromErrno(int errnum) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::strerror(errnum);
  impl->errnum = errnum;
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

std::string Error::verbose() const {
  // The innermost recorded stack is the one closest to the fault.
  const Error* withStack = hasStack() ? this : nullptr;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    if (c->hasStack())
      withStack = c;
  }
  if (withStack == nullptr)
    return text();
  return text() + "\n" + withStack->impl_->stack;
}

std::string captureStack(int skipFrames) {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  // When backtrace_symbols gives null, each frame reads "?" instead.
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = skipFrames; i < n; ++i) {
    std::string line = symbols != nullptr ? symbols[i] : "?";
    // Demangle "binary(_Z...+0x12) [0x...]" into a readable function name.
    const auto open = line.find('(');
    // For "app(_ZN3foo3barEv+0x12) [0x10]", open is 3 and plus is 17, giving the 13-character
    // "_ZN3foo3barEv"; plus > open + 1 passes over an empty name such as "app(+0x12)".
    const auto plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      const std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && demangled != nullptr) {
        // Keeps the text up to the parenthesis and from the offset on, so the line becomes
        // "app(foo::bar()+0x12) [0x10]".
        line = line.substr(0, open + 1) + demangled + line.substr(plus);
      }
      // Freed even when demangling failed; free of null does nothing.
      std::free(demangled);
    }
    out += "\t";
    out += line;
    out += "\n";
  }
  std::free(symbols);
  return out;
}

}  // namespace platform
