// A bounded first-in first-out queue for hand-overs between threads. Push waits while the queue is
// full (back-pressure), TryPush never waits (a thread that must not block drops instead). What
// Close does with the items still queued is each queue's declared choice: kDrop discards them (a
// consumer that stops at once), kDrain leaves them for Pop (a consumer that finishes its work).
// Either way Close wakes every waiter, later pushes fail, and Pop returns nothing once the closed
// queue is empty. Size is safe to read from any thread (metrics).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace tolvar {

enum class QueueClose {
  kDrop,   // Close discards what is queued
  kDrain,  // Pop still returns what was queued before Close
};

template <typename T>
class BoundedQueue {
 public:
  BoundedQueue(size_t capacity, QueueClose on_close) : capacity_(capacity == 0 ? 1 : capacity), on_close_(on_close) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room; false when the queue is (or becomes) closed.
  bool Push(T value) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // False when full or closed; the value is dropped.
  bool TryPush(T value) {
    std::scoped_lock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Waits for an item; nothing once the queue is closed and empty.
  std::optional<T> Pop() { return PopUntil(std::chrono::steady_clock::time_point::max()); }

  // Waits for an item until `deadline`; nothing on time-out or once the queue is closed and empty.
  std::optional<T> PopUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return closed_ || !items_.empty(); };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      not_empty_.wait(lock, ready);
    } else if (!not_empty_.wait_until(lock, deadline, ready)) {
      return std::nullopt;
    }
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return value;
  }

  void Close() {
    std::scoped_lock lock(mu_);
    closed_ = true;
    if (on_close_ == QueueClose::kDrop) items_.clear();
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool closed() const {
    std::scoped_lock lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::scoped_lock lock(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  const QueueClose on_close_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace tolvar
