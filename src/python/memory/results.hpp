// The read-only result classes of the memory bindings: AtomHit,
// RememberOutcome, MemoryRegionInfo, RegionIdentity, MemoryRegionInventory
// and ReembedReport, and the conversions that make them from the engine's
// records.
//
// Each instance owns one record, moved in when it is made, and never
// changes; nothing in it refers back to the engine, so it stays readable
// after the region is dropped and the database closed. Every getter builds a
// new Python object on each read (AtomHit.payload through json.loads,
// MemoryRegionInventory.region a new MemoryRegionInfo); 32-bit floats are
// widened exactly. The printed forms are result_text.hpp's.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "memory/atom_rows.hpp"
#include "memory/atoms.hpp"
#include "memory/attached_region.hpp"
#include "memory/edges.hpp"
#include "memory/maintenance.hpp"
#include "memory/reembed.hpp"
#include "python/binding/object.hpp"
#include "sql/exec/ann/ann_persist.hpp"

namespace viduvurar::python {

// What a re-embedding reports: the memory store's report itself.
using ReembedReportRecord = memory::ReembedReport;

extern PyClass<memory::AtomHit> atom_hit_class;
extern PyClass<memory::RememberOutcome> remember_outcome_class;
extern PyClass<memory::MemoryRegionInfo> region_info_class;
extern PyClass<memory::MemoryRegionInventory> region_inventory_class;
extern PyClass<ReembedReportRecord> reembed_report_class;
extern PyClass<memory::RegionIdentity> region_identity_class;

// New objects (or lists of them, in order), or nullptr with the error set.
PyObject* atom_hit_to_py(memory::AtomHit&& hit);
PyObject* atom_hits_to_py_list(std::vector<memory::AtomHit>&& hits);
// None where a record is absent.
PyObject* optional_hits_to_py_list(std::vector<std::optional<memory::AtomHit>>&& hits);
PyObject* optional_hit_to_py(std::optional<memory::AtomHit>&& hit);
PyObject* remember_outcomes_to_py_list(const std::vector<memory::RememberOutcome>& outcomes);
PyObject* ids_to_py_list(const std::vector<std::int64_t>& ids);
PyObject* region_infos_to_py_list(std::vector<memory::MemoryRegionInfo>&& infos);
PyObject* region_inventory_to_py_list(std::vector<memory::MemoryRegionInventory>&& entries);
PyObject* region_identities_to_py_list(std::vector<memory::RegionIdentity>&& identities);

// One edge as {"src", "dst", "kind", "weight", "evidence"} (evidence None
// when absent), and a list of them in order.
PyObject* edge_to_py_dict(const memory::MemoryEdge& edge);
PyObject* edges_to_py_list(const std::vector<memory::MemoryEdge>& edges);

// A persisted ANN segment's manifest as {"segment_b3", "content_fingerprint",
// "n", "dim", "metric_tag", "chunk_count"} (a region's or a VECTOR column's).
PyObject* ann_manifest_to_py(const exec::AnnSegmentManifest& m);

// Getters and converters shared by the result classes.
PyObject* py_optional_f32(const std::optional<float>& v);
PyObject* py_optional_i64(const std::optional<std::int64_t>& v);
PyObject* py_optional_u64(const std::optional<std::uint64_t>& v);
PyObject* py_optional_text(const std::optional<std::string>& v);

// A getter of T: `Fn(record)` under a shared borrow of the instance.
template <class T, PyObject* (*Fn)(const T&)>
PyObject* record_getter(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    BorrowScope borrow(instance_borrow<T>(self), Borrow::Shared);
    if (!borrow.ok()) return borrow.raise_conflict();
    return Fn(instance_value<T>(self));
  });
}

// The repr slot of T from a text-making function.
template <class T, std::string (*Fn)(const T&)>
PyObject* record_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    BorrowScope borrow(instance_borrow<T>(self), Borrow::Shared);
    if (!borrow.ok()) return borrow.raise_conflict();
    const std::string text = Fn(instance_value<T>(self));
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

}  // namespace viduvurar::python
