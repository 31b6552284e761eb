/*
 * Binds the model-free memory operations to Python methods of one common shape. A method parses
 * its arguments into an array of borrowed slots, converts them to C++ locals, and hands
 * maintenance_call a work lambda and a build lambda. The work lambda runs without the interpreter
 * lock and so may touch C++ values alone; the build lambda turns its result into Python objects
 * once the lock is held again. A failed parse or conversion returns null before the store is
 * reached.
 */
#include "python/memory/maintenance_class.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "python/binding/args.hpp"
#include "python/binding/call.hpp"
#include "python/memory/erasure_results.hpp"
#include "python/memory/results.hpp"
#include "python/sql/json_bridge.hpp"

namespace viduvurar::python {
namespace {

using memory::MemError;
using memory::MemoryMaintenance;
using StateRef = std::shared_ptr<MemoryMaintenance>;

// Copies the shared_ptr out of the Python object, so a running operation owns its own reference
// and does not depend on the Python object for the state's lifetime.
Result<StateRef, PendingError> state_of(PyMemoryMaintenance& m) { return m.state; }

// Narrows what engine_call passes on: `work` sees the maintenance object instead of the
// shared_ptr, and `build` sees the result without the state. The result is forwarded so that build
// lambdas taking an rvalue can move from it. The function is noexcept, so an exception that got
// past engine_call would terminate the process.
template <class Work, class Build>
PyObject* maintenance_call(PyObject* self, Work&& work, Build&& build) noexcept {
  return engine_call<PyMemoryMaintenance>(
      self, Borrow::Shared, Gil::Release, state_of, [&](StateRef& state) { return work(*state); },
      [&](StateRef&, auto&&... result) { return build(std::forward<decltype(result)>(result)...); });
}

constexpr Param kMaintenanceRegionParams[] = {{"region", true}};
// Row order is slot order: limit is the fourth row, so maintenance_fetch reads it from a[3]. A row
// inserted in the middle shifts the later indexes. The texts "100" and "False" set nothing in the
// conversion code; a null slot keeps FetchQuery's own default, so change both together.
constexpr Param kMaintenanceFetchParams[] = {{"region", true},
                                  {"kind"},
                                  {"payload_filter", false, true},
                                  {"limit", false, true, "100"},
                                  {"newest", false, true, "False"},
                                  {"after_id", false, true}};
constexpr Param kMaintenanceRegionIdsParams[] = {{"region", true}, {"ids", true}};
constexpr Param kMaintenanceForgetParams[] = {{"region", true}, {"ids", true}, {"force", false, false, "False"}};

PyObject* maintenance_regions(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("regions", nargs, kwnames)) return nullptr;
  return maintenance_call(
      self, [](MemoryMaintenance& m) { return m.regions(); },
      [](std::vector<memory::MemoryRegionInfo>&& infos) {
        return region_infos_to_py_list(std::move(infos));
      });
}

PyObject* inventory(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("inventory", nargs, kwnames)) return nullptr;
  return maintenance_call(
      self, [](MemoryMaintenance& m) { return m.inventory(); },
      [](std::vector<memory::MemoryRegionInventory>&& entries) {
        return region_inventory_to_py_list(std::move(entries));
      });
}

PyObject* maintenance_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Built once, on the first call, and shared by later ones.
  static const Signature sig{"count", kMaintenanceRegionParams};
  PyObject* a[1] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string region;
  if (!convert_arg("region", a[0], region, extract_text)) return nullptr;
  return maintenance_call(
      self, [&](MemoryMaintenance& m) { return m.count(region); },
      [](std::uint64_t n) { return PyLong_FromUnsignedLongLong(n); });
}

PyObject* maintenance_fetch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"fetch", kMaintenanceFetchParams};
  PyObject* a[6] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string region;
  memory::FetchQuery query;
  // Conversion stops at the first failure, so one error is reported. A null slot for limit or
  // newest is skipped, but an explicit None goes to the extractor like another value. The payload
  // filter is converted last although it is the third parameter: with a bad limit and a bad
  // filter, the limit is reported.
  if (!convert_arg("region", a[0], region, extract_text) ||
      !convert_optional_arg("kind", a[1], query.kind, extract_text) ||
      (a[3] && !convert_arg("limit", a[3], query.limit, extract_u64)) ||
      (a[4] && !convert_arg("newest", a[4], query.newest, extract_bool)) ||
      !convert_optional_arg("after_id", a[5], query.after_id, extract_i64)) {
    return nullptr;
  }
  // The limit is written into the statement's LIMIT, which takes at most the
  // largest signed 64-bit count; every larger limit means "all" just as well.
  query.limit = std::min<std::uint64_t>(query.limit, std::numeric_limits<std::int64_t>::max());
  // An omitted filter and None both mean no filter. The value is built in a local first, so the
  // query receives it only after the conversion succeeded.
  if (a[2] != nullptr && a[2] != Py_None) {
    sql::JsonValue filter;
    if (!py_json_to_value(a[2], filter)) return nullptr;
    query.payload_filter = std::move(filter);
  }
  // Region and query are captured by reference; they live in this frame, which lasts until
  // maintenance_call returns.
  return maintenance_call(
      self, [&](MemoryMaintenance& m) { return m.fetch(region, query); },
      [](std::vector<memory::AtomHit>&& hits) { return atom_hits_to_py_list(std::move(hits)); });
}

