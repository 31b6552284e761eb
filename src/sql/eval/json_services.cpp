/*
 * Puts the JSON functions and operators of `sql` behind entry points that take a cancel token and
 * a result kind. Most calls run through `with_context`, which turns the token into an interrupt
 * context, hands it to the `sql` function and checks it on both sides of the work. `result_type`
 * and `kDisplay` supply the target type and the value renderer where a function asks for them.
 * `eval_json_binary_op` also sends vector distances and some path operators to evaluators that
 * take no context, so those stay outside `with_context`.
 */
#include "sql/eval/json_services.hpp"

#include "sql/eval/binary_ops.hpp"

#include <fmt/format.h>

#include "sql/convert/render.hpp"
#include "sql/json/functions.hpp"
#include "sql/json/operators.hpp"
#include "sql/json/text_path.hpp"
#include "sql/json/value_json.hpp"

namespace viduvurar::eval {

namespace {

using sql::DataType;
using sql::InterruptContext;
using sql::ValueTag;

std::string display_value(const Value& v) { return sql::render_value(v); }
// Passed to the functions that build JSON out of arbitrary SQL values, so that they can render a
// value without this module's help beyond the pointer.
constexpr sql::ValueDisplayFn kDisplay = &display_value;

// Every kind other than Jsonb gives the JSON type.
DataType result_type(JsonResultKind kind) {
  return DataType::of(kind == JsonResultKind::Jsonb ? ValueTag::Jsonb : ValueTag::Json);
}

// Runs one JSON operation under a fresh context: the interrupted error when
// the token is already tripped, and again when it trips before the result is
// returned.
template <class F>
JsonResult with_context(const CancelToken* cancel, F&& f) {
  // The context lives on this stack frame, so `f` must not keep the pointer after it returns.
  InterruptContext ctx{cancel, 0};
  VIDU_TRY(ctx.poll());
  // Without a token `f` gets a null context in place of one that could never trip. An error from
  // `f` returns at once and skips the second poll, so it is reported as it is.
  Value v = VIDU_TRY(f(cancel ? &ctx : nullptr));
  // A result finished after the token tripped is discarded, so a cancelled caller gets the
  // interrupted error and not a late value.
  VIDU_TRY(ctx.poll());
  return v;
}

}  // namespace

// The call inside goes to the function of the same name in `sql`, which takes a DataType where
// this one takes a kind; the wrappers below follow the same pattern. Capturing by reference is
// fine because `with_context` runs the lambda before it returns.
JsonResult eval_to_json(const Value& v, JsonResultKind kind, const CancelToken* cancel) {
  return with_context(cancel, [&](InterruptContext* c) { return sql::eval_to_json(v, result_type(kind), kDisplay, c); });
}
JsonResult eval_json_valid(const Value& v, const CancelToken* cancel) {
  return with_context(cancel, [&](InterruptContext* c) { return sql::eval_json_valid(v, c); });
}
JsonResult eval_json_typeof(const Value& v, const CancelToken* cancel) {
  return with_context(cancel, [&](InterruptContext* c) { return sql::eval_json_typeof(v, c); });
}
JsonResult eval_json_pretty(const Value& v, const CancelToken* cancel) {
  return with_context(cancel, [&](InterruptContext* c) { return sql::eval_json_pretty(v, c); });
}
JsonResult eval_jsonb_array_length(const Value& v, const CancelToken* cancel) {
  return with_context(cancel, [&](InterruptContext* c) { return sql::eval_jsonb_array_length(v, c); });
}
JsonResult eval_jsonb_object_length(const Value& v, const CancelToken* cancel) {
  return with_context(cancel, [&](InterruptContext* c) { return sql::eval_jsonb_object_length(v, c); });
}
JsonResult eval_json_strip_nulls(const Value& v, JsonResultKind kind, const CancelToken* cancel) {
  return with_context(cancel,
                      [&](InterruptContext* c) { return sql::eval_json_strip_nulls(v, result_type(kind), c); });
}
JsonResult eval_json_extract(const Value& target, const Value& path, const CancelToken* cancel) {
  return with_context(cancel, [&](InterruptContext* c) { return sql::eval_json_extract(target, path, c); });
}
JsonResult eval_json_has_key(const Value& target, const Value& key, const CancelToken* cancel) {
  return with_context(cancel, [&](InterruptContext* c) { return sql::eval_json_has_key(target, key, c); });
}
JsonResult eval_json_has_any_key(const Value& target, const Value& keys, const CancelToken* cancel) {
  return with_context(cancel, [&](InterruptContext* c) { return sql::eval_json_has_any_key(target, keys, c); });
}
JsonResult eval_json_has_all_keys(const Value& target, const Value& keys, const CancelToken* cancel) {
  return with_context(cancel, [&](InterruptContext* c) { return sql::eval_json_has_all_keys(target, keys, c); });
}
// `text_mode` is handed on unchanged, and the result type is passed along in either mode.
JsonResult eval_json_extract_path(std::span<const Value> args, JsonResultKind kind, bool text_mode,
                                  const CancelToken* cancel) {
  return with_context(cancel, [&](InterruptContext* c) {
    return sql::eval_json_extract_path(args, result_type(kind), text_mode, kDisplay, c);
  });
}
// `new_value` may be any SQL value, which is why the renderer goes along with the target type.
JsonResult eval_jsonb_set(const Value& target, const Value& path, const Value& new_value, bool create_missing,
                          JsonResultKind kind, const CancelToken* cancel) {
  return with_context(cancel, [&](InterruptContext* c) {
    return sql::eval_jsonb_set(target, path, new_value, create_missing, result_type(kind), kDisplay, c);
  });
}
JsonResult eval_jsonb_insert(const Value& target, const Value& path, const Value& new_value, bool insert_after,
                             JsonResultKind kind, const CancelToken* cancel) {
  return with_context(cancel, [&](InterruptContext* c) {
    return sql::eval_jsonb_insert(target, path, new_value, insert_after, result_type(kind), kDisplay, c);
  });
}
// Takes no kind and passes no renderer, unlike `eval_jsonb_build_object`, so the form of the
// result is left to the `sql` function.
JsonResult eval_json_object(std::span<const Value> args, const CancelToken* cancel) {
  return with_context(cancel, [&](InterruptContext* c) { return sql::eval_json_object(args, c); });
}
JsonResult eval_jsonb_build_array(std::span<const Value> args, JsonResultKind kind, const CancelToken* cancel) {
  return with_context(cancel, [&](InterruptContext* c) {
    return sql::eval_jsonb_build_array(args, result_type(kind), kDisplay, c);
  });
}
JsonResult eval_jsonb_build_object(std::span<const Value> args, JsonResultKind kind, const CancelToken* cancel) {
  return with_context(cancel, [&](InterruptContext* c) {
    return sql::eval_jsonb_build_object(args, result_type(kind), kDisplay, c);
  });
}

// Decides in two switches. The first returns directly for operators whose evaluators take the
// token itself or no token; what remains is run by the second under one shared context.
// Concatenation and removal have entry points of their own, `eval_json_operator` and `json_minus`,
// and must not be sent here as an operator.
JsonResult eval_json_binary_op(const Value& left, sql::BinOp op, const Value& right, const CancelToken* cancel) {
  using sql::BinOp;
  switch (op) {
    // The three distances share one evaluator and differ only in its last argument. The token is
    // not passed on, so a distance is computed even when it has tripped.
    case BinOp::VectorL2: return eval_vector_distance(left, right, 0);
    case BinOp::VectorInner: return eval_vector_distance(left, right, 1);
    case BinOp::VectorCosine: return eval_vector_distance(left, right, 2);
    case BinOp::JsonPathMatch: {
      // This context serves only the check up front, so a tripped token stops the operator before
      // it starts; the evaluator then receives the token and not the context.
      InterruptContext ctx{cancel, 0};
      VIDU_TRY(ctx.poll());
      return eval_match_operator(left, right, cancel);
    }
    case BinOp::JsonPathExistsTz:
    case BinOp::JsonPathMatchTz: {
      InterruptContext ctx{cancel, 0};
      VIDU_TRY(ctx.poll());
      // The path function takes its arguments as one sequence, so the two operands are placed side
      // by side; the array outlives the call.
      const Value args[2] = {left, right};  // copies share their buffers
      return eval_jsonb_path_function(
          op == BinOp::JsonPathExistsTz ? JsonPathFunction::ExistsTz : JsonPathFunction::MatchTz, args, cancel);
    }
    default: break;
  }
  // The return type is spelled out because the branches return both plain values and results,
  // which a lambda could not deduce to one type.
  return with_context(cancel, [&](InterruptContext* c) -> JsonResult {
    switch (op) {
      case BinOp::JsonGet: return sql::json_get_step(left, right, false, c);
      case BinOp::JsonGetText: return sql::json_get_step(left, right, true, c);
      case BinOp::JsonPath: return sql::json_get_path(left, right, false, c);
      case BinOp::JsonPathText: return sql::json_get_path(left, right, true, c);
      case BinOp::JsonContains: return sql::json_contains_values(left, right, false, c);
      // Contained-by is containment with the operands exchanged: a contained by b is answered as b
      // contains a. The flag is true only for this exchanged form.
      case BinOp::JsonContainedBy: return sql::json_contains_values(right, left, true, c);
      case BinOp::JsonHasKey: return sql::eval_json_has_key(left, right, c);
      case BinOp::JsonHasAnyKey: return sql::eval_json_has_any_key(left, right, c);
      case BinOp::JsonHasAllKeys: return sql::eval_json_has_all_keys(left, right, c);
      case BinOp::JsonDeletePath: return sql::json_delete_path(left, right, c);
      // `eval_path_exists` yields a bare answer, so it is unwrapped and made a BOOLEAN here; its
      // error leaves through the lambda like those of the other branches.
      case BinOp::JsonPathExists: return Value::boolean(VIDU_TRY(eval_path_exists(left, right, c)));
      default:
        // Reaching this means the caller broke the precondition that `op` is one of the operators
        // listed in the two switches.
        VIDU_ASSERT(false, "eval_json_binary_op given a non-JSON operator");
        return Value::null();
    }
  });
}

JsonResult eval_json_operator(const Value& left, const Value& right, const CancelToken* cancel) {
  return with_context(cancel, [&](InterruptContext* c) { return sql::json_concat(left, right, c); });
}

// Removes by key or element as `json_remove` decides from the right operand; deletion by path is a
// separate operator, handled in `eval_json_binary_op`.
JsonResult json_minus(const Value& left, const Value& right, const CancelToken* cancel) {
  return with_context(cancel, [&](InterruptContext* c) { return sql::json_remove(left, right, c); });
}

}  // namespace viduvurar::eval
