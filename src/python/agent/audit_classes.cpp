/*
 * Gives Python read access to two engine records of the audit chain, a single check and the report
 * of a replay. A check built from Python passes through check_new, which converts the arguments,
 * lets the engine build the record and wraps it in a new instance. Checks that come from the
 * engine skip that path and are wrapped by checks_to_py. Getters and reprs read the wrapped record
 * through a shared borrow and build fresh Python values, and the tables offer getters without
 * setters.
 */
#include "python/agent/audit_classes.hpp"

#include <fmt/format.h>

#include "python/binding/args.hpp"
#include "python/binding/build.hpp"
#include "python/binding/members.hpp"
#include "python/binding/repr_text.hpp"

namespace viduvurar::python {

namespace {

// ---- CoInstantiationCheck -------------------------------------------------------

constexpr Param kCheckParams[] = {
    {.name = "action_id", .required = true},      {.name = "goal_ref", .required = true},
    {.name = "self_model_ref", .required = true}, {.name = "has_provenance", .required = true},
    {.name = "constraints_satisfied", .required = true}, {.name = "drift_count", .required = true},
    {.name = "drift_bound", .required = true},
};
// The order of kCheckParams decides the slots that check_new reads: action_id arrives in a[0] and
// drift_bound in a[6]. A parameter added or moved in the table needs the same change there,
// including the array size.
const Signature kCheckSig{"CoInstantiationCheck", kCheckParams};

PyObject* check_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[7];
  if (!parse_tuple_args(kCheckSig, args, kwargs, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::string action_id;
    std::int64_t goal_ref = 0, self_model_ref = 0;
    bool has_provenance = false, constraints_satisfied = false;
    std::uint32_t drift_count = 0, drift_bound = 0;
    // The chain stops at the first conversion that fails, so a call with several bad arguments
    // reports the earliest one in parameter order. The record is built after the last conversion,
    // so a failed call leaves no half-filled object.
    if (!convert_arg("action_id", a[0], action_id, extract_text) ||
        !convert_arg("goal_ref", a[1], goal_ref, extract_i64) ||
        !convert_arg("self_model_ref", a[2], self_model_ref, extract_i64) ||
        !convert_arg("has_provenance", a[3], has_provenance, extract_bool) ||
        !convert_arg("constraints_satisfied", a[4], constraints_satisfied, extract_bool) ||
        !convert_arg("drift_count", a[5], drift_count, extract_u32) ||
        !convert_arg("drift_bound", a[6], drift_bound, extract_u32)) {
      return nullptr;
    }
    // The two references are read as signed 64-bit and stored with the same bits unsigned. A
    // goal_ref of -1 is kept as 18446744073709551615, and check_i64 turns it back into -1 on
    // reading.
    return new_instance<PyCheck>(
        type, PyCheck{agent::CoInstantiationCheck::make(
                  std::move(action_id), static_cast<std::uint64_t>(goal_ref),
                  static_cast<std::uint64_t>(self_model_ref), has_provenance, constraints_satisfied, drift_count,
                  drift_bound)});
  });
}

// The field is a template argument because a getter is a plain function with nowhere to capture
// which member it reads. Each use in kCheckGetters creates its own function, and the closure
// pointer stays unused.
template <auto Field>
PyObject* check_text(PyObject* self, void*) {
  return with_shared<PyCheck>(self, [](PyCheck& c) { return py_text(c.check.*Field); });
}
// An unsigned long has at least 32 bits on every platform, so the whole range up to 4294967295
// converts without loss.
template <auto Field>
PyObject* check_u32(PyObject* self, void*) {
  return with_shared<PyCheck>(self, [](PyCheck& c) { return PyLong_FromUnsignedLong(c.check.*Field); });
}
// Fields the engine keeps unsigned that Python sees as signed 64-bit.
template <auto Field>
PyObject* check_i64(PyObject* self, void*) {
  return with_shared<PyCheck>(
      self, [](PyCheck& c) { return PyLong_FromLongLong(static_cast<std::int64_t>(c.check.*Field)); });
}
template <auto Field>
PyObject* check_flag(PyObject* self, void*) {
  return with_shared<PyCheck>(self, [](PyCheck& c) { return bool_object(c.check.*Field); });
}
// The verdict is an engine value with its own text mapping, so it cannot go through check_text.
// The repr uses the same mapping, which keeps the two spellings equal.
PyObject* check_verdict(PyObject* self, void*) {
  return with_shared<PyCheck>(self, [](PyCheck& c) { return py_text(agent::check_verdict_text(c.check.verdict)); });
}
PyObject* check_repr(PyObject* self) {
  return with_shared<PyCheck>(self, [](PyCheck& c) {
    return py_text(fmt::format("CoInstantiationCheck(action_id={}, verdict={})", quoted_text(c.check.action_id),
                               agent::check_verdict_text(c.check.verdict)));
  });
}

using Check = agent::CoInstantiationCheck;
const GetterSpec kCheckGetters[] = {
    {.name = "version", .get = check_u32<&Check::version>},
    {.name = "action_id", .get = check_text<&Check::action_id>},
    {.name = "goal_ref", .get = check_i64<&Check::goal_ref>},
    {.name = "self_model_ref", .get = check_i64<&Check::self_model_ref>},
    {.name = "has_provenance", .get = check_flag<&Check::has_provenance>},
    {.name = "constraints_satisfied", .get = check_flag<&Check::constraints_satisfied>},
    {.name = "verdict", .get = check_verdict},
    {.name = "drift_count", .get = check_u32<&Check::drift_count>},
    {.name = "drift_bound", .get = check_u32<&Check::drift_bound>},
    {.name = "timestamp_micros", .get = check_i64<&Check::timestamp_micros>},
    {.name = "prev_hash", .get = check_text<&Check::prev_hash>},
    {.name = "this_hash", .get = check_text<&Check::this_hash>},
};

const ClassSpec kCheckSpec = {
    .name = "CoInstantiationCheck",
    .doc = "One co-instantiation check: an action's structural provenance to the goal and\nits constraint compliance. "
           "`verdict`/hashes are derived; the hashes are stamped\nwhen `record_check` writes it into the chain.",
    .constructor = check_new,
    .constructor_params = kCheckParams,
    .repr = check_repr,
    .getters = kCheckGetters,
};

// ---- ChainReport ----------------------------------------------------------------

PyObject* chain_report_valid(PyObject* self, void*) {
  return with_shared<PyChainReport>(self, [](PyChainReport& r) { return bool_object(r.report.valid); });
}
PyObject* chain_report_total(PyObject* self, void*) {
  return with_shared<PyChainReport>(
      self, [](PyChainReport& r) { return PyLong_FromUnsignedLongLong(r.report.total_checks); });
}
PyObject* chain_report_breaches(PyObject* self, void*) {
  return with_shared<PyChainReport>(self, [](PyChainReport& r) {
    std::vector<PyObject*> items;
    // With the room reserved first, push_back cannot reallocate and throw while the vector holds
    // raw references that its destructor would not release.
    items.reserve(r.report.breaches.size());
    for (const auto& [id, reason] : r.report.breaches) {
      PyObject* text = py_text(reason);
      // The N format hands the reference in text over to the tuple, so no release follows here.
      // When the text could not be made, a null entry goes into the list instead and Py_BuildValue
      // is not called.
      items.push_back(text == nullptr ? nullptr
                                      : Py_BuildValue("(LN)", static_cast<long long>(static_cast<std::int64_t>(id)),
                                                      text));
    }
    return py_list_from_objects(std::move(items));
  });
}
PyObject* chain_report_repr(PyObject* self) {
  return with_shared<PyChainReport>(self, [](PyChainReport& r) {
    return py_text(fmt::format("ChainReport(valid={}, total_checks={}, breaches={})", bool_text(r.report.valid),
                               r.report.total_checks, r.report.breaches.size()));
  });
}

const GetterSpec kChainReportGetters[] = {
    {.name = "valid", .get = chain_report_valid},
    {.name = "total_checks", .get = chain_report_total},
    {.name = "breaches", .get = chain_report_breaches},
};

const ClassSpec kChainReportSpec = {
    .name = "ChainReport",
    .doc = "Result of replaying the audit chain; `breaches` are `(atom_id, reason)`.",
    .repr = chain_report_repr,
    .getters = kChainReportGetters,
};

}  // namespace

// These definitions stay below their specs because objects in one file are initialised in the
// order they are written.
PyClass<PyCheck> check_class{kCheckSpec};
PyClass<PyChainReport> chain_report_class{kChainReportSpec};

// Moves the records out of the vector, so the caller's elements are left in a moved-from state.
// Room is reserved first for the same reason as in chain_report_breaches.
PyObject* checks_to_py(std::vector<agent::CoInstantiationCheck>&& checks) {
  std::vector<PyObject*> items;
  items.reserve(checks.size());
  for (agent::CoInstantiationCheck& c : checks) items.push_back(check_class.wrap(PyCheck{std::move(c)}));
  return py_list_from_objects(std::move(items));
}

}  // namespace viduvurar::python
