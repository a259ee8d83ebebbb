#include "platform/signals.h"

#include <pthread.h>

#include <cerrno>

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

void ignoreBrokenPipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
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

}  // namespace platform
