#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace meters {

// Where one client of the daemon stands. A start that failed for a reason
// that may pass (a receiver not up yet, a directory not there yet) is
// retried; one that failed on the client file's content waits for the file
// to change.
enum class ClientState : uint8_t {
  Starting,
  Running,
  RetryingStart,
  FailedConfiguration,
  Stopping
};

inline std::string_view clientStateName(ClientState state) {
  switch (state) {
    case ClientState::Starting:
      return "starting";
    case ClientState::Running:
      return "running";
    case ClientState::RetryingStart:
      return "retrying_start";
    case ClientState::FailedConfiguration:
      return "failed_configuration";
    case ClientState::Stopping:
      return "stopping";
  }
  return "unknown";
}

// A client's state, set by the one that starts and stops it and read by the
// reporters. Changes are rare (a start, a failure, a stop), so a lock serves.
class ClientLifecycle {
 public:
  struct Snapshot {
    ClientState state = ClientState::Starting;
    std::string reason;  // why the last start failed; empty once running
    int64_t since = 0;   // steady-clock nanoseconds of the change
    uint64_t failedStarts = 0;
  };

  void set(ClientState state, int64_t now, std::string reason = {}) {
    std::lock_guard lock(mutex_);
    if (state == ClientState::RetryingStart || state == ClientState::FailedConfiguration)
      ++now_.failedStarts;
    // A retry keeps the time of the first failure: that is how long the
    // client has been without a start.
    if (state != now_.state)
      now_.since = now;
    now_.state = state;
    now_.reason = std::move(reason);
  }
  Snapshot snapshot() const {
    std::lock_guard lock(mutex_);
    return now_;
  }

 private:
  mutable std::mutex mutex_;  // guards now_
  Snapshot now_;
};

}  // namespace meters
