// The memory tools: "mem_recall" runs a hybrid recall over one region and
// returns the best atoms as JSON, optionally with their provenance and
// integrity verdicts; "mem_remember" stores one atom. Both reach the memory
// store only through the graph-store interface of the region, declare no
// permissions and report every failure as a ToolError (a store refusal as
// "tool {} failed: {the store's text}").
//
// A recall hit, keys in byte order ("attestation" and "derived_from" only
// when asked for):
//   {"attestation":{"aad_bound":bool,"atom_id":int,"key_gen":int|null,"key_slot":int|null,"verdict":str},
//    "created_at":int,"derived_from":[int..],"distance":num|null,"graph_depth":int|null,"id":int,
//    "immutable":bool,"importance":num|null,"kind":str,"payload":<json>,"relevance":num|null,"text":str}
// Floats are the shortest text that reads back as the same 32-bit float.
//
// mem_remember refuses the kinds reserved for the agent's own records
// (records.hpp): a model could otherwise plant tasks the run loop executes,
// prompts a library loads, atoms that break the audit or self-model chain,
// or "verified" artifacts no verifier saw.
#pragma once

#include <memory>

#include "agent/graph/graph_store.hpp"
#include "agent/tools/tool.hpp"

namespace viduvurar::agent {

inline constexpr std::uint64_t kProvenanceEdgeLimit = 10000;

class MemRecallTool final : public Tool {
 public:
  explicit MemRecallTool(std::shared_ptr<GraphStore> store) : store_(std::move(store)) {}
  ToolSpec spec() const override;
  Result<std::string, ToolError> call(const sql::JsonValue& arguments) override;

 private:
  std::shared_ptr<GraphStore> store_;
};

class MemRememberTool final : public Tool {
 public:
  explicit MemRememberTool(std::shared_ptr<GraphStore> store) : store_(std::move(store)) {}
  ToolSpec spec() const override;
  Result<std::string, ToolError> call(const sql::JsonValue& arguments) override;

 private:
  std::shared_ptr<GraphStore> store_;
};

}  // namespace viduvurar::agent
