// The records the three threads of the stdio server share: the requests in
// flight with their cancellation tokens, the pending byte budget, the queued
// request, the outgoing frame, and the limits of the queues.
//
// In-flight entry states, one atomic byte; every change is a compare-and-swap
// from Open, so whichever of answering and cancelling comes first wins:
//
//   (new) -> Open        admission of a request with a valid id     reader
//   Open  -> Answered    dispatcher done, before serialization      worker
//   Open  -> Answered    answered by the reader as "server is busy" reader
//   Open  -> Cancelled   a cancellation, the end of input, or a     any thread
//                        failed hand-over; cancellable entries only
//
// Answered and Cancelled are final. A token is tripped only after the swap
// to Cancelled was won, and never under the map's mutex. An entry stays in
// the map until its response line goes out (the writer removes it) or the
// request is dropped without one (the worker removes it); removal is by
// identity, so a newer entry under the same id is left alone. No code path
// holds the map's mutex and the budget's mutex at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/cancel_token.hpp"
#include "mcp/protocol/json_rpc.hpp"
#include "mcp/server/channel.hpp"

namespace viduvurar::mcp {

inline constexpr std::uint64_t kDefaultFrameLimit = 10485760;  // 10 MiB
inline constexpr std::uint64_t kMinFrameLimit = 512;
inline constexpr std::uint64_t kMaxPendingBytes = 33554432;  // 32 MiB of admitted, unfinished frames
inline constexpr std::size_t kRequestQueueCapacity = 16;
inline constexpr std::size_t kResponseQueueCapacity = 1;
inline constexpr std::uint64_t kMaxIdBytes = 256;  // a request id's compact serialization

enum class EntryState : std::uint8_t { Open = 0, Answered = 1, Cancelled = 2 };

struct InFlightEntry {
  explicit InFlightEntry(bool is_cancellable)
      : token(std::make_shared<CancelToken>()), cancellable(is_cancellable) {}

  CancelTokenRef token;
  std::atomic<std::uint8_t> state{static_cast<std::uint8_t>(EntryState::Open)};
  const bool cancellable;  // false for "initialize"

  EntryState load_state() const noexcept { return static_cast<EntryState>(state.load(std::memory_order_acquire)); }
  // Open -> Answered; false when the entry was already decided.
  bool try_answer() noexcept { return swap_from_open(EntryState::Answered); }
  // Open -> Cancelled for a cancellable entry, then trips the token.
  bool try_cancel() noexcept {
    if (!cancellable || !swap_from_open(EntryState::Cancelled)) return false;
    token->cancel();
    return true;
  }

 private:
  bool swap_from_open(EntryState to) noexcept {
    std::uint8_t expected = static_cast<std::uint8_t>(EntryState::Open);
    return state.compare_exchange_strong(expected, static_cast<std::uint8_t>(to), std::memory_order_acq_rel);
  }
};

using InFlightEntryRef = std::shared_ptr<InFlightEntry>;

// A request's id with its entry.
struct InFlight {
  RequestId id;
  InFlightEntryRef entry;
};

// Hashes request ids with a seed drawn per map, so that a client cannot pick
// ids that collide.
struct RequestIdHasher {
  std::uint64_t seed;
  std::size_t operator()(const RequestId& id) const noexcept;
};

class InFlightMap {
 public:
  InFlightMap();

  // Inserts the entry unless the id is present (then false).
  bool try_insert(const RequestId& id, InFlightEntryRef entry);
  InFlightEntryRef find(const RequestId& id) const;
  // Removes the id when it maps to this very entry.
  void remove_if_same(const RequestId& id, const InFlightEntry* entry);
  std::vector<InFlightEntryRef> entries() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<RequestId, InFlightEntryRef, RequestIdHasher> map_;
};

// Trips the token of the id's entry when it is cancellable and Open.
void cancel_in_flight(InFlightMap& map, const RequestId& id);
// The same for every entry; entries stay in the map.
void cancel_all_in_flight(InFlightMap& map);
void remove_in_flight(InFlightMap& map, const RequestId& id, const InFlightEntryRef& entry);

class PendingCharge;

// The bytes of frames admitted and not yet handed to the writer.
class PendingBudget : public std::enable_shared_from_this<PendingBudget> {
 public:
  explicit PendingBudget(std::uint64_t limit = kMaxPendingBytes) : limit_(limit) {}

  // Charges `bytes`, or none when used + bytes would pass the limit.
  std::optional<PendingCharge> try_charge(std::uint64_t bytes);
  std::uint64_t used() const;
  std::uint64_t limit() const noexcept { return limit_; }

 private:
  friend class PendingCharge;
  void release(std::uint64_t bytes) noexcept;

  mutable std::mutex mutex_;
  const std::uint64_t limit_;
  std::uint64_t used_ = 0;
};

// One frame's charge: released once, explicitly or when dropped.
class PendingCharge {
 public:
  PendingCharge() = default;
  PendingCharge(std::shared_ptr<PendingBudget> budget, std::uint64_t bytes)
      : budget_(std::move(budget)), bytes_(bytes) {}
  PendingCharge(const PendingCharge&) = delete;
  PendingCharge& operator=(const PendingCharge&) = delete;
  PendingCharge(PendingCharge&& o) noexcept : budget_(std::move(o.budget_)), bytes_(o.bytes_) {}
  PendingCharge& operator=(PendingCharge&& o) noexcept {
    if (this != &o) {
      release();
      budget_ = std::move(o.budget_);
      bytes_ = o.bytes_;
    }
    return *this;
  }
  ~PendingCharge() { release(); }

  void release() noexcept {
    if (budget_) budget_->release(bytes_);
    budget_.reset();
  }
  std::uint64_t bytes() const noexcept { return budget_ ? bytes_ : 0; }

 private:
  std::shared_ptr<PendingBudget> budget_;
  std::uint64_t bytes_ = 0;
};

// The sending end of the channel on which a legacy "initialize" reports
// whether it succeeded.
using InitReplySender = Sender<bool>;

// What the reader queues for the worker.
struct QueuedRequest {
  std::optional<InFlight> in_flight;
  std::optional<InitReplySender> init_reply;
  JsonValue message;
  PendingCharge pending;
};

// What the reader or the worker hands to the writer.
struct OutgoingFrame {
  std::optional<InFlight> completion;  // completed by the writer once the line is written
  std::optional<InitReplySender> init_reply;
  bool init_ok = false;
  std::string bytes;  // one response, no newline, at most the frame limit
};

}  // namespace viduvurar::mcp
