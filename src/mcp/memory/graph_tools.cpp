// mem_link, mem_unlink, mem_edges and mem_evolve: the typed graph of the
// served region.
#include <cmath>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "mcp/memory/forms.hpp"
#include "mcp/memory/numbers.hpp"
#include "mcp/memory/schema.hpp"
#include "mcp/memory/tool_support.hpp"
#include "mcp/memory/tools.hpp"
#include "memory/edges.hpp"
#include "memory/similarity.hpp"

namespace viduvurar::mcp {
namespace {

// Turns the wire name of an edge kind into the enum value, or into an argument error that quotes
// the name. Both the kind arguments and the kind inside a mem_edges cursor pass through here, so
// an unknown name fails the same way in either place.
Result<memory::EdgeKind, McpToolError> edge_kind(std::string_view text) {
  const auto kind = memory::edge_kind_from_name(text);
  if (!kind) return Err{argument_error(fmt::format("unknown edge kind '{}'", text))};
  return *kind;
}

// The enum list comes from edge_kind_list(), so the link, unlink and cursor schemas offer the same
// names. mem_edges builds its own variant around that list to add a description.
JsonValue edge_kind_schema() { return obj({{"type", str("string")}, {"enum", edge_kind_list()}}); }

// ---- mem_link / mem_unlink ----------------------------------------------------

constexpr FieldSpec kLinkFields[] = {
    {"src", FieldType::Integer, true}, {"dst", FieldType::Integer, true}, {"kind", FieldType::String, true},
    {"weight", FieldType::F32},        {"evidence", FieldType::Json},
};
// Decoded arguments are read by position in kLinkFields, so the order of that array is part of the
// contract with the enum below.
const RecordSpec kLinkArgs{kLinkFields};
// Takes the first three entries of kLinkFields (src, dst, kind). Those must stay at the front, or
// mem_unlink would decode a different set of arguments; weight and evidence are not part of its
// record.
const RecordSpec kUnlinkArgs{std::span<const FieldSpec>(kLinkFields, 3)};
// Indexes into Decoded for both link and unlink. A field inserted into kLinkFields needs its
// enumerator at the same place.
enum { kEdgeSrc, kEdgeDst, kEdgeKind, kEdgeWeight, kEdgeEvidence };

// Atom ids start at 1, so src 0 with dst 5 is refused. Both callers run this straight after
// decoding, before the ids reach the engine, because the schema's own limits are not relied on
// here.
Result<void, McpToolError> check_endpoints(const Decoded& args) {
  if (args[kEdgeSrc].integer < 1 || args[kEdgeDst].integer < 1)
    return Err{argument_error("src and dst must be positive integers")};
  return {};
}

// Creates or replaces one edge. The call decodes, checks the endpoints, the weight and the kind in
// that order, and then makes a single engine call, so a request with several mistakes reports the
// first of them and stores nothing.
class MemLink final : public MemoryTool {
 public:
  std::string_view name() const override { return "mem_link"; }

  ToolDescriptor descriptor() const override {
    // Weight and evidence are described but left out of the required list, which matches the
    // missing required mark in kLinkFields. The two must change together.
    JsonValue input = object_schema(
        obj({{"src", atom_id_schema()},
             {"dst", atom_id_schema()},
             {"kind", edge_kind_schema()},
             {"weight", finite_float_schema()},
             {"evidence", obj({{"description", str("untrusted evidence stored with the edge")}})}}),
        {"src", "dst", "kind"});
    JsonValue output = object_schema(obj({{"status", obj({{"const", str("linked")}})}}), {"status"});
    return make_descriptor(name(),
                           "Create or replace a directed edge between two memory atoms in the configured region. "
                           "Optional evidence is untrusted stored content.",
                           std::move(input), std::move(output), {false, true, true, false});
  }

