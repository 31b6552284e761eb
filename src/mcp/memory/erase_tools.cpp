// mem_forget and mem_evict: the destructive tools. Forcing past immutable
// atoms (mem_forget's force) and purging the region (mem_evict's
// purge_region) need the server's opt-in and the served region's name,
// repeated byte for byte.
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "mcp/memory/atom_args.hpp"
#include "mcp/memory/schema.hpp"
#include "mcp/memory/tool_support.hpp"
#include "mcp/memory/tools.hpp"
#include "memory/erasure.hpp"
#include "memory/eviction.hpp"

namespace viduvurar::mcp {
namespace {

using sql::JsonKind;

// The match is exact: no trimming and no case folding, so a region served as `notes` refuses
// `Notes`. An absent name fails like a wrong one, and so does null in mem_forget, whose OptString
// field reads null as absent. Both tools call this only after they have checked the server's
// opt-in.
Result<void, McpToolError> confirm_region(const ToolContext& context, const FieldValue& confirm) {
  if (!confirm.present || confirm.text != context.region)
    return Err{argument_error(fmt::format("confirm_region must exactly equal '{}'", context.region))};
  return {};
}

// ---- mem_forget ---------------------------------------------------------------

JsonValue receipt_object(const memory::ErasureReceipt& r) {
  // The two lists are built first so that they can be moved into the receipt. No entries leaves an
  // empty array, not null, so the member is still there as the output schema requires.
  JsonValue slots = JsonValue::array();
  for (const memory::SlotErasure& e : r.slots_erased)
    slots.push(obj({{"atomId", int_number(e.atom_id)},
                    {"newGen", uint_number(e.new_gen)},
                    {"oldGen", uint_number(e.old_gen)},
                    {"slot", uint_number(e.slot)}}));
  JsonValue skipped = JsonValue::array();
  for (const std::int64_t id : r.immutable_skipped) skipped.push(int_number(id));
  return obj({{"algorithm", str(r.algorithm)},
              {"cryptographicErasure", boolean(r.cryptographic_erasure)},
              {"erasedCount", uint_number(r.erased_count)},
              {"fsync", boolean(r.fsync)},
              {"immutableSkipped", std::move(skipped)},
              {"readbackConfirmed", boolean(r.readback_confirmed)},
              {"rowsDeleted", uint_number(r.rows_deleted)},
              {"scopeCaveat", str(r.scope_caveat)},
              {"slotsErased", std::move(slots)},
              {"wrappedKeySize", uint_number(r.wrapped_key_size)}});
}

// The order here is the index order of the decoded record, so it must match the enum below. Only
// `ids` is required. Null is a type error for the two booleans but counts as absent for
// `confirm_region`.
constexpr FieldSpec kForgetFields[] = {
    {"ids", FieldType::IdList, true},
    {"force", FieldType::Bool},
    {"cascade_dependents", FieldType::Bool},
    {"confirm_region", FieldType::OptString},
};
// Unknown members keep the default handling, so a misspelt `forced` fails with the list of the
// four known names instead of running without force.
const RecordSpec kForgetArgs{kForgetFields};
// Positions in kForgetFields. A field inserted there without a matching entry here would make
// call() read the wrong value.
enum { kIds, kForce, kCascade, kConfirm };

// Holds no state: descriptor() states the contract to clients, and call() enforces it again on the
// decoded arguments.
class MemForget final : public MemoryTool {
 public:
  std::string_view name() const override { return "mem_forget"; }

