// Box<T>: an owned pointer with value semantics (deep copy, comparison of the
// pointees). The syntax and statement trees use it for recursive children so
// that copies, comparisons and destruction fall out of the defaulted member
// functions of each node.
//
// A Box always holds a value, except after it was the source of a move
// construction: moving must not allocate, so the source is left empty. An
// empty Box is harmless: it can be destroyed, assigned to, copied (the copy is
// empty too) and compared (two empty Boxes are equal, an empty and a full one
// are not); dereferencing it is a broken invariant (VIDU_ASSERT). Move
// assignment, too, leaves its source empty (never a swap: `b = std::move(b->child)`
// must free the old value rather than hang it under itself).
#pragma once

#include <memory>
#include <utility>

#include "common/panic.hpp"

namespace viduvurar::sql {

template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT implicit
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&& o) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&& o) noexcept = default;
  ~Box() = default;

  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }
  T* get() {
    VIDU_ASSERT(p_, "use of a moved-from Box");
    return p_.get();
  }
  const T* get() const {
    VIDU_ASSERT(p_, "use of a moved-from Box");
    return p_.get();
  }
  // Whether this Box was left empty by a move.
  bool moved_from() const noexcept { return !p_; }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace viduvurar::sql
