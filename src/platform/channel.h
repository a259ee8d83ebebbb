#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace platform {

// A queue between tasks. Capacity 0 is a rendezvous: send waits until a
// receiver has taken the value. close() says "no more": receivers drain what
// is queued and then get nothing; senders get false. Every blocking call can
// be given up through a stop token.
template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False when the channel is closed or the wait was stopped; the value was not delivered.
  bool send(T value, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    const size_t room = capacity_ == 0 ? 1 : capacity_;
    if (!cv_.wait(lock, stop, [&] { return closed_ || queue_.size() < room; }))
      return false;
    if (closed_)
      return false;
    const uint64_t ticket = ++sent_;
    queue_.push_back(std::move(value));
    cv_.notify_all();
    if (capacity_ > 0)
      return true;
    // Rendezvous: wait until a receiver has taken this value.
    if (cv_.wait(lock, stop, [&] { return taken_ >= ticket; }))
      return true;
    // Given up before anyone took it: withdraw the value (it is the last one queued).
    if (taken_ < ticket && !queue_.empty()) {
      queue_.pop_back();
      --sent_;
      cv_.notify_all();
      return false;
    }
    return taken_ >= ticket;
  }

  // Sends without waiting; false when full, closed or (unbuffered) nobody waits.
  bool trySend(T value) {
    std::lock_guard lock(mutex_);
    const size_t room = capacity_ == 0 ? 0 : capacity_;
    if (closed_ || queue_.size() >= room)
      return false;
    ++sent_;
    queue_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  // The next value; nothing when the channel is closed and drained, or stopped.
  std::optional<T> receive(std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait(lock, stop, [&] { return !queue_.empty() || closed_; }))
      return std::nullopt;
    return takeLocked();
  }

  std::optional<T> tryReceive() {
    std::lock_guard lock(mutex_);
    return takeLocked();
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  std::optional<T> takeLocked() {
    if (queue_.empty())
      return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    ++taken_;
    cv_.notify_all();
    return value;
  }

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<T> queue_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace platform