  ToolDescriptor descriptor() const override {
    JsonValue input = object_schema(
        obj({{"ids", obj({{"type", str("array")},
                          {"minItems", num("1")},
                          {"maxItems", num("1000")},
                          {"uniqueItems", boolean(true)},
                          {"items", atom_id_schema()},
                          {"description", str("atom ids to forget")}})},
             {"force", obj({{"type", str("boolean")}, {"description", str("also forget immutable atoms (default false)")}})},
             {"cascade_dependents",
              obj({{"type", str("boolean")},
                   {"description", str("also forget the reverse derived_from closure atomically (default false)")}})},
             {"confirm_region", nullable(obj({{"type", str("string")},
                                              {"minLength", num("1")},
                                              {"description", str("required with force; must equal the configured region")}}))}}),
        {"ids"});
    // The condition also requires `force` to be present, because in JSON Schema `properties`
    // passes when the member is missing. Without that, `{"ids":[1]}` would satisfy the condition
    // and be asked for `confirm_region`.
    input.set("if", obj({{"properties", obj({{"force", obj({{"const", boolean(true)}})}})},
                         {"required", strings({"force"})}}));
    // The base schema lets `confirm_region` be null, so requiring it is not enough. This branch
    // applies on top of the base and narrows the member to a non-empty string.
    input.set("then", obj({{"required", strings({"confirm_region"})},
                           {"properties", obj({{"confirm_region",
                                                obj({{"type", str("string")}, {"minLength", num("1")}})}})}}));
    const auto type = [](std::string_view t) { return obj({{"type", str(t)}}); };
    const auto counter = [](std::string_view) { return obj({{"type", str("integer")}, {"minimum", num("0")}}); };
    JsonValue slot = object_schema(
        obj({{"slot", counter("slot")}, {"atomId", atom_id_schema()}, {"oldGen", counter("oldGen")}, {"newGen", counter("newGen")}}),
        {"slot", "atomId", "oldGen", "newGen"});
    // These ten members are the ones receipt_object() writes, and all ten are required. A change
    // to one list needs the same change in the other.
    JsonValue output = object_schema(
        obj({{"cryptographicErasure", type("boolean")},
             {"rowsDeleted", type("integer")},
             {"erasedCount", type("integer")},
             {"slotsErased", obj({{"type", str("array")}, {"items", std::move(slot)}})},
             {"immutableSkipped", obj({{"type", str("array")}, {"items", atom_id_schema()}})},
             {"algorithm", type("string")},
             {"wrappedKeySize", type("integer")},
             {"fsync", type("boolean")},
             {"readbackConfirmed", type("boolean")},
             {"scopeCaveat", type("string")}}),
        {"cryptographicErasure", "rowsDeleted", "erasedCount", "slotsErased", "immutableSkipped", "algorithm",
         "wrappedKeySize", "fsync", "readbackConfirmed", "scopeCaveat"});
    return make_descriptor(
        name(),
        "Forget specific atoms by id and return a verifiable erasure receipt. On an encrypted region this is "
        "irreversible cryptographic erasure (each atom's key is destroyed); on a plaintext region it is a logical "
        "delete (the receipt's cryptographicErasure is false). `cascade_dependents` also forgets every region-local "
        "atom derived from a target; an immutable atom anywhere in that closure refuses the whole cascade unless "
        "`force` is set. Without a cascade, immutable targets are skipped. `force` requires a server opt-in and "
        "exact region confirmation.",
        std::move(input), std::move(output), {false, true, true, false});
  }

