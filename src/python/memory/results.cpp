/*
 * Exposes the memory store's result records to Python, as wrapped classes, plain dicts and lists.
 * For a class, small functions convert one field each, a getter table binds them to attribute
 * names, and a ClassSpec joins that table with the repr and the doc text; the PyClass objects
 * built from these specs then wrap records. Edges and the ANN manifest become dicts instead, and
 * the list converters share one helper that makes an object per record. The code creates and
 * releases Python objects, so it must run with the interpreter lock held.
 */
#include "python/memory/results.hpp"

#include <array>
#include <iterator>
#include <string_view>

#include "python/binding/build.hpp"
#include "python/memory/result_text.hpp"
#include "python/sql/json_bridge.hpp"

namespace viduvurar::python {

// Returns a new reference, to None when there is no value. Widening to double is exact, so Python
// shows the float's true value: a stored 0.1f reads as 0.10000000149011612.
PyObject* py_optional_f32(const std::optional<float>& v) {
  if (!v) Py_RETURN_NONE;
  return PyFloat_FromDouble(static_cast<double>(*v));
}
PyObject* py_optional_i64(const std::optional<std::int64_t>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromLongLong(*v);
}
PyObject* py_optional_u64(const std::optional<std::uint64_t>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*v);
}
// An empty string is still a value and takes the py_text path; only an absent one becomes None.
PyObject* py_optional_text(const std::optional<std::string>& v) {
  if (!v) Py_RETURN_NONE;
  return py_text(*v);
}

