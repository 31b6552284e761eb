// mem_remember, mem_remember_batch and mem_update.
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "mcp/memory/atom_args.hpp"
#include "mcp/memory/schema.hpp"
#include "mcp/memory/tool_support.hpp"
#include "mcp/memory/tools.hpp"

namespace viduvurar::mcp {
namespace {

using sql::JsonKind;

// ---- mem_remember ------------------------------------------------------------

constexpr FieldSpec kRememberFields[] = {
    {"idempotency_key", FieldType::OptString},
    {"sources", FieldType::IdList},
    {"evidence", FieldType::Json},
};
// Collect gathers the members not named in kRememberFields into rest instead of refusing them,
// because the atom's own arguments, such as text, sit beside these three in one flat object. call
// then decodes rest against kAtomArgs.
const RecordSpec kRememberArgs{kRememberFields, UnknownFields::Collect};
// Positions in kRememberFields, used to index the decoded record. Reordering the field table
// without this enum would make call read the wrong argument.
enum { kKey, kSources, kEvidence };

// Stores one atom, optionally tied to source atoms and optionally under a retry key. The key
// decides which of two store operations runs, and only the keyed one can report that nothing new
// was inserted.
class MemRemember final : public MemoryTool {
 public:
  std::string_view name() const override { return "mem_remember"; }

  // Starts from the shared atom properties and adds this tool's own three, so the advertised
  // object is as flat as the one call decodes. The limit of 1000 sources is repeated in call, and
  // the two must change together.
  ToolDescriptor descriptor() const override {
    JsonValue properties = atom_input_properties();
    JsonValue key = obj({{"type", str("string")},
                         {"minLength", num("1")},
                         {"maxLength", num("256")},
                         {"description", str("stable retry key; changed inputs with the same key are rejected")}});
    properties.set("idempotency_key", nullable(std::move(key)));
    properties.set("sources", obj({{"type", str("array")},
                                   {"items", atom_id_schema()},
                                   {"maxItems", num("1000")},
                                   {"uniqueItems", boolean(true)},
                                   {"description", str("source atom ids recorded atomically as derived_from edges")}}));
    properties.set("evidence", obj({{"description", str("untrusted evidence stored on each derived_from edge")}}));
    JsonValue input = object_schema(std::move(properties), {"text"});
    // The condition holds only when evidence is present and not null. The required clause matters:
    // a properties test passes for a missing member, so without it each call that leaves evidence
    // out would be told to supply sources.
    input.set("if", obj({{"properties", obj({{"evidence", obj({{"not", obj({{"type", str("null")}})}})}})},
                         {"required", strings({"evidence"})}}));
    // Both halves are needed, since minItems says nothing about an absent array. With evidence
    // {"a":1}, leaving sources out fails on required and sources [] fails on minItems.
    input.set("then", obj({{"required", strings({"sources"})},
                           {"properties", obj({{"sources", obj({{"minItems", num("1")}})}})}}));
    JsonValue output = object_schema(
        obj({{"id", atom_id_schema()}, {"status", obj({{"const", str("stored")}})}, {"inserted", obj({{"type", str("boolean")}})}}),
        {"id", "status", "inserted"});
    return make_descriptor(name(),
                           "Store a memory for later recall. An idempotency key makes retries atomic and rejects "
                           "changed inputs; optional source ids create derived_from provenance in the same "
                           "transaction.",
                           std::move(input), std::move(output), {false, false, false, false});
  }

