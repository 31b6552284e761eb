// The entry points of path evaluation (path_eval.hpp): one evaluation over
// a decoded document or JSONB read in place, and the member chains read in
// place without the evaluator.
#include <array>

#include "common/panic.hpp"
#include "sql/json/path_eval_internal.hpp"

namespace viduvurar::sql {

using namespace path_eval_detail;

bool json_path_error_silenceable(const JsonPathError& e) {
  return e.kind != JsonPathErrorKind::VariableNotFound && e.kind != JsonPathErrorKind::TimeZoneUsage &&
         e.kind < JsonPathErrorKind::Unsupported;
}

namespace {

// One evaluation: the root as a predicate (one item: true, false or null)
// or as an expression (its items), handed to `done` while the context that
// owns the items is alive.
template <class Done>
auto evaluate(const ParsedPath& path, const PathItem& root, const PathRunOptions& opts, Done&& done)
    -> decltype(done(std::declval<const Seq&>())) {
  static const JsonValue kNoVars = JsonValue::null();
  if (opts.vars && opts.vars->kind() != JsonKind::Object)
    return Err{err(JsonPathErrorKind::VarsNotObject, "\"vars\" argument is not an object")};
  Ctx c;
  c.root = &root;
  c.vars = opts.vars ? opts.vars : &kNoVars;
  c.current = &root;
  c.strict = path.mode == PathMode::Strict;
  c.first = opts.first_item;
  c.tz = opts.tz;
  const DatetimeSession session{opts.zone, opts.current_date, opts.tz};
  c.session = &session;
  ObjectIdRegistry registry;
  c.registry = &registry;
  DatetimeTemplateMemo templates;  // templates are read once per evaluation
  c.templates = &templates;
  Evaluator ev(opts.interrupt);
  if (path.root.is_predicate) {
    auto t = ev.pred(c, *path.root.predicate);
    if (!t) return Err{std::move(t.error())};
    return done(Seq{truth_item(t.value() == Truth::Unknown, t.value() == Truth::True)});
  }
  auto r = ev.expr(c, *path.root.expr);
  if (!r) return Err{std::move(r.error())};
  return done(r.value());
}

Result<std::vector<JsonValue>, JsonPathError> copy_items(const Seq& items, InterruptContext* interrupt) {
  std::vector<JsonValue> out;
  out.reserve(items.size());
  for (const PathItem& x : items) {
    if (!poll_step(interrupt)) return Err{err(JsonPathErrorKind::Interrupted, "statement interrupted")};
    auto v = to_owned(x, interrupt);
    if (!v) return Err{std::move(v.error())};
    out.push_back(std::move(v.value()));
  }
  return out;
}

Result<std::vector<JsonValue>, JsonPathError> run_items(const ParsedPath& path, const PathItem& root,
                                                        const PathRunOptions& opts) {
  return evaluate(path, root, opts, [&](const Seq& items) { return copy_items(items, opts.interrupt); });
}

Result<bool, JsonPathError> run_has_items(const ParsedPath& path, const PathItem& root, const PathRunOptions& opts) {
  return evaluate(path, root, opts, [](const Seq& items) -> Result<bool, JsonPathError> { return !items.empty(); });
}

PathItem in_place_root(std::string_view jsonb) {
  VIDU_ASSERT(!jsonb.empty(), "JSONB read in place is checked first");
  return in_place(JsonbRef(jsonb.data()));
}

// `lax $.k1.k2...` (member steps only, from the root, at most eight) read in
// place without the evaluator: while every step meets an object or a
// scalar there is one candidate per step, so an object gives its member (a
// missing key: no item) and a scalar gives no item, as the lax member
// accessor does. A step meeting an array (lax unwrapping) is left to the
// evaluator. No step polls here: a call's counted polls read the flag only
// every 256 steps, far more than such a chain takes.
enum class MemberChain : std::uint8_t { Item, NoItem, Evaluate };

MemberChain lax_member_chain(const ParsedPath& path, const PathRunOptions& opts, JsonbRef& at) {
  if (path.mode != PathMode::Lax || path.root.is_predicate) return MemberChain::Evaluate;
  if (opts.vars && opts.vars->kind() != JsonKind::Object) return MemberChain::Evaluate;  // the evaluator's error
  std::array<std::string_view, 8> keys;
  std::size_t n = 0;
  const PathExpr* e = path.root.expr.get();
  for (; e->kind == PathExpr::Kind::Accessor; e = e->left.get()) {
    if (e->accessor.kind != AccessorOp::Kind::Member || n == keys.size()) return MemberChain::Evaluate;
    keys[n++] = e->accessor.key;
  }
  if (n == 0 || e->kind != PathExpr::Kind::Primary || e->primary.kind != PathPrimary::Kind::Root)
    return MemberChain::Evaluate;
  while (n > 0) {  // keys were gathered from the last step back
    switch (at.type()) {
      case JsonbType::Object:
        at = at.find(keys[--n]);
        if (!at) return MemberChain::NoItem;
        break;
      case JsonbType::Array: return MemberChain::Evaluate;
      default: return MemberChain::NoItem;
    }
  }
  return MemberChain::Item;
}

}  // namespace

Result<std::vector<JsonValue>, JsonPathError> run_json_path(const ParsedPath& path, const JsonValue& doc,
                                                            const PathRunOptions& opts) {
  return run_items(path, document_item(nullptr, &doc), opts);
}

Result<bool, JsonPathError> json_path_has_items(const ParsedPath& path, const JsonValue& doc,
                                                const PathRunOptions& opts) {
  return run_has_items(path, document_item(nullptr, &doc), opts);
}

bool path_readable_in_place(const ParsedPath& path) {
  // `.keyvalue()` numbers objects by their node in the decoded document.
  if (path.calls_keyvalue) return !*path.calls_keyvalue;
  return !path_uses_method(path, MethodKind::Keyvalue);
}

Result<std::vector<JsonValue>, JsonPathError> run_json_path_in_place(const ParsedPath& path, std::string_view jsonb,
                                                                     const PathRunOptions& opts) {
  return run_items(path, in_place_root(jsonb), opts);
}

Result<bool, JsonPathError> json_path_has_items_in_place(const ParsedPath& path, std::string_view jsonb,
                                                         const PathRunOptions& opts) {
  const PathItem root = in_place_root(jsonb);
  JsonbRef at = root.jsonb;
  switch (lax_member_chain(path, opts, at)) {
    case MemberChain::Item: return true;
    case MemberChain::NoItem: return false;
    case MemberChain::Evaluate: break;
  }
  return run_has_items(path, root, opts);
}

Result<PathFirstJsonb, JsonPathError> first_json_path_item_in_place(const ParsedPath& path, std::string_view jsonb,
                                                                    const PathRunOptions& opts) {
  auto first = [&](const PathItem* x) -> Result<PathFirstJsonb, JsonPathError> {
    if (!poll_step(opts.interrupt)) return Err{err(JsonPathErrorKind::Interrupted, "statement interrupted")};
    PathFirstJsonb out;
    if (!x) return out;
    if (x->jsonb && x->jsonb.encodes_as_stored()) {
      out.jsonb = x->jsonb.bytes();
      return out;
    }
    auto v = to_owned(*x, opts.interrupt);
    if (!v) return Err{std::move(v.error())};
    out.value = std::move(v.value());
    return out;
  };
  const PathItem root = in_place_root(jsonb);
  JsonbRef at = root.jsonb;
  switch (lax_member_chain(path, opts, at)) {
    case MemberChain::Item: {
      const PathItem x = in_place(at);
      return first(&x);
    }
    case MemberChain::NoItem: return first(nullptr);
    case MemberChain::Evaluate: break;
  }
  return evaluate(path, root, opts, [&](const Seq& items) { return first(items.empty() ? nullptr : &items[0]); });
}

}  // namespace viduvurar::sql
