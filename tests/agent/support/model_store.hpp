// ModelStore: an in-process model of the memory store as the belief graph
// sees it (atoms with kinds, payloads and immutability; typed edges in
// (src, dst, kind) order with cycles refused for depends_on and
// supersedes), to exercise the graph and the run loop's decisions. Recall
// answers Unsupported, like a store without it. The tests over the real
// memory store are the reference; this model only drives logic.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "agent/graph/graph_store.hpp"
#include "sql/json/containment.hpp"

namespace viduvurar::agent::testing {

// Keeps atoms in a map by id and edges twice: edges_ is the ordered set that paging walks, out_
// the same edges by source for the cycle search. link adds to both together and purge_region
// clears both, so they stay in step. The GraphStore operations that touch this state hold mu_,
// while the test hooks do not, so hooks belong at moments when no other thread uses the store.
class ModelStore final : public GraphStore {
 public:
  explicit ModelStore(std::string region = "r") : region_(std::move(region)) {}

  const std::string& region() const noexcept override { return region_; }
  // The object's address is part of the key, so two model stores with the same region name do not
  // share a lock key.
  std::pair<const void*, std::string> lock_key() const override { return {this, region_}; }

  Result<std::uint64_t, GraphError> remember(const NewGraphAtom& a) override {
    std::lock_guard lock(mu_);
    // A negative limit turns the injection off, and the counter then stays still. With a limit of
    // 2 the first two calls pass, and the third sees 2 >= 2 and fails, as do later ones. A refused
    // call uses up no id.
    if (fail_remember_after_ >= 0 && remembered_++ >= fail_remember_after_)
      return Err{GraphError::memory("injected store failure", ErrorKind::Operational, 2, false)};
    GraphAtom atom;
    // Ids start at 1 and only grow, even across a purge, so id order is also the order of
    // insertion.
    atom.id = next_id_++;
    atom.kind = a.kind;
    atom.text = a.text;
    atom.payload = a.payload;
    atom.importance = a.importance;
    atom.immutable = a.immutable;
    atoms_[atom.id] = atom;
    return atom.id;
  }
  Result<std::optional<GraphAtom>, GraphError> fetch_one(std::uint64_t id) override {
    std::lock_guard lock(mu_);
    auto it = atoms_.find(id);
    if (it == atoms_.end()) return std::optional<GraphAtom>();
    return std::optional<GraphAtom>(it->second);
  }
  Result<std::optional<GraphAtom>, GraphError> fetch_last(std::string_view kind) override {
    std::lock_guard lock(mu_);
    // Walks from the highest id down, so the first atom of the kind is the newest one.
    for (auto it = atoms_.rbegin(); it != atoms_.rend(); ++it)
      if (it->second.kind == kind) return std::optional<GraphAtom>(it->second);
    return std::optional<GraphAtom>();
  }
  Result<std::vector<GraphAtom>, GraphError> fetch_by_kind(std::string_view kind,
                                                           const sql::JsonValue* filter,
                                                           std::uint64_t limit) override {
    std::lock_guard lock(mu_);
    std::vector<GraphAtom> out;
    for (const auto& [id, a] : atoms_) {
      // Tested before an atom is added, so a limit of 0 gives an empty list. Matches come out
      // oldest first, and a null filter accepts any payload.
      if (out.size() >= limit) break;
      if (a.kind != kind) continue;
      if (filter && !sql::json_value_contains(a.payload, *filter)) continue;
      out.push_back(a);
    }
    return out;
  }
  Result<bool, GraphError> update_atom_payload(std::uint64_t id, const sql::JsonValue& payload) override {
    std::lock_guard lock(mu_);
    auto it = atoms_.find(id);
    // An unknown atom and an immutable one get the same error.
    if (it == atoms_.end() || it->second.immutable)
      return Err{GraphError::memory(
          "atom " + std::to_string(id) + " is not live and mutable in region '" + region_ + "'",
          ErrorKind::Data, 9, false)};
    // Compared before the overwrite, as afterwards the two would be equal; writing an equal
    // payload succeeds and returns false.
    const bool changed = !sql::json_value_eq(it->second.payload, payload);
    it->second.payload = payload;
    return changed;
  }
  Result<std::vector<AtomVerdict>, GraphError> verify(const std::vector<std::uint64_t>&) override {
    return Err{GraphError::unsupported("memory verify")};
  }
  Result<void, GraphError> link(std::uint64_t src, std::uint64_t dst, EdgeKind kind, float) override {
    std::lock_guard lock(mu_);
    for (std::uint64_t id : {src, dst})
      if (!atoms_.contains(id))
        return Err{
            GraphError::memory("atom " + std::to_string(id) + " is not live in region '" + region_ + "'",
                               ErrorKind::Data, 8, false)};
    // A new edge src->dst closes a loop exactly when dst already reaches src over edges of that
    // kind. With 1->2 and 2->3 stored, linking 3->1 asks whether 1 reaches 3, finds it does and is
    // refused. A link from an atom to itself is refused the same way.
    if ((kind == EdgeKind::DependsOn || kind == EdgeKind::Supersedes) && reaches(dst, src, kind))
      return Err{GraphError::memory(
          "link " + std::to_string(src) + "->" + std::to_string(dst) + " would create a cycle",
          ErrorKind::Integrity, GraphError::kMemoryLinkCycleTag, false)};
    // A repeated link succeeds but changes nothing: out_ grows only when the set took the edge as
    // new.
    if (edges_.insert({src, dst, kind}).second) out_[src].push_back({dst, kind});
    return {};
  }
  Result<EdgePage, GraphError> fetch_edge_page(const EdgeFilter& f, std::optional<GraphEdge> cursor,
                                               std::uint64_t limit) override {
    std::lock_guard lock(mu_);
    EdgePage page;
    // With a source filter only that source's edges are looked at.
    auto it = f.src ? edges_.lower_bound({*f.src, 0, EdgeKind::Causes}) : edges_.begin();
    if (cursor) {
      // The first edge strictly after the cursor, so the last edge of one page is not repeated on
      // the next, even if that edge is gone by then.
      const auto after = edges_.upper_bound({cursor->src, cursor->dst, cursor->kind});
      // Takes the later position, so a cursor that lies before the filtered source does not pull
      // the scan back.
      if (it == edges_.end() || after == edges_.end() || *it < *after) it = after;
    }
    for (; it != edges_.end(); ++it) {
      const auto& [s, d, k] = *it;
      // Edges are sorted by source first, so the first one with another source ends the scan.
      if (f.src && s != *f.src) break;
      if ((f.src && *f.src != s) || (f.dst && *f.dst != d) || (f.kind && *f.kind != k)) continue;
      // forget removes an atom but leaves its edges stored; they are hidden here.
      if (!atoms_.contains(s) || !atoms_.contains(d)) continue;
      // A cursor is set only once a further match is seen: with a limit of 2, three matches give a
      // cursor at the second, while exactly two give none.
      if (page.edges.size() == limit) {
        page.cursor = page.edges.back();
        break;
      }
      page.edges.push_back({s, d, k});
    }
    return page;
  }
  Result<std::vector<std::pair<std::uint64_t, std::uint64_t>>, GraphError> fetch_edge_keys(
      const std::vector<std::uint64_t>&) override {
    return Err{GraphError::unsupported("memory edge keys")};
  }
  Result<std::uint64_t, GraphError> purge_region() override {
    std::lock_guard lock(mu_);
    const std::uint64_t n = atoms_.size();
    atoms_.clear();
    edges_.clear();
    out_.clear();
    return n;
  }
  Result<std::vector<GraphAtom>, GraphError> recall(const RecallRequest&) override {
    return Err{GraphError::unsupported("memory recall")};
  }