  // The region comes from the context and not from the arguments, so a caller cannot name another
  // region through this tool.
  Result<JsonValue, McpToolError> call(const ToolContext& context, const JsonValue& arguments) const override {
    const Decoded args = ARG_TRY(decode_record(arguments, kLinkArgs));
    VIDU_TRY(check_endpoints(args));
    // An omitted weight means 1.0. The presence test is needed because a decoded slot exists for
    // optional fields too, whether or not the caller sent them.
    const float weight = args[kEdgeWeight].present ? args[kEdgeWeight].f32 : 1.0f;
    // Checked on the 32-bit value, not on the text: JSON has no literal for infinity, but a number
    // such as 1e39 is beyond the float range and f32_from_text turns it into infinity.
    if (!std::isfinite(weight)) return Err{argument_error("weight must be finite")};
    const memory::EdgeKind kind = VIDU_TRY(edge_kind(args[kEdgeKind].text));
    // An empty optional tells the engine that no evidence was given. When it was given, the
    // decoded value is reached through a pointer and copied into the optional.
    std::optional<JsonValue> evidence;
    if (args[kEdgeEvidence].present) evidence = *args[kEdgeEvidence].json;
    STORE_TRY(context.engine->link(context.region, args[kEdgeSrc].integer, args[kEdgeDst].integer, weight, kind, evidence));
    return obj({{"status", str("linked")}});
  }
};

// Removes the edge named by the exact triple of src, dst and kind. The same two atoms may be
// joined under another kind, so the kind is required here too.
class MemUnlink final : public MemoryTool {
 public:
  std::string_view name() const override { return "mem_unlink"; }

  ToolDescriptor descriptor() const override {
    JsonValue input = object_schema(
        obj({{"src", atom_id_schema()}, {"dst", atom_id_schema()}, {"kind", edge_kind_schema()}}), {"src", "dst", "kind"});
    JsonValue output = object_schema(obj({{"removed", obj({{"type", str("boolean")}})}}), {"removed"});
    return make_descriptor(name(), "Remove one exact directed edge between two live atoms in the configured region.",
                           std::move(input), std::move(output), {false, true, true, false});
  }

  Result<JsonValue, McpToolError> call(const ToolContext& context, const JsonValue& arguments) const override {
    const Decoded args = ARG_TRY(decode_record(arguments, kUnlinkArgs));
    VIDU_TRY(check_endpoints(args));
    const memory::EdgeKind kind = VIDU_TRY(edge_kind(args[kEdgeKind].text));
    // A false from the engine is an ordinary answer, reported as removed=false. An engine failure
    // takes the other path and leaves through STORE_TRY as a tool error.
    const bool removed = STORE_TRY(context.engine->unlink(context.region, args[kEdgeSrc].integer, args[kEdgeDst].integer, kind));
    return obj({{"removed", boolean(removed)}});
  }
};

// ---- mem_edges ----------------------------------------------------------------

constexpr FieldSpec kCursorFields[] = {
    {"src", FieldType::Integer, true},
    {"dst", FieldType::Integer, true},
    {"kind", FieldType::String, true},
};
// The record nested under "after". MemEdges::call reads it by the bare positions 0, 1 and 2, so
// the order src, dst, kind in kCursorFields must be kept. It is defined before kEdgesFields, which
// takes its address.
const RecordSpec kEdgeCursorArgs{kCursorFields, UnknownFields::Listed, "EdgeCursorArgs"};

constexpr FieldSpec kEdgesFields[] = {
    {"src", FieldType::OptInteger},
    {"dst", FieldType::OptInteger},
    {"kind", FieldType::OptString},
    {"after", FieldType::Struct, false, Naming::Plain, &kEdgeCursorArgs, true},
    {"limit", FieldType::U32},
};
const RecordSpec kEdgesArgs{kEdgesFields};
// Positions in kEdgesFields, to be kept in the same order as that array.
enum { kEdgesSrc, kEdgesDst, kEdgesKind, kAfter, kEdgesLimit };

// Serves both the "after" argument and the "next_after" result, so a client can send a returned
// cursor back unchanged.
JsonValue edge_cursor_schema() {
  return object_schema(obj({{"src", atom_id_schema()}, {"dst", atom_id_schema()}, {"kind", edge_kind_schema()}}),
                       {"src", "dst", "kind"});
}

// Lists edges page by page. The optional filters and the optional cursor are checked first, then
// one engine call fetches the page and its continuation point.
class MemEdges final : public MemoryTool {
 public:
  std::string_view name() const override { return "mem_edges"; }

