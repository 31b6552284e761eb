// A bounded multi-producer, single-consumer channel.
//
// Invariants:
// - At most `capacity` values wait; `send` waits for room, `offer` never
//   waits, `recv` waits for a value.
// - The channel is closed for the receiver when its last Sender is gone (or
//   reset) and every queued value has been received: `recv` then answers
//   none. It is closed for senders when the Receiver is gone: `send` and
//   `offer` then fail, and senders waiting for room wake up and fail.
// - A failed send or offer leaves the value with the caller, so that it can
//   undo what the value stood for; a successful one moves it in.
// - Values still queued when the Receiver goes are destroyed after the
//   channel's mutex is released (their destructors may take other locks).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace viduvurar::mcp {

enum class OfferResult : std::uint8_t { Sent, Full, Closed };

namespace channel_detail {

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable readable;  // a value arrived, or the last sender left
  std::condition_variable writable;  // room was made, or the receiver left
  std::deque<T> queue;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace channel_detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      Sender copy(o);
      swap(copy);
    }
    return *this;
  }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  void swap(Sender& o) noexcept { state_.swap(o.state_); }
  explicit operator bool() const noexcept { return state_ != nullptr; }

  // Drops this sending end; the last one closes the channel.
  void reset() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->readable.notify_all();
    }
    state_.reset();
  }

  // Waits for room; false (the value left with the caller) once the
  // receiver is gone.
  bool send(T& value) {
    std::unique_lock lock(state_->mutex);
    state_->writable.wait(lock, [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(value));
    state_->readable.notify_one();
    return true;
  }
  bool send(T&& value) { return send(value); }

  // Queues the value only if there is room at this moment.
  OfferResult offer(T& value) {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return OfferResult::Closed;
    if (state_->queue.size() >= state_->capacity) return OfferResult::Full;
    state_->queue.push_back(std::move(value));
    state_->readable.notify_one();
    return OfferResult::Sent;
  }

 private:
  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // Closes the channel for the senders and destroys what still waits.
  void reset() noexcept {
    if (!state_) return;
    std::deque<T> left;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      left.swap(state_->queue);
      state_->writable.notify_all();
    }
    state_.reset();
  }

  // The next value, waiting while the channel is empty and open; none once
  // every sender is gone and nothing is left.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->readable.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    state_->writable.notify_one();
    return value;
  }

 private:
  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<channel_detail::State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace viduvurar::mcp
