#include "sql/json/document.hpp"

#include <algorithm>

namespace viduvurar::sql {

namespace {

bool has_children(const JsonValue& v) noexcept { return !v.items().empty() || !v.members().empty(); }

// Moves onto `stack` every child of `v` that has children of its own, then
// drops `v`'s children: the rest are leaves or emptied, so none recurses.
void take_children(JsonValue& v, std::vector<JsonValue>& stack) {
  for (JsonValue& c : v.items()) {
    if (has_children(c)) stack.push_back(std::move(c));
  }
  for (JsonMember& m : v.members()) {
    if (has_children(m.value)) stack.push_back(std::move(m.value));
  }
  v.items().clear();
  v.members().clear();
}

// Whether some child of `v` has children: only then can destroying `v`
// recurse past its children.
bool has_grandchildren(const JsonValue& v) noexcept {
  for (const JsonValue& c : v.items()) {
    if (has_children(c)) return true;
  }
  for (const JsonMember& m : v.members()) {
    if (has_children(m.value)) return true;
  }
  return false;
}

}  // namespace

void JsonValue::release_children() noexcept {
  // Each node popped here has had its containers moved out before it dies,
  // so no destructor recurses more than one level.
  std::vector<JsonValue> stack;
  take_children(*this, stack);
  while (!stack.empty()) {
    JsonValue v = std::move(stack.back());
    stack.pop_back();
    take_children(v, stack);
  }
}

JsonValue::~JsonValue() {
  // A document whose children are all leaves (the common flat object) is
  // left to the members' own destructors, which stop at the leaves.
  if (has_grandchildren(*this)) release_children();
}

JsonValue::JsonValue(const JsonValue& other) : kind_(other.kind_), flag_(other.flag_), text_(other.text_) {
  // Pairs of (source, destination) still to copy, each destination already
  // holding its kind, flag and text.
  std::vector<std::pair<const JsonValue*, JsonValue*>> work;
  work.emplace_back(&other, this);
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    if (!src->items_.empty()) {
      dst->items_.resize(src->items_.size());
      for (std::size_t i = 0; i < src->items_.size(); ++i) {
        const JsonValue& s = src->items_[i];
        JsonValue& d = dst->items_[i];
        d.kind_ = s.kind_;
        d.flag_ = s.flag_;
        d.text_ = s.text_;
        if (has_children(s)) work.emplace_back(&s, &d);
      }
    }
    if (!src->members_.empty()) {
      dst->members_.resize(src->members_.size());
      for (std::size_t i = 0; i < src->members_.size(); ++i) {
        const JsonMember& s = src->members_[i];
        JsonMember& d = dst->members_[i];
        d.key = s.key;
        d.value.kind_ = s.value.kind_;
        d.value.flag_ = s.value.flag_;
        d.value.text_ = s.value.text_;
        if (has_children(s.value)) work.emplace_back(&s.value, &d.value);
      }
    }
  }
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) *this = JsonValue(other);
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this == &other) return *this;
  // The old tree may own `other` (assigning a child to its ancestor): detach
  // it first, then release the old tree iteratively.
  JsonValue old;
  old.kind_ = kind_;
  old.items_ = std::move(items_);
  old.members_ = std::move(members_);
  kind_ = other.kind_;
  flag_ = other.flag_;
  text_ = std::move(other.text_);
  items_ = std::move(other.items_);
  members_ = std::move(other.members_);
  other.items_.clear();
  other.members_.clear();
  return *this;
}

void JsonValue::set(std::string key, JsonValue v) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const JsonMember& m, const std::string& k) { return json_key_less(m.key, k); });
  if (it != members_.end() && it->key == key) {
    it->value = std::move(v);
    return;
  }
  members_.insert(it, JsonMember{std::move(key), std::move(v)});
}

const JsonValue* JsonValue::find(std::string_view key) const noexcept {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const JsonMember& m, std::string_view k) { return json_key_less(m.key, k); });
  if (it != members_.end() && it->key == key) return &it->value;
  return nullptr;
}

void JsonValue::normalize_members() {
  auto less = [](const JsonMember& a, const JsonMember& b) { return json_key_less(a.key, b.key); };
  bool strictly_sorted = true;
  for (std::size_t i = 1; i < members_.size() && strictly_sorted; ++i)
    strictly_sorted = json_key_less(members_[i - 1].key, members_[i].key);
  if (strictly_sorted) return;
  std::stable_sort(members_.begin(), members_.end(), less);
  // Of each run of equal keys keep the last (the latest written).
  std::size_t out = 0;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (i + 1 < members_.size() && members_[i].key == members_[i + 1].key) continue;
    if (out != i) members_[out] = std::move(members_[i]);
    ++out;
  }
  members_.resize(out);
}

std::size_t JsonValue::size() const noexcept {
  if (kind_ == JsonKind::Array) return items_.size();
  if (kind_ == JsonKind::Object) return members_.size();
  return 0;
}

bool json_value_eq(const JsonValue& a, const JsonValue& b) {
  std::vector<std::pair<const JsonValue*, const JsonValue*>> work;
  work.emplace_back(&a, &b);
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case JsonKind::Null: break;
      case JsonKind::Boolean:
        if (x->as_bool() != y->as_bool()) return false;
        break;
      case JsonKind::Number:
      case JsonKind::String:
        if (x->text() != y->text()) return false;
        break;
      case JsonKind::Array:
        if (x->items().size() != y->items().size()) return false;
        for (std::size_t i = 0; i < x->items().size(); ++i) work.emplace_back(&x->items()[i], &y->items()[i]);
        break;
      case JsonKind::Object:
        if (x->members().size() != y->members().size()) return false;
        for (std::size_t i = 0; i < x->members().size(); ++i) {
          if (x->members()[i].key != y->members()[i].key) return false;
          work.emplace_back(&x->members()[i].value, &y->members()[i].value);
        }
        break;
    }
  }
  return true;
}

}  // namespace viduvurar::sql
