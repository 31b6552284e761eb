/*
 * Walks a parsed path's tree and records the key of each member step taken directly on the root
 * object, giving up with false once the root may be observed in another way. The two path_root
 * functions run that walk into a growing vector or the caller's span, then sort and deduplicate
 * the views. decode_jsonb_members takes such a key list and builds an object from those fields of
 * the encoded document alone.
 */
#include "sql/json/path_footprint.hpp"

#include <algorithm>

#include "sql/json/jsonb.hpp"

namespace viduvurar::sql {

namespace {

// A false from expr, pred or primary means the footprint is unknown. Keys recorded before that
// stay behind, so the caller must discard them.
class Footprint {
 public:
  // Keys go to `all` when given, else into `fixed` (`overflow` once full).
  Footprint(std::vector<std::string_view>* all, std::span<std::string_view> fixed) : all_(all), fixed_(fixed) {}
  std::size_t fixed_count = 0;
  // Repeats take a slot each, since duplicates are removed after the walk: with two slots, a path
  // that reads `$.a` three times overflows.
  bool overflow = false;

  // `at_root`: `@` denotes the root object here.
  bool expr(const PathExpr& e, bool at_root) {
    switch (e.kind) {
      case PathExpr::Kind::Primary: return primary(e.primary, at_root);
      case PathExpr::Kind::Unary: return expr(*e.left, at_root);
      case PathExpr::Kind::Infix: return expr(*e.left, at_root) && expr(*e.right, at_root);
      case PathExpr::Kind::Accessor: break;
    }
    const PathExpr& base = *e.left;
    const AccessorOp& op = e.accessor;
    // Matches a bare `$` or `@`. In `($).a` the base is a parenthesized primary, so the walk goes
    // on to primary, finds `$` there and returns false.
    const bool is_root = base.kind == PathExpr::Kind::Primary &&
                         (base.primary.kind == PathPrimary::Kind::Root ||
                          (base.primary.kind == PathPrimary::Kind::Current && at_root));
    if (is_root) {
      if (op.kind != AccessorOp::Kind::Member) return false;
      add(op.key);
      return true;
    }
    // In `$.a.b` the outer step is `.b` and its base is `$.a`, so this recursion records `a`; `.b`
    // then reads inside that member and adds nothing.
    if (!expr(base, at_root)) return false;
    switch (op.kind) {
      case AccessorOp::Kind::Subscripts:
        // `@` inside a subscript is the item subscripted, never the root here.
        for (const Subscript& s : op.subscripts())
          if (!expr(*s.from, false) || (s.to && !expr(*s.to, false))) return false;
        return true;
      // `@` is now the filtered item, while a `$` in the predicate still counts: `$.a ? (@.x ==
      // $.b)` records `a` and `b`.
      case AccessorOp::Kind::PathFilter: return pred(*op.predicate, false);
      default: return true;
    }
  }

  bool pred(const PathPredicate& p, bool at_root) {
    for (const PathBox<PathExpr>* e : {&p.left, &p.right})
      if (*e && !expr(**e, at_root)) return false;
    for (const PathBox<PathPredicate>* q : {&p.first, &p.second})
      if (*q && !pred(**q, at_root)) return false;
    return true;
  }

 private:
  bool primary(const PathPrimary& p, bool at_root) {
    switch (p.kind) {
      case PathPrimary::Kind::Root: return false;
      // A bare `@` at the root would expose the whole object; elsewhere it adds nothing to the
      // footprint.
      case PathPrimary::Kind::Current: return !at_root;
      case PathPrimary::Kind::Parenthesized:
        return p.inner->is_predicate ? pred(*p.inner->predicate, at_root) : expr(*p.inner->expr, at_root);
      default: return true;
    }
  }

  void add(std::string_view key) {
    if (all_) all_->push_back(key);
    else if (fixed_count < fixed_.size()) fixed_[fixed_count++] = key;
    else overflow = true;
  }

  std::vector<std::string_view>* all_;
  std::span<std::string_view> fixed_;
};

// A chain of filters over `$` that is the whole path (`$ ? (...) ? (...)`)
// yields the root itself, so when only existence counts, what its
// predicates read of `@` is all it observes. Any step after such a filter
// (`$ ? (...).keyvalue()`, `.*`) observes the whole root instead.
bool root_filters(Footprint& f, const PathExpr& e) {
  const PathExpr* at = &e;
  // The shape is checked in a first pass, so no key is recorded unless each step down to `$` is a
  // filter.
  for (; at->kind == PathExpr::Kind::Accessor; at = at->left.get())
    if (at->accessor.kind != AccessorOp::Kind::PathFilter) return false;
  if (at == &e || at->kind != PathExpr::Kind::Primary || at->primary.kind != PathPrimary::Kind::Root) return false;
  // If a predicate fails here, walk falls back to expr, which also returns false for a filter on
  // `$`, so keys gathered so far are not returned.
  for (at = &e; at->kind == PathExpr::Kind::Accessor; at = at->left.get())
    if (!f.pred(*at->accessor.predicate, true)) return false;
  return true;
}

bool walk(Footprint& f, const ParsedPath& path, bool existence_only) {
  if (path.root.is_predicate) return f.pred(*path.root.predicate, false);
  if (existence_only && root_filters(f, *path.root.expr)) return true;
  return f.expr(*path.root.expr, false);
}

// Ascending and distinct, in place; the new count.
std::size_t sort_unique(std::string_view* first, std::string_view* last) {
  // string_view orders bytes as unsigned, which is the ascending order the merge in
  // jsonb_members_readable_in_place relies on.
  std::sort(first, last);
  return static_cast<std::size_t>(std::unique(first, last) - first);
}

}  // namespace

std::optional<std::vector<std::string>> path_root_members(const ParsedPath& path, bool existence_only) {
  std::vector<std::string_view> keys;
  Footprint f(&keys, {});
  if (!walk(f, path, existence_only)) return std::nullopt;
  keys.resize(sort_unique(keys.data(), keys.data() + keys.size()));
  // Copies the keys, so the result may outlive the path's tree.
  return std::vector<std::string>(keys.begin(), keys.end());
}

std::optional<std::size_t> path_root_member_views(const ParsedPath& path, bool existence_only,
                                                  std::span<std::string_view> out) {
  Footprint f(nullptr, out);
  if (!walk(f, path, existence_only) || f.overflow) return std::nullopt;
  // Zero is a valid count, distinct from none: `1 + 2` reads no member of the root.
  return sort_unique(out.data(), out.data() + f.fixed_count);
}

Result<std::optional<JsonValue>, SqlError> decode_jsonb_members(std::string_view bytes,
                                                                const std::vector<std::string>& keys,
                                                                InterruptContext* ctx) {
  const JsonbHeader h = VIDU_TRY(jsonb_read_header(bytes));
  if (h.type != JsonbType::Object) return std::optional<JsonValue>();
  JsonValue out = JsonValue::object();
  for (const std::string& key : keys) {
    const std::optional<std::string_view> item = VIDU_TRY(jsonb_object_field(bytes, key, ctx));
    // An absent member is not set to null, because a path can tell a null member from a missing
    // one.
    if (!item) continue;
    std::size_t pos = 0;
    out.set(key, VIDU_TRY(decode_jsonb_value(*item, pos, ctx)));
  }
  return std::optional<JsonValue>(std::move(out));
}

}  // namespace viduvurar::sql