  // Decodes in two passes, first this tool's fields and then the collected rest as atom arguments.
  // Every argument check, including the conversion to a NewAtom, comes before the store call, so a
  // bad argument returns an error with nothing written.
  Result<JsonValue, McpToolError> call(const ToolContext& context, const JsonValue& arguments) const override {
    const Decoded args = ARG_TRY(decode_record(arguments, kRememberArgs));
    const Decoded atom_args = ARG_TRY(decode_members(args.rest, kAtomArgs));
    const std::vector<std::int64_t>& sources = args[kSources].ids;
    const bool has_evidence = args[kEvidence].present;
    // Evidence is stored on the edges to the sources, so with no source there is nowhere to put
    // it. An empty list lands in the else branch too: sources [] with evidence is refused, while
    // sources [] alone is accepted.
    if (!sources.empty()) {
      ARG_TRY(check_id_list(sources, 1000));
    } else if (has_evidence) {
      return Err{argument_error("evidence requires at least one source atom")};
    }
    if (args[kKey].present) ARG_TRY(check_idempotency_key(args[kKey].text));
    memory::NewAtom atom = ARG_TRY(into_new_atom(atom_args));

    // Stays empty when no evidence was given, and both store calls receive it in that form.
    std::optional<JsonValue> evidence;
    if (has_evidence) evidence = *args[kEvidence].json;
    memory::RememberOutcome outcome;
    // The keyed operation returns a whole outcome, in which inserted may be false for a retry. The
    // unkeyed one returns only an id, so inserted is set to true by hand. The atom is moved in
    // either branch, which is sound because just one of them runs.
    if (args[kKey].present) {
      outcome = STORE_TRY(context.engine->remember_if_absent_keyed(context.region, std::move(atom), sources, evidence,
                                                                   args[kKey].text));
    } else {
      outcome.id = STORE_TRY(context.engine->remember(context.region, std::move(atom), sources, evidence));
      outcome.inserted = true;
    }
    return obj({{"id", int_number(outcome.id)}, {"inserted", boolean(outcome.inserted)}, {"status", str("stored")}});
  }
};

// ---- mem_remember_batch -----------------------------------------------------

constexpr FieldSpec kKeyedFields[] = {{"idempotency_key", FieldType::String, true}};
// Takes the key out of an entry and leaves the other members in rest for kAtomArgs, the same split
// that mem_remember makes.
const RecordSpec kKeyedAtomArgs{kKeyedFields, UnknownFields::Collect};

// One batch entry between decoding and conversion: its key and its atom arguments, not yet turned
// into a NewAtom.
struct KeyedEntry {
  std::string_view key;
  Decoded atom;
};

// One entry of the list: an object, its key, then its atom arguments.
Result<KeyedEntry, std::string> decode_keyed_atom(const JsonValue& entry) {
  if (entry.kind() != JsonKind::Object) return Err{invalid_type(entry, "struct KeyedAtomArgs")};
  const Decoded keyed = VIDU_TRY(decode_record(entry, kKeyedAtomArgs));
  Decoded atom = VIDU_TRY(decode_members(keyed.rest, kAtomArgs));
  return KeyedEntry{keyed[0].text, std::move(atom)};
}

// Keeps the entries in list order and stops at the first one that fails to decode. An empty array
// gives an empty vector and no error; the bounds on the count belong to call.
Result<std::vector<KeyedEntry>, std::string> decode_keyed_atom_list(const JsonValue& list) {
  if (list.kind() != JsonKind::Array) return Err{invalid_type(list, "a sequence")};
  std::vector<KeyedEntry> out;
  out.reserve(list.items().size());
  for (const JsonValue& entry : list.items()) out.push_back(VIDU_TRY(decode_keyed_atom(entry)));
  return out;
}

// Has the shape that the last slot of kBatchFields takes. It decodes the whole list, drops the
// entries and keeps only the error, which is why call decodes the same list again to get them.
Result<void, std::string> validate_keyed_atom_list(const JsonValue& list) {
  VIDU_TRY(decode_keyed_atom_list(list));
  return {};
}

constexpr FieldSpec kBatchFields[] = {
    {"atoms", FieldType::AnyValue, true, Naming::Plain, nullptr, false, validate_keyed_atom_list}};
const RecordSpec kRememberBatchArgs{kBatchFields};

// Stores up to 1000 keyed atoms through a single store call, so the entries are not written one by
// one from here.
class MemRememberBatch final : public MemoryTool {
 public:
  std::string_view name() const override { return "mem_remember_batch"; }

  ToolDescriptor descriptor() const override {
    JsonValue entry_properties = atom_input_properties();
    entry_properties.set("idempotency_key", obj({{"type", str("string")},
                                                 {"minLength", num("1")},
                                                 {"maxLength", num("256")},
                                                 {"description", str("stable retry key, unique within this batch")}}));
    // uniqueItems compares whole entries, so two entries with the same key but different text
    // satisfy this schema. The rule that keys differ is enforced in call.
    JsonValue atoms = obj({{"type", str("array")},
                           {"minItems", num("1")},
                           {"maxItems", num("1000")},
                           {"uniqueItems", boolean(true)},
                           {"items", object_schema(std::move(entry_properties), {"text", "idempotency_key"})}});
    JsonValue result_item = object_schema(
        obj({{"id", obj({{"type", str("integer")},
                         {"minimum", num("1")},
                         {"maximum", num("9007199254740991")},
                         {"description", str("new atom id, or the original id on replay")}})},
             {"inserted", obj({{"type", str("boolean")},
                               {"description", str("true when this call created the atom; false on replay")}})}}),
        {"id", "inserted"});
    JsonValue results =
        obj({{"type", str("array")}, {"minItems", num("1")}, {"maxItems", num("1000")}, {"items", std::move(result_item)}});
    return make_descriptor(name(),
                           "Store many memories atomically with one idempotency key per entry. Identical retries "
                           "return the original ids; changed reuse of any key rejects the whole batch without "
                           "writing.",
                           object_schema(obj({{"atoms", std::move(atoms)}}), {"atoms"}),
                           object_schema(obj({{"results", std::move(results)}}), {"results"}),
                           {false, false, false, false});
  }