  ToolDescriptor descriptor() const override {
    // Nothing is required: an empty object asks for the first 50 edges with no filter. The limits
    // 1 and 500 are repeated as a check in call, and the two places have to agree.
    JsonValue input = object_schema(
        obj({{"src", nullable(atom_id_schema())},
             {"dst", nullable(atom_id_schema())},
             {"kind", nullable(obj({{"type", str("string")}, {"enum", edge_kind_list()}, {"description", str("edge kind")}}))},
             {"after", nullable(edge_cursor_schema())},
             {"limit", obj({{"type", str("integer")},
                            {"minimum", num("1")},
                            {"maximum", num("500")},
                            {"description", str("maximum edges (default 50)")}})}}),
        {});
    JsonValue output = object_schema(obj({{"edges", obj({{"type", str("array")}, {"items", edge_schema()}})},
                                          {"next_after", nullable(edge_cursor_schema())}}),
                                     {"edges", "next_after"});
    return make_descriptor(name(),
                           "Inspect typed edges whose two endpoints are live atoms in the configured region. Filter "
                           "by source, destination, or kind and resume with the returned cursor. Evidence is "
                           "untrusted stored content.",
                           std::move(input), std::move(output), {true, std::nullopt, true, false});
  }

  Result<JsonValue, McpToolError> call(const ToolContext& context, const JsonValue& arguments) const override {
    const Decoded args = ARG_TRY(decode_record(arguments, kEdgesArgs));
    // Absent filters are skipped, because an id slot that was not sent says nothing about the
    // request. A filter that was sent must be at least 1.
    if ((args[kEdgesSrc].present && args[kEdgesSrc].integer < 1) ||
        (args[kEdgesDst].present && args[kEdgesDst].integer < 1))
      return Err{argument_error("edge endpoint ids must be positive integers")};
    // 50 applies when the limit is absent. An explicit 0 is not treated as absent and is refused
    // by the next check, as is 501.
    const std::int64_t limit = args[kEdgesLimit].present ? args[kEdgesLimit].integer : 50;
    if (limit < 1 || limit > 500) return Err{argument_error("limit must be between 1 and 500")};
    std::optional<memory::EdgeKind> kind;
    if (args[kEdgesKind].present) kind = VIDU_TRY(edge_kind(args[kEdgesKind].text));
    std::optional<memory::EdgeCursor> after;
    if (args[kAfter].present) {
      // The cursor's members are all required by its record, so they are read without presence
      // tests.
      const auto& cursor = args[kAfter].nested;
      if (cursor[0].integer < 1 || cursor[1].integer < 1)
        return Err{argument_error("edge cursor endpoint ids must be positive integers")};
      const memory::EdgeKind cursor_kind = VIDU_TRY(edge_kind(cursor[2].text));
      // The cursor is the whole triple because src and dst alone do not single out an edge: two
      // edges between the same atoms can differ in kind.
      after = memory::EdgeCursor{cursor[0].integer, cursor[1].integer, cursor_kind};
    }
    // Presence is carried over into optionals, so the engine can tell a missing filter from an id.
    std::optional<std::int64_t> src, dst;
    if (args[kEdgesSrc].present) src = args[kEdgesSrc].integer;
    if (args[kEdgesDst].present) dst = args[kEdgesDst].integer;
    // The limit is known to lie in 1 to 500 here, so the cast to unsigned cannot change its value.
    const memory::EdgePage page = STORE_TRY(
        context.engine->fetch_edge_page(context.region, src, dst, kind, after, static_cast<std::uint64_t>(limit)));
    JsonValue edges = JsonValue::array();
    // edge_object takes the evidence by pointer, null when the edge has none. The pointer refers
    // into the page, which outlives the loop.
    for (const memory::MemoryEdge& e : page.edges)
      edges.push(edge_object(e.src, e.dst, memory::edge_kind_name(e.kind), e.weight, e.evidence ? &*e.evidence : nullptr));
    // Stays null when the page has no continuation, which tells the client to stop.
    JsonValue next = JsonValue::null();
    if (page.next)
      next = obj({{"dst", int_number(page.next->dst)},
                  {"kind", str(memory::edge_kind_name(page.next->kind))},
                  {"src", int_number(page.next->src)}});
    return obj({{"edges", std::move(edges)}, {"next_after", std::move(next)}});
  }
};

// ---- mem_evolve ---------------------------------------------------------------

constexpr FieldSpec kEvolveFields[] = {
    {"atom_id", FieldType::Integer, true},
    {"neighbors", FieldType::U32},
    {"max_distance", FieldType::F32, true},
};
// Read by position in call: 0 is atom_id, 1 is neighbors, 2 is max_distance. There is no enum for
// these, so a reordered array would silently change what each index means.
const RecordSpec kEvolveArgs{kEvolveFields};

// Recomputes one atom's links and importance through a single engine call, after range checks on
// the atom id, the neighbor count and the distance.
class MemEvolve final : public MemoryTool {
 public:
  std::string_view name() const override { return "mem_evolve"; }