PyObject* maintenance_fetch_by_ids(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"fetch_by_ids", kMaintenanceRegionIdsParams};
  PyObject* a[2] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string region;
  std::vector<std::int64_t> ids;
  if (!convert_arg("region", a[0], region, extract_text) || !convert_arg("ids", a[1], ids, extract_int_vec)) {
    return nullptr;
  }
  // The result has optional entries so that an id without an atom can keep its place in the list.
  return maintenance_call(
      self, [&](MemoryMaintenance& m) { return m.fetch_by_ids(region, ids); },
      [](std::vector<std::optional<memory::AtomHit>>&& hits) {
        return optional_hits_to_py_list(std::move(hits));
      });
}

// Takes the same arguments as fetch_by_ids but returns verdict objects instead of atoms.
PyObject* maintenance_verify(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"verify", kMaintenanceRegionIdsParams};
  PyObject* a[2] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string region;
  std::vector<std::int64_t> ids;
  if (!convert_arg("region", a[0], region, extract_text) || !convert_arg("ids", a[1], ids, extract_int_vec)) {
    return nullptr;
  }
  return maintenance_call(
      self, [&](MemoryMaintenance& m) { return m.verify(region, ids); },
      [](std::vector<memory::AtomAttestation>&& a) { return attestations_to_py_list(std::move(a)); });
}

// An omitted force stays false. There is no cascade option here, unlike Memory.forget, so the ids
// passed on are exactly the ones the caller listed.
PyObject* maintenance_forget(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"forget", kMaintenanceForgetParams};
  PyObject* a[3] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string region;
  std::vector<std::int64_t> ids;
  bool force = false;
  if (!convert_arg("region", a[0], region, extract_text) || !convert_arg("ids", a[1], ids, extract_int_vec) ||
      (a[2] && !convert_arg("force", a[2], force, extract_bool))) {
    return nullptr;
  }
  return maintenance_call(
      self, [&](MemoryMaintenance& m) { return m.forget(region, ids, force); },
      [](memory::ErasureReceipt&& receipt) { return erasure_receipt_to_py(std::move(receipt)); });
}

// A row repeats the parameter table that its function already uses in its Signature. Change both
// uses together, or the method table and the parser will describe different arguments. Rows
// without params belong to functions that call parse_no_args.
const MethodSpec kMaintenanceMethods[] = {
    {.name = "regions",
     .fn = maintenance_regions,
     .doc = "Persisted region inventory. A row can remain after its content key was erased."},
    {.name = "inventory",
     .fn = inventory,
     .doc = "Region metadata and counts from one key-lifecycle-guarded inventory pass;\nunreadable rows "
            "carry an "
            "error."},
    {.name = "count",
     .fn = maintenance_count,
     .params = kMaintenanceRegionParams,
     .doc = "Count every live, unexpired atom in a region."},
    {.name = "fetch",
     .fn = maintenance_fetch,
     .params = kMaintenanceFetchParams,
     .doc = "Deterministic, non-semantic fetch without attaching an embedder."},
    {.name = "fetch_by_ids",
     .fn = maintenance_fetch_by_ids,
     .params = kMaintenanceRegionIdsParams,
     .doc = "Fetch requested atoms in input order without loading an embedder."},
    {.name = "verify",
     .fn = maintenance_verify,
     .params = kMaintenanceRegionIdsParams,
     .doc = "Re-authenticate requested atoms from stored bytes."},
    {.name = "forget",
     .fn = maintenance_forget,
     .params = kMaintenanceForgetParams,
     .doc = "Forget atoms without loading the model that produced their vectors."},
};

const ClassSpec kMaintenanceSpec = {
    .name = "MemoryMaintenance",
    .doc = "Model-free inventory, verification, and erasure over existing memory data.",
    .methods = kMaintenanceMethods,
};

}  // namespace

PyClass<PyMemoryMaintenance> memory_maintenance_class{kMaintenanceSpec};

}  // namespace viduvurar::python