  // Decoding, the id check and the force checks all come before the engine is called, so a refused
  // request erases nothing.
  Result<JsonValue, McpToolError> call(const ToolContext& context, const JsonValue& arguments) const override {
    const Decoded args = ARG_TRY(decode_record(arguments, kForgetArgs));
    // The decoder checks only that the ids are whole numbers in range and accepts a list of any
    // length. The 1000 here is the same limit the input schema gives as `maxItems`, so the two
    // must move together.
    ARG_TRY(check_id_list(args[kIds].ids, 1000));
    // An absent `force` counts as false. In that case a given `confirm_region` is still type
    // checked by the decoder but is not compared with the region.
    const bool force = args[kForce].present && args[kForce].flag;
    if (force) {
      // The opt-in comes before the name, so a server without it gives the same answer whether or
      // not the region name was right.
      if (!context.allow_protected_memory_erasure)
        return Err{argument_error("force is disabled; restart with --allow-protected-memory-erasure")};
      VIDU_TRY(confirm_region(context, args[kConfirm]));
    }
    const std::vector<std::int64_t>& ids = args[kIds].ids;
    // `force` goes to the engine on both paths, since immutable atoms are met with and without a
    // cascade. A cascade that meets one is refused as a whole, while a plain forget skips it and
    // lists it in the receipt.
    if (args[kCascade].present && args[kCascade].flag)
      return receipt_object(STORE_TRY(context.engine->forget_with_dependents(context.region, ids, force)));
    return receipt_object(STORE_TRY(context.engine->forget(context.region, ids, force)));
  }
};

// ---- mem_evict ----------------------------------------------------------------

constexpr std::string_view kPolicies[] = {"stale", "lru", "expired", "low_importance", "purge_region", "predicate_match"};
// The enumerators, kPolicies and kVariants share one order. For example `lru` is found at index 1,
// which is cast to kLru and picks row 1, kLruFields. A new policy must take the same position in
// all three.
enum Policy { kStale, kLru, kExpired, kLowImportance, kPurgeRegion, kPredicateMatch };

// The decoder bounds the value to whole numbers within 2^53 - 1 of zero. The sign is left to
// checked_policy().
constexpr FieldSpec kStaleFields[] = {{"older_than_micros", FieldType::Integer, true, Naming::Detailed}};
constexpr FieldSpec kLruFields[] = {{"keep_fraction", FieldType::F32, true, Naming::Detailed}};
// checked_policy() reads importance as field 0 and confidence as field 1, so swapping these rows
// would swap the thresholds without a compile error.
constexpr FieldSpec kLowImportanceFields[] = {
    {"importance_threshold", FieldType::F32, true, Naming::Detailed},
    {"confidence_threshold", FieldType::F32, true, Naming::Detailed},
};
// With Detailed naming a client that sends 5 sees "integer `5`" in the error, where mem_forget's
// Plain fields say "number". As a required String, null is a type error here.
constexpr FieldSpec kPurgeFields[] = {{"confirm_region", FieldType::String, true, Naming::Detailed}};
constexpr FieldSpec kPredicateFields[] = {{"predicate", FieldType::Object, true, Naming::Detailed}};

// One row per Policy value, in its order. The empty row belongs to `expired`, which takes nothing
// besides the tag: another member fails with the text that there are no fields. The other rows
// list their expected names on an unknown member.
const RecordSpec kVariants[] = {
    {kStaleFields},
    {kLruFields},
    {{}, UnknownFields::NoFields},
    {kLowImportanceFields},
    {kPurgeFields},
    {kPredicateFields},
};

// The policy decides what the fields mean and how many there are, so the fields must be read only
// under a check of the policy. They point into the arguments object, which has to outlive this
// record.
struct EvictArgs {
  Policy policy;
  Decoded fields;
};

// The tag first (wherever it sorts), then the variant's fields from the
// other members in key order.
Result<EvictArgs, std::string> decode_evict_args(const JsonValue& arguments) {
  const JsonValue* tag = arguments.find("policy");
  // The tag is judged before the other members, so a call without `policy` reports that even when
  // it also holds unknown or ill-typed members.
  if (!tag) return Err{missing_field("policy")};
  if (tag->kind() != JsonKind::String) return Err{invalid_type(*tag, "variant identifier")};
  std::optional<Policy> policy;
  // The comparison is exact, so `LRU` is an unknown variant. The position found becomes the Policy
  // value.
  for (std::size_t i = 0; i < std::size(kPolicies); ++i)
    if (kPolicies[i] == tag->text()) policy = static_cast<Policy>(i);
  if (!policy)
    return Err{fmt::format("unknown variant `{}`, expected {}", tag->text(), expected_list(kPolicies))};
  // The tag is left out because the variant tables do not name it, and the decoder would reject it
  // as an unknown field. The rest keep their key order, which decides which member's error is
  // reported first.
  std::vector<const JsonMember*> rest;
  for (const JsonMember& m : arguments.members())
    if (m.key != "policy") rest.push_back(&m);
  Decoded fields = VIDU_TRY(decode_members(rest, kVariants[*policy]));
  return EvictArgs{*policy, std::move(fields)};
}

// The arguments are a tagged union: `policy` selects the variant, the decoder checks that
// variant's members, and checked_policy() checks the ranges and the purge conditions before the
// store's policy is made.
class MemEvict final : public MemoryTool {
 public:
  std::string_view name() const override { return "mem_evict"; }

  ToolDescriptor descriptor() const override {
    // Adds the tag as a constant to each alternative. The constants differ, so at most one
    // alternative can match, which is what `oneOf` demands.
    const auto variant = [](std::string_view policy, JsonValue properties,
                            std::initializer_list<std::string_view> required) {
      properties.set("policy", obj({{"const", str(policy)}}));
      return object_schema(std::move(properties), required);
    };
    JsonValue one_of = arr({
        variant("stale",
                obj({{"older_than_micros",
                      obj({{"type", str("integer")}, {"minimum", num("1")}, {"maximum", num("9007199254740991")}})}}),
                {"policy", "older_than_micros"}),
        variant("lru",
                obj({{"keep_fraction",
                      obj({{"type", str("number")}, {"exclusiveMinimum", num("0")}, {"maximum", num("1")}})}}),
                {"policy", "keep_fraction"}),
        variant("expired", JsonValue::object(), {"policy"}),
        variant("low_importance",
                obj({{"importance_threshold", finite_float_schema()},
                     {"confidence_threshold",
                      obj({{"type", str("number")}, {"minimum", num("0")}, {"maximum", num("1")}})}}),
                {"policy", "importance_threshold", "confidence_threshold"}),
        variant("purge_region",
                obj({{"confirm_region", obj({{"type", str("string")},
                                             {"minLength", num("1")},
                                             {"description", str("must exactly equal the configured region")}})}}),
                {"policy", "confirm_region"}),
        variant("predicate_match",
                obj({{"predicate", obj({{"type", str("object")}, {"minProperties", num("1")}})}}),
                {"policy", "predicate"}),
    });
    JsonValue input = obj({{"type", str("object")}, {"oneOf", std::move(one_of)}});
    JsonValue output =
        object_schema(obj({{"removed", obj({{"type", str("integer")}, {"minimum", num("0")}})}}), {"removed"});
    return make_descriptor(name(),
                           "Selectively forget atoms in the configured region. On an encrypted region this is "
                           "irreversible cryptographic erasure. `purge_region` also erases immutable atoms and "
                           "requires both a server opt-in and exact region confirmation.",
                           std::move(input), std::move(output), {false, true, false, false});
  }