namespace {

PyObject* py_f32(float v) { return PyFloat_FromDouble(static_cast<double>(v)); }

// ---- AtomHit ---------------------------------------------------------------
using memory::AtomHit;

PyObject* hit_id(const AtomHit& h) { return PyLong_FromLongLong(h.id); }
PyObject* hit_kind(const AtomHit& h) { return py_text(h.kind); }
// The view is built from pointer and length, so a zero byte inside the text does not end it early.
PyObject* hit_text(const AtomHit& h) { return py_text(std::string_view(h.text.data(), h.text.size())); }
PyObject* hit_importance(const AtomHit& h) { return py_f32(h.importance); }
PyObject* hit_confidence(const AtomHit& h) { return py_f32(h.confidence); }
// Relevance, distance, graph depth and expiry may be missing from a hit; they then read as None,
// which Python code can tell apart from a real 0.
PyObject* hit_relevance(const AtomHit& h) { return py_optional_f32(h.relevance); }
PyObject* hit_distance(const AtomHit& h) { return py_optional_f32(h.distance); }
PyObject* hit_graph_depth(const AtomHit& h) { return py_optional_u64(h.graph_depth); }
PyObject* hit_created_at(const AtomHit& h) { return PyLong_FromLongLong(h.created_at); }
PyObject* hit_expires_at(const AtomHit& h) { return py_optional_i64(h.expires_at); }
PyObject* hit_immutable(const AtomHit& h) { return PyBool_FromLong(h.immutable); }
// The payload is a SQL value and goes through the JSON bridge, so Python receives the converted
// data and not a wrapper.
PyObject* hit_payload(const AtomHit& h) { return py_json_from_value(h.payload); }
std::string hit_repr(const AtomHit& h) { return atom_hit_repr(h.id, h.kind, h.importance, h.relevance); }

// The converter is a template argument of record_getter, so each row gets its own function and
// needs no closure data. A new attribute needs a converter above and a row here; the repr changes
// only if hit_repr and its formatter do.
const GetterSpec kHitGetters[] = {
    {.name = "id", .get = record_getter<AtomHit, hit_id>},
    {.name = "kind", .get = record_getter<AtomHit, hit_kind>},
    {.name = "text", .get = record_getter<AtomHit, hit_text>},
    {.name = "importance", .get = record_getter<AtomHit, hit_importance>},
    {.name = "confidence", .get = record_getter<AtomHit, hit_confidence>},
    {.name = "relevance", .get = record_getter<AtomHit, hit_relevance>},
    {.name = "distance", .get = record_getter<AtomHit, hit_distance>},
    {.name = "graph_depth", .get = record_getter<AtomHit, hit_graph_depth>},
    {.name = "created_at", .get = record_getter<AtomHit, hit_created_at>},
    {.name = "expires_at", .get = record_getter<AtomHit, hit_expires_at>},
    {.name = "immutable", .get = record_getter<AtomHit, hit_immutable>},
    {.name = "payload", .get = record_getter<AtomHit, hit_payload>},
};

const ClassSpec kHitSpec = {
    .name = "AtomHit",
    .doc = "A fetched or recalled atom with explicit stored and query-time metadata.",
    .repr = record_repr<AtomHit, hit_repr>,
    .getters = kHitGetters,
};

// ---- RememberOutcome -------------------------------------------------------
using memory::RememberOutcome;

PyObject* outcome_id(const RememberOutcome& o) { return PyLong_FromLongLong(o.id); }
PyObject* outcome_inserted(const RememberOutcome& o) { return PyBool_FromLong(o.inserted); }
// The text itself is made in result_text.cpp, which knows nothing of the record type; this
// function only picks the fields.
std::string outcome_repr(const RememberOutcome& o) { return remember_outcome_repr(o.id, o.inserted); }

const GetterSpec kOutcomeGetters[] = {
    {.name = "id", .get = record_getter<RememberOutcome, outcome_id>},
    {.name = "inserted", .get = record_getter<RememberOutcome, outcome_inserted>},
};

const ClassSpec kOutcomeSpec = {
    .name = "RememberOutcome",
    .doc = "The stable result of an idempotent remember operation.",
    .repr = record_repr<RememberOutcome, outcome_repr>,
    .getters = kOutcomeGetters,
};

// ---- MemoryRegionInfo and RegionIdentity: the same five fields -------------
template <class R>
PyObject* region_name(const R& r) {
  return py_text(r.name);
}
// The region converters are templates because the two region records are separate types; they work
// for any record with members of these names.
template <class R>
PyObject* region_dim(const R& r) {
  return PyLong_FromUnsignedLong(r.dim);
}
template <class R>
PyObject* region_metric(const R& r) {
  // Python sees the metric's name, not the enum's number.
  return py_text(memory::metric_name(r.metric));
}
template <class R>
PyObject* region_encrypted(const R& r) {
  return PyBool_FromLong(r.encrypted);
}
template <class R>
PyObject* region_model_id(const R& r) {
  return py_text(r.model_id);
}
// The two repr functions differ only in the class name they pass, which must match the `.name` of
// the spec that uses them.
std::string info_repr(const memory::MemoryRegionInfo& r) {
  return region_repr("MemoryRegionInfo", r.name, r.dim, memory::metric_name(r.metric), r.encrypted,
                     r.model_id);
}
std::string identity_repr(const memory::RegionIdentity& r) {
  return region_repr("RegionIdentity", r.name, r.dim, memory::metric_name(r.metric), r.encrypted, r.model_id);
}

// A variable template: each record type gets a table of its own, with the same attribute names in
// the same order. Only RegionIdentity carries a doc text on model_id; for MemoryRegionInfo the
// pointer is null.
template <class R>
constexpr GetterSpec region_getter_table[] = {
    {.name = "name", .get = record_getter<R, region_name<R>>},
    {.name = "dim", .get = record_getter<R, region_dim<R>>},
    {.name = "metric", .get = record_getter<R, region_metric<R>>},
    {.name = "encrypted", .get = record_getter<R, region_encrypted<R>>},
    {.name = "model_id",
     .get = record_getter<R, region_model_id<R>>,
     .doc = std::is_same_v<R, memory::RegionIdentity> ? "The model the region records." : nullptr},
};

const ClassSpec kInfoSpec = {
    .name = "MemoryRegionInfo",
    .doc = "Persisted region inventory returned by `MemoryMaintenance.regions`.",
    .repr = record_repr<memory::MemoryRegionInfo, info_repr>,
    .getters = region_getter_table<memory::MemoryRegionInfo>,
};

const ClassSpec kIdentitySpec = {
    .name = "RegionIdentity",
    .doc = "What a region records about itself, read from its row.",
    .repr = record_repr<memory::RegionIdentity, identity_repr>,
    .getters = region_getter_table<memory::RegionIdentity>,
};

// ---- MemoryRegionInventory -------------------------------------------------
using memory::MemoryRegionInventory;

// The nested region becomes a MemoryRegionInfo object through region_info_class, so its fields are
// reached as entry.region.name and the like.
PyObject* inventory_region(const MemoryRegionInventory& e) { return region_info_class.wrap(e.region); }
PyObject* inventory_live_atoms(const MemoryRegionInventory& e) { return py_optional_u64(e.live_atoms); }
PyObject* inventory_unavailable(const MemoryRegionInventory& e) { return py_optional_text(e.unavailable); }
// Prints only the region's name where the attribute gives the whole object.
std::string inventory_text(const MemoryRegionInventory& e) {
  return inventory_repr(e.region.name, e.live_atoms, e.unavailable);
}

const GetterSpec kInventoryGetters[] = {
    {.name = "region", .get = record_getter<MemoryRegionInventory, inventory_region>},
    {.name = "live_atoms", .get = record_getter<MemoryRegionInventory, inventory_live_atoms>},
    {.name = "unavailable", .get = record_getter<MemoryRegionInventory, inventory_unavailable>},
};

const ClassSpec kInventorySpec = {
    .name = "MemoryRegionInventory",
    .doc = "One region and its live-atom count from an inventory pass under one\nkey-lifecycle guard.",
    .repr = record_repr<MemoryRegionInventory, inventory_text>,
    .getters = kInventoryGetters,
};

// ---- ReembedReport ---------------------------------------------------------
PyObject* report_atoms_migrated(const ReembedReportRecord& r) {
  return PyLong_FromUnsignedLongLong(r.atoms_migrated);
}
PyObject* report_model_id(const ReembedReportRecord& r) { return py_text(r.model_id); }
PyObject* report_ann_rebuilt(const ReembedReportRecord& r) { return PyBool_FromLong(r.ann_rebuilt); }
PyObject* report_rewoven(const ReembedReportRecord& r) {
  return PyLong_FromUnsignedLongLong(r.similarity_edges_rewoven);
}
PyObject* report_cleared(const ReembedReportRecord& r) {
  return PyLong_FromUnsignedLongLong(r.similarity_edges_cleared);
}
// The two edge counts have the same type, so the compiler would not notice them swapped; rewoven
// comes before cleared, as in the formatter's parameters.
std::string report_repr(const ReembedReportRecord& r) {
  return reembed_report_repr(r.atoms_migrated, r.model_id, r.ann_rebuilt, r.similarity_edges_rewoven,
                             r.similarity_edges_cleared);
}

const GetterSpec kReembedReportGetters[] = {
    {.name = "atoms_migrated", .get = record_getter<ReembedReportRecord, report_atoms_migrated>},
    {.name = "model_id", .get = record_getter<ReembedReportRecord, report_model_id>},
    {.name = "ann_rebuilt", .get = record_getter<ReembedReportRecord, report_ann_rebuilt>},
    {.name = "similarity_edges_rewoven", .get = record_getter<ReembedReportRecord, report_rewoven>},
    {.name = "similarity_edges_cleared", .get = record_getter<ReembedReportRecord, report_cleared>},
};

const ClassSpec kReembedReportSpec = {
    .name = "ReembedReport",
    .doc = "Report from `Memory.reembed_region`: what the migration did, and did not do.",
    .repr = record_repr<ReembedReportRecord, report_repr>,
    .getters = kReembedReportGetters,
};

// A list of one object per record, made by `make`, in order.
template <class Records, class Make>
PyObject* list_of(Records&& records, Make make) {
  std::vector<PyObject*> objects;
  objects.reserve(records.size());
  // The move takes effect only for a non-const vector, whose elements are then left moved-from.
  // For a const vector it yields a const rvalue, which binds to the const reference the edge and
  // outcome lambdas take, and the records stay untouched.
  for (auto& r : records) objects.push_back(make(std::move(r)));
  return py_list_from_objects(std::move(objects));
}

}  // namespace