  ToolDescriptor descriptor() const override {
    // The maximum of max_distance is the largest finite 32-bit float, so a number accepted by the
    // schema also passes the finite check in call.
    JsonValue input = object_schema(
        obj({{"atom_id", atom_id_schema()},
             {"neighbors", obj({{"type", str("integer")},
                                {"minimum", num("0")},
                                {"maximum", num("100")},
                                {"description", str("max neighbor links (default 5)")}})},
             {"max_distance", obj({{"type", str("number")},
                                   {"minimum", num("0")},
                                   {"maximum", num("3.4028235e+38")},
                                   {"description", str("only link neighbors within this distance")}})}}),
        {"atom_id", "max_distance"});
    JsonValue output = object_schema(obj({{"links_added", obj({{"type", str("integer")}, {"minimum", num("0")}})},
                                          {"importance", finite_float_schema()}}),
                                     {"links_added", "importance"});
    return make_descriptor(name(), "Recompute neighbor links and stored importance for an atom.", std::move(input),
                           std::move(output), {false, true, false, false});
  }

  Result<JsonValue, McpToolError> call(const ToolContext& context, const JsonValue& arguments) const override {
    const Decoded args = ARG_TRY(decode_record(arguments, kEvolveArgs));
    if (args[0].integer < 1) return Err{argument_error("atom_id must be a positive integer")};
    // An explicit 0 is allowed and passed on, unlike the limit of mem_edges; 5 stands in for an
    // absent value. Just the upper bound is tested, so the later cast relies on the U32 field type
    // for a non-negative number.
    const std::int64_t neighbors = args[1].present ? args[1].integer : 5;
    if (neighbors > 100) return Err{argument_error("neighbors must be at most 100")};
    const float max_distance = args[2].f32;
    // The finite test is needed beside the sign test, since a NaN compares false with everything
    // and would slip past "< 0". Negative zero passes both.
    if (!std::isfinite(max_distance) || max_distance < 0.0f)
      return Err{argument_error("max_distance must be finite and non-negative")};
    // Negative zero compares equal to zero, so the conditional picks the positive literal for it
    // and leaves other values as they are.
    const memory::EvolveOutcome outcome = STORE_TRY(context.engine->evolve(
        context.region, args[0].integer, static_cast<std::uint64_t>(neighbors),
        max_distance == 0.0f ? 0.0f : max_distance));  // -0 is passed on as 0
    return obj({{"importance", f32_json(outcome.importance)}, {"links_added", uint_number(outcome.links_added)}});
  }
};

}  // namespace

// The tool classes sit in the unnamed namespace, so these factories are how other translation
// units obtain them, as owning pointers to the McpTool base.
std::unique_ptr<McpTool> make_mem_link() { return std::make_unique<MemLink>(); }
std::unique_ptr<McpTool> make_mem_unlink() { return std::make_unique<MemUnlink>(); }
std::unique_ptr<McpTool> make_mem_edges() { return std::make_unique<MemEdges>(); }
std::unique_ptr<McpTool> make_mem_evolve() { return std::make_unique<MemEvolve>(); }

}  // namespace viduvurar::mcp