  Result<JsonValue, McpToolError> call(const ToolContext& context, const JsonValue& arguments) const override {
    const EvictArgs args = ARG_TRY(decode_evict_args(arguments));
    // A failed check returns here, before evict() is reached. The region comes from the server's
    // context and not from the arguments.
    const memory::EvictionPolicy policy = VIDU_TRY(checked_policy(context, args));
    return obj({{"removed", uint_number(STORE_TRY(context.engine->evict(context.region, policy)))}});
  }

 private:
  // The tool's own checks, then the store's policy made from the record.
  static Result<memory::EvictionPolicy, McpToolError> checked_policy(const ToolContext& context,
                                                                     const EvictArgs& args) {
    // Each case may index only the fields its row in kVariants declares. They were all required,
    // so they are present by now.
    const Decoded& f = args.fields;
    switch (args.policy) {
      case kStale:
        // Zero and negative ages are refused, which agrees with the schema's minimum of 1.
        if (f[0].integer <= 0) return Err{argument_error("older_than_micros must be positive")};
        return memory::EvictionPolicy{memory::EvictStale{f[0].integer}};
      case kLru: {
        const float keep = f[0].f32;
        // The accepted range is above 0 through 1, tested after rounding to a 32-bit float. So
        // 1.00000001 becomes 1 and passes, while 1e-50 becomes 0 and is refused.
        if (!std::isfinite(keep) || !(keep > 0.0f) || keep > 1.0f)
          return Err{argument_error("keep_fraction must be finite and greater than 0 through 1")};
        return memory::EvictionPolicy{memory::EvictLru{keep}};
      }
      case kExpired: return memory::EvictionPolicy{memory::EvictExpired{}};
      case kLowImportance: {
        const float importance = f[0].f32;
        const float confidence = f[1].f32;
        // Importance has no range beyond being finite, so -2 is accepted. Confidence must lie in 0
        // through 1, both ends included.
        if (!std::isfinite(importance) || !std::isfinite(confidence) || confidence < 0.0f || confidence > 1.0f)
          return Err{argument_error("thresholds must be finite and confidence_threshold must be between 0 and 1")};
        return memory::EvictionPolicy{memory::EvictLowImportance{importance, confidence}};
      }
      case kPurgeRegion:
        // Same order as in mem_forget: first the server's opt-in, then the region's name. Both
        // must hold before a purge policy exists.
        if (!context.allow_protected_memory_erasure)
          return Err{argument_error("purge_region is disabled; restart with --allow-protected-memory-erasure")};
        VIDU_TRY(confirm_region(context, f[0]));
        return memory::EvictionPolicy{memory::EvictPurgeRegion{}};
      case kPredicateMatch:
        // The decoder has made sure this is an object, so its members can be read. `{}` is
        // refused, so a predicate without conditions does not reach the store.
        if (f[0].json->members().empty()) return Err{argument_error("predicate must contain at least one property")};
        return memory::EvictionPolicy{memory::EvictPredicate{*f[0].json}};
    }
    // Each enumerator returns inside the switch, so this is reached only by a value outside the
    // enum.
    return Err{argument_error("unknown eviction policy")};
  }
};

}  // namespace

std::unique_ptr<McpTool> make_mem_forget() { return std::make_unique<MemForget>(); }
std::unique_ptr<McpTool> make_mem_evict() { return std::make_unique<MemEvict>(); }

}  // namespace viduvurar::mcp