// These definitions stand below their specs because objects of one source file that need run-time
// initialization are set up in order of definition. Unlike the specs, they are outside the unnamed
// namespace and so can be used from other source files.
PyClass<memory::AtomHit> atom_hit_class{kHitSpec};
PyClass<memory::RememberOutcome> remember_outcome_class{kOutcomeSpec};
PyClass<memory::MemoryRegionInfo> region_info_class{kInfoSpec};
PyClass<memory::MemoryRegionInventory> region_inventory_class{kInventorySpec};
PyClass<ReembedReportRecord> reembed_report_class{kReembedReportSpec};
PyClass<memory::RegionIdentity> region_identity_class{kIdentitySpec};

// The keys are part of what Python callers see and do not always match the field names: dimension
// appears as "dim" and metric as "metric_tag", the latter as a number and not a name. The two
// digests are given as bytes.
PyObject* ann_manifest_to_py(const exec::AnnSegmentManifest& m) {
  return DictBuilder()
      .bytes("segment_b3", m.segment_b3)
      .bytes("content_fingerprint", m.content_fingerprint)
      .u64("n", m.n)
      .u64("dim", m.dimension)
      .u64("metric_tag", m.metric)
      .u64("chunk_count", m.chunk_count)
      .finish();
}

namespace {

// The objects every edge dict of one conversion shares: its five keys
// (interned, as literal keys are) and the eight kind names.
class EdgeObjects {
 public:
  // Stops at the first failure with ok_ still false. The slots start as null, so if the name for
  // kind 3 cannot be made, slots 0 to 2 hold references and the rest stay null, which the
  // destructor copes with.
  EdgeObjects() : keys_({"src", "dst", "kind", "weight", "evidence"}) {
    if (!keys_.ok()) return;
    for (std::size_t k = 0; k < kinds_.size(); ++k) {
      // The slot number is the enum value itself, which lets dict() find a name by casting the
      // kind.
      if ((kinds_[k] = py_text(memory::edge_kind_name(static_cast<memory::EdgeKind>(k)))) == nullptr) return;
    }
    ok_ = true;
  }
  // Py_XDECREF skips null slots, so a half-built object is released correctly. Dicts already made
  // are unaffected, as they hold references of their own.
  ~EdgeObjects() {
    for (PyObject* o : kinds_) Py_XDECREF(o);
  }
  // A copy would hold the same pointers without owning them, and both destructors would give up
  // the one reference.
  EdgeObjects(const EdgeObjects&) = delete;
  EdgeObjects& operator=(const EdgeObjects&) = delete;
  // False with the exception set when an object could not be made.
  bool ok() const noexcept { return ok_; }

