/*
 * Turns a verified belief-graph atom into a Python value with attributes that have getters but no
 * setters. verified_export_of filters by kind, moves the kind and text out of the atom and reads
 * the remaining fields from its JSON payload. The getter table then converts one record field to a
 * Python object on each attribute read, and the class spec binds that table to
 * verified_export_class.
 */
#include "python/agent/verified_export.hpp"

#include "agent/graph/payload_read.hpp"
#include "agent/graph/records.hpp"
#include "python/binding/build.hpp"
#include "python/binding/members.hpp"

namespace viduvurar::python {

namespace {

// The member pointer is a template argument, so each field gets its own plain function that fits
// the getter slot and the closure pointer stays unused.
template <auto Field>
PyObject* export_text(PyObject* self, void*) {
  return with_shared<VerifiedExportRecord>(self, [](VerifiedExportRecord& r) { return py_text(r.*Field); });
}
template <auto Field>
PyObject* export_i64(PyObject* self, void*) {
  return with_shared<VerifiedExportRecord>(self, [](VerifiedExportRecord& r) { return PyLong_FromLongLong(r.*Field); });
}
PyObject* export_kind(PyObject* self, void*) {
  return with_shared<VerifiedExportRecord>(self, [](VerifiedExportRecord& r) {
    // Anything but the lemma kind reads as "construction", which is right only because
    // verified_export_of admits just two kinds.
    return py_text(r.kind == agent::kKindVerifiedLemma ? "lemma" : "construction");
  });
}
PyObject* export_score(PyObject* self, void*) {
  return with_shared<VerifiedExportRecord>(self, [](VerifiedExportRecord& r) { return PyFloat_FromDouble(r.score); });
}

using R = VerifiedExportRecord;
const GetterSpec kVerifiedExportGetters[] = {
    {.name = "atom", .get = export_i64<&R::atom>},
    {.name = "kind", .get = export_kind},
    {.name = "artifact", .get = export_text<&R::artifact>},
    {.name = "score", .get = export_score},
    {.name = "checker_id", .get = export_text<&R::checker_id>},
    {.name = "checker_version", .get = export_text<&R::checker_version>},
    {.name = "checked_at_micros", .get = export_i64<&R::checked_at_micros>},
};

const ClassSpec kVerifiedExportSpec = {
    .name = "VerifiedExport",
    .doc = "A checker-verified artifact exported for independent re-checking.",
    .getters = kVerifiedExportGetters,
};

}  // namespace

PyClass<VerifiedExportRecord> verified_export_class{kVerifiedExportSpec};

std::optional<VerifiedExportRecord> verified_export_of(agent::GraphAtom&& atom) {
  // Must run before the move of atom.kind below, which leaves that string unspecified.
  if (atom.kind != agent::kKindVerifiedConstruction && atom.kind != agent::kKindVerifiedLemma) return std::nullopt;
  VerifiedExportRecord r;
  r.atom = static_cast<std::int64_t>(atom.id);
  r.kind = std::move(atom.kind);
  r.artifact = std::move(atom.text);
  // Still valid after the moves above: they took only kind and text, not the payload.
  const sql::JsonValue& p = atom.payload;
  r.score = agent::finite_number(agent::payload_member(p, "score")).value_or(0.0);
  r.checker_id = agent::optional_string(p, "checker_id").value_or("");
  r.checker_version = agent::optional_string(p, "checker_version").value_or("");
  r.checked_at_micros = agent::optional_integer(p, "checked_at_micros").value_or(0);
  return r;
}

}  // namespace viduvurar::python