  // Builds the complete list of atom and key pairs first and calls the store once at the end. A
  // fault in the last entry therefore stops the batch as surely as one in the first.
  Result<JsonValue, McpToolError> call(const ToolContext& context, const JsonValue& arguments) const override {
    const Decoded args = ARG_TRY(decode_record(arguments, kRememberBatchArgs));
    std::vector<KeyedEntry> entries = ARG_TRY(decode_keyed_atom_list(*args[0].json));
    // Checked before any key or atom, so a list of 1001 entries gets this error even if its first
    // entry is also bad.
    if (entries.empty() || entries.size() > 1000)
      return Err{argument_error("atoms must contain between 1 and 1000 entries")};
    std::set<std::string_view> keys;
    std::vector<std::pair<memory::NewAtom, std::string>> pairs;
    pairs.reserve(entries.size());
    for (const KeyedEntry& e : entries) {
      ARG_TRY(check_idempotency_key(e.key));
      // insert reports false in second when the key is already there. For the keys a, b, a the
      // third insert fails and the whole batch is refused.
      if (!keys.insert(e.key).second)
        return Err{argument_error("idempotency_key values must be distinct within a batch")};
      memory::NewAtom atom = ARG_TRY(into_new_atom(e.atom));
      // The pair owns its key as a string, so the view is copied here.
      pairs.emplace_back(std::move(atom), std::string(e.key));
    }
    const auto outcomes = STORE_TRY(context.engine->remember_if_absent_keyed_batch(context.region, std::move(pairs)));
    JsonValue results = JsonValue::array();
    // A result holds only id and inserted, not the key, and the results keep the order in which
    // the store returned the outcomes.
    for (const memory::RememberOutcome& o : outcomes)
      results.push(obj({{"id", int_number(o.id)}, {"inserted", boolean(o.inserted)}}));
    return obj({{"results", std::move(results)}});
  }
};

// ---- mem_update ---------------------------------------------------------------

constexpr FieldSpec kUpdateFields[] = {
    {"id", FieldType::Integer, true},
    {"payload", FieldType::AnyValue, true},
};
const RecordSpec kUpdateArgs{kUpdateFields};

// Replaces the payload of one existing atom. It takes no key, and the text of an atom cannot be
// changed through it.
class MemUpdate final : public MemoryTool {
 public:
  std::string_view name() const override { return "mem_update"; }

  ToolDescriptor descriptor() const override {
    // The payload has no type in the schema, so it accepts whatever JSON value is sent, not just
    // an object.
    JsonValue input = object_schema(
        obj({{"id", atom_id_schema()},
             {"payload", obj({{"description", str("new JSONB payload (replaces the existing one)")}})}}),
        {"id", "payload"});
    JsonValue output = object_schema(
        obj({{"id", atom_id_schema()},
             {"changed", obj({{"type", str("boolean")},
                              {"description", str("false when the stored payload already matched exactly")}})}}),
        {"id", "changed"});
    return make_descriptor(name(),
                           "Replace a stored atom's JSONB payload in place, preserving its id, edges, and embedding. "
                           "Errors if the atom is absent or immutable. To change the recallable text (which drives "
                           "the embedding), forget and re-remember.",
                           std::move(input), std::move(output), {false, true, true, false});
  }

  Result<JsonValue, McpToolError> call(const ToolContext& context, const JsonValue& arguments) const override {
    const Decoded args = ARG_TRY(decode_record(arguments, kUpdateArgs));
    const std::int64_t id = args[0].integer;
    // The schema's lower bound is enforced here as well, so 0 and negative ids become argument
    // errors without reaching the store.
    if (id < 1) return Err{argument_error("id must be a positive integer")};
    // False is still a success: it reports that the stored payload already matched. Failures of
    // the store leave through STORE_TRY instead.
    const bool changed = STORE_TRY(context.engine->update_atom_payload(context.region, id, *args[1].json));
    return obj({{"changed", boolean(changed)}, {"id", int_number(id)}});
  }
};

}  // namespace

std::unique_ptr<McpTool> make_mem_remember() { return std::make_unique<MemRemember>(); }
std::unique_ptr<McpTool> make_mem_remember_batch() { return std::make_unique<MemRememberBatch>(); }
std::unique_ptr<McpTool> make_mem_update() { return std::make_unique<MemUpdate>(); }

}  // namespace viduvurar::mcp