  // Needs ok() to be true. The values are passed as new references, so the shared kind name and
  // None get one through Py_NewRef, while the array keeps its own for the next edge. A kind past
  // the last slot makes at() throw instead of reading outside the array. Missing evidence becomes
  // None, so the dict has the same five keys either way.
  PyObject* dict(const memory::MemoryEdge& edge) const {
    return DictBuilder()
        .object(keys_[0], PyLong_FromLongLong(edge.src))
        .object(keys_[1], PyLong_FromLongLong(edge.dst))
        .object(keys_[2], Py_NewRef(kinds_.at(static_cast<std::size_t>(edge.kind))))
        .object(keys_[3], PyFloat_FromDouble(static_cast<double>(edge.weight)))
        .object(keys_[4], edge.evidence ? py_json_from_value(*edge.evidence) : Py_NewRef(Py_None))
        .finish();
  }

 private:
  InternedNames<5> keys_;
  // Sized from the last enum value: with SimilarTo at 7 there are 8 slots, 0 to 7. This relies on
  // the kinds being numbered from 0 without gaps and on SimilarTo staying the highest; a kind
  // added after it must replace it here.
  std::array<PyObject*, static_cast<std::size_t>(memory::EdgeKind::SimilarTo) + 1> kinds_{};
  bool ok_ = false;
};

}  // namespace

