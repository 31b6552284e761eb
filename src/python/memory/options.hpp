// The option values of the memory bindings: RecallOptions (the recall
// modifiers) and EvictionPolicy (one selective-forgetting policy), the
// recall arguments every recall-style method gathers (RecallArgs), and the
// edge-kind names.
//
// Both classes are immutable once made, shared freely between threads, and
// copied out by the methods that use them. Their values are converted with
// the interpreter lock held; nothing here checks ranges or finiteness (the
// memory store does, when the value is used), except the two recall
// argument checks of `recall_args_from`.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "memory/atoms.hpp"
#include "memory/eviction.hpp"
#include "python/binding/object.hpp"
#include "sql/json/document.hpp"

namespace viduvurar::python {

// The graph expansion of a recall made from Python: its budget is always
// this many atoms.
inline constexpr std::uint64_t kPythonGraphExpansionBudget = 10000;

struct RecallOptionsRecord {
  std::optional<sql::JsonValue> payload_filter;
  std::optional<std::array<float, 4>> weights;  // semantic, keyword, recency, importance
  std::optional<std::int64_t> as_of_micros;
  struct Graph {
    std::vector<memory::EdgeKind> edge_kinds;  // in the given order, repeats kept
    std::uint64_t depth = 0;
    std::uint64_t budget = kPythonGraphExpansionBudget;
  };
  std::optional<Graph> graph_expand;
  bool include_superseded = false;
};

// The fusion weights used when the options carry none.
inline constexpr std::array<float, 4> kDefaultFusionWeights = {0.45f, 0.20f, 0.20f, 0.15f};

// What a recall-style method hands the memory store: the query's parts,
// copied out of the Python arguments and the options.
struct RecallArgs {
  std::optional<std::string> text;
  std::optional<std::vector<float>> embedding;
  std::uint64_t k = 0;
  std::vector<std::string> kinds;
  RecallOptionsRecord options;  // weights always set (the defaults when not given)
};

// One eviction policy: the memory store's own value, one of six variants.
namespace eviction {
using Stale = memory::EvictStale;
using Lru = memory::EvictLru;
using Expired = memory::EvictExpired;
using LowImportance = memory::EvictLowImportance;
using PurgeRegion = memory::EvictPurgeRegion;
using PredicateMatch = memory::EvictPredicate;
}  // namespace eviction

struct EvictionPolicyRecord {
  memory::EvictionPolicy policy;
};

extern PyClass<RecallOptionsRecord> recall_options_class;
extern PyClass<EvictionPolicyRecord> eviction_policy_class;

// The edge kind of a name, its ASCII letters lower-cased; else ValueError
// "unknown edge kind '{}' (causes|contradicts|...|similar_to)" showing the
// lower-cased name. False with the exception set.
bool edge_kind_from_str(std::string_view name, memory::EdgeKind& out);

// The `options` argument: None/absent (nullptr result, true) or a
// RecallOptions (its record copied); else the wrong-type error noted with
// "options".
bool extract_recall_options_arg(PyObject* obj, std::optional<RecallOptionsRecord>& out);
// The `policy` argument: an EvictionPolicy, copied.
bool extract_eviction_policy_arg(PyObject* obj, EvictionPolicyRecord& out);

// The recall arguments: a NaN or infinity in `embedding` is ValueError
// "embedding contains non-finite values (NaN or inf)" (tested first); no
// text and no embedding is ValueError "text= or embedding= is required".
bool recall_args_from(std::optional<std::string> text, std::optional<std::vector<float>> embedding,
                      std::uint64_t k, std::optional<std::vector<std::string>> kinds,
                      std::optional<RecallOptionsRecord> options, RecallArgs& out);

}  // namespace viduvurar::python
