#include "platform/signals.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>

#include "platform/time_source.h"

namespace platform {

namespace {
sigset_t makeSet(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals)
    sigaddset(&set, s);
  return set;
}
}  // namespace

void blockSignals(std::initializer_list<int> signals) {
  const sigset_t set = makeSet(signals);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblockSignals(std::initializer_list<int> signals) {
  const sigset_t set = makeSet(signals);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void ignoreWriteSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

int waitForSignal(std::initializer_list<int> signals) {
  const sigset_t set = makeSet(signals);
  for (;;) {
    int received = 0;
    const int rc = sigwait(&set, &received);
    if (rc == 0)
      return received;
    if (rc != EINTR)
      return -1;
  }
}

int waitForSignalFor(std::initializer_list<int> signals, std::chrono::microseconds timeout) {
  const sigset_t set = makeSet(signals);
  const auto deadline = saturatingAdd(std::chrono::steady_clock::now(), timeout);
  for (;;) {
    const auto left =
        std::max(std::chrono::nanoseconds(0), deadline - std::chrono::steady_clock::now());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{static_cast<time_t>(seconds.count()),
                        static_cast<long>((left - seconds).count())};
    const int received = sigtimedwait(&set, nullptr, &wait);
    if (received > 0)
      return received;
    if (errno == EAGAIN)
      return 0;
    if (errno != EINTR)
      return -1;
  }
}

}  // namespace platform