PyObject* edge_to_py_dict(const memory::MemoryEdge& edge) {
  // Builds the whole shared set for one edge, so a loop over many edges should use
  // edges_to_py_list. The set is destroyed only after the result has been made.
  const EdgeObjects objects;
  return objects.ok() ? objects.dict(edge) : nullptr;
}

PyObject* edges_to_py_list(const std::vector<memory::MemoryEdge>& edges) {
  // One set serves the whole list: 1000 edges need each kind name made once, not 1000 times. It is
  // built, and can fail, even when there are no edges.
  const EdgeObjects objects;
  if (!objects.ok()) return nullptr;
  return list_of(edges, [&](const memory::MemoryEdge& e) { return objects.dict(e); });
}

PyObject* atom_hit_to_py(memory::AtomHit&& hit) { return atom_hit_class.wrap(std::move(hit)); }

PyObject* atom_hits_to_py_list(std::vector<memory::AtomHit>&& hits) {
  // A named rvalue reference is an lvalue, so list_of receives the caller's own vector and moves
  // each hit out of it. The vector keeps its length, but its hits must not be read again.
  return list_of(hits, [](memory::AtomHit&& h) { return atom_hit_to_py(std::move(h)); });
}

PyObject* optional_hit_to_py(std::optional<memory::AtomHit>&& hit) {
  if (!hit) Py_RETURN_NONE;
  return atom_hit_to_py(std::move(*hit));
}

// A missing hit keeps its place as None, so results still line up with the positions of the input:
// a hit, nothing, a hit gives [AtomHit, None, AtomHit].
PyObject* optional_hits_to_py_list(std::vector<std::optional<memory::AtomHit>>&& hits) {
  return list_of(hits, [](std::optional<memory::AtomHit>&& h) { return optional_hit_to_py(std::move(h)); });
}

// Takes the outcomes by const reference, so the caller can still use them after the conversion.
PyObject* remember_outcomes_to_py_list(const std::vector<memory::RememberOutcome>& outcomes) {
  return list_of(outcomes, [](const memory::RememberOutcome& o) { return remember_outcome_class.wrap(o); });
}

PyObject* ids_to_py_list(const std::vector<std::int64_t>& ids) {
  return list_of(ids, [](std::int64_t id) { return PyLong_FromLongLong(id); });
}

PyObject* region_infos_to_py_list(std::vector<memory::MemoryRegionInfo>&& infos) {
  return list_of(infos, [](memory::MemoryRegionInfo&& i) { return region_info_class.wrap(std::move(i)); });
}

// Each entry is wrapped whole; its region becomes a Python object of its own only through the
// `region` getter.
PyObject* region_inventory_to_py_list(std::vector<memory::MemoryRegionInventory>&& entries) {
  return list_of(entries,
                 [](memory::MemoryRegionInventory&& e) { return region_inventory_class.wrap(std::move(e)); });
}

// Uses the RegionIdentity class and not MemoryRegionInfo, although both show the same five
// attributes, so Python code can tell the two apart by type.
PyObject* region_identities_to_py_list(std::vector<memory::RegionIdentity>&& identities) {
  return list_of(identities,
                 [](memory::RegionIdentity&& i) { return region_identity_class.wrap(std::move(i)); });
}

}  // namespace viduvurar::python