  // Test hooks.
  void edit_payload(std::uint64_t id, const sql::JsonValue& payload) { atoms_.at(id).payload = payload; }
  void forget(std::uint64_t id) { atoms_.erase(id); }
  // Restarts the count, so n is the number of remember calls that still succeed from here on.
  void fail_remember_after(int n) { fail_remember_after_ = n, remembered_ = 0; }
  std::size_t atom_count() const { return atoms_.size(); }

 private:
  // Depth-first search with its own stack, following one edge kind. seen keeps an atom reached by
  // several paths from being expanded twice. The caller must already hold mu_, since this takes no
  // lock.
  bool reaches(std::uint64_t from, std::uint64_t to, EdgeKind kind) const {
    if (from == to) return true;
    std::vector<std::uint64_t> stack{from};
    std::set<std::uint64_t> seen;
    while (!stack.empty()) {
      const std::uint64_t at = stack.back();
      stack.pop_back();
      if (at == to) return true;
      if (!seen.insert(at).second) continue;
      if (auto o = out_.find(at); o != out_.end())
        for (const auto& [d, k] : o->second)
          if (k == kind) stack.push_back(d);
    }
    return false;
  }

  std::string region_;
  std::mutex mu_;
  std::map<std::uint64_t, GraphAtom> atoms_;
  std::set<std::tuple<std::uint64_t, std::uint64_t, EdgeKind>> edges_;
  std::map<std::uint64_t, std::vector<std::pair<std::uint64_t, EdgeKind>>> out_;
  std::uint64_t next_id_ = 1;
  int fail_remember_after_ = -1;
  int remembered_ = 0;
};

}  // namespace viduvurar::agent::testing
