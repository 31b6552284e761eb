// What the memory store hangs on a database: listeners told of forgotten
// regions and erased atoms, and the list in which it keeps what they return
// until its own locks are released.
//
// A listener runs with no lock of the database held, so it may call back
// into the database; it must not touch the pending results of the operation
// that called it, which are borrowed for the length of the notification.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/panic.hpp"

namespace viduvurar::storage {

// An object a listener hands back whose destruction the caller postpones.
using ListenerResult = std::shared_ptr<void>;

class RegionListener {
 public:
  virtual ~RegionListener() = default;
  // Called once per forgotten region; a null result means nothing to keep.
  virtual ListenerResult region_forgotten(std::uint64_t region_id) = 0;
};

class AtomListener {
 public:
  virtual ~AtomListener() = default;
  // Called once per erasure batch with every atom id of the batch.
  virtual std::vector<ListenerResult> atoms_erased(std::span<const std::uint64_t> atom_ids) = 0;
};

// The memory store's pending listener results of one operation, behind a
// borrow flag: the database borrows the list while it notifies and appends.
class PendingListenerResults {
 public:
  PendingListenerResults() = default;
  PendingListenerResults(const PendingListenerResults&) = delete;
  PendingListenerResults& operator=(const PendingListenerResults&) = delete;

  class Borrow {
   public:
    explicit Borrow(PendingListenerResults& owner) : owner_(owner) {
      VIDU_ASSERT(!owner_.borrowed_, "pending listener results are already borrowed");
      owner_.borrowed_ = true;
    }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    ~Borrow() { owner_.borrowed_ = false; }

    void append(std::vector<ListenerResult> items) {
      for (ListenerResult& item : items) {
        if (item) owner_.items_.push_back(std::move(item));
      }
    }

   private:
    PendingListenerResults& owner_;
  };

  // Marks the list borrowed; a second borrow while one is held is a broken invariant.
  Borrow borrow() { return Borrow(*this); }

  bool borrowed() const noexcept { return borrowed_; }
  std::size_t size() const noexcept { return items_.size(); }
  // Hands the collected objects over (the caller drops them when it is ready).
  std::vector<ListenerResult> take() {
    VIDU_ASSERT(!borrowed_, "pending listener results are borrowed");
    return std::move(items_);
  }

 private:
  std::vector<ListenerResult> items_;
  bool borrowed_ = false;
};

}  // namespace viduvurar::storage
