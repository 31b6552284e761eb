/*
 * Formats the one-line printed forms of the memory results from plain values, without any Python
 * object. Each function fills a fixed template, passing texts, booleans and optionals through the
 * shared helpers so that the classes print alike.
 */
#include "python/memory/result_text.hpp"

#include <fmt/format.h>

#include "python/binding/repr_text.hpp"

namespace viduvurar::python {

// Importance is printed with a fixed precision of 4, while relevance uses the shortest form and
// goes through the optional helper because a hit may have none.
std::string atom_hit_repr(std::int64_t id, std::string_view kind, float importance,
                          std::optional<float> relevance) {
  return fmt::format("AtomHit(id={}, kind={}, importance={}, relevance={})", id, quoted_text(kind),
                     fixed_f32(importance, 4), optional_text(relevance, shortest_f32));
}

std::string remember_outcome_repr(std::int64_t id, bool inserted) {
  return fmt::format("RememberOutcome(id={}, inserted={})", id, bool_text(inserted));
}

// The class name is a parameter, printed without quotes, because two classes with the same five
// fields share this layout.
std::string region_repr(std::string_view class_name, std::string_view name, std::uint16_t dim,
                        std::string_view metric, bool encrypted, std::string_view model_id) {
  return fmt::format("{}(name={}, dim={}, metric={}, encrypted={}, model_id={})", class_name,
                     quoted_text(name), dim, quoted_text(metric), bool_text(encrypted),
                     quoted_text(model_id));
}

// The lambdas format only the held value; the absent case is left to optional_text.
std::string inventory_repr(std::string_view region, std::optional<std::uint64_t> live_atoms,
                           const std::optional<std::string>& unavailable) {
  return fmt::format("MemoryRegionInventory(region={}, live_atoms={}, unavailable={})", quoted_text(region),
                     optional_text(live_atoms, [](std::uint64_t n) { return std::to_string(n); }),
                     optional_text(unavailable, [](const std::string& s) { return quoted_text(s); }));
}

// The last two counts print under their longer attribute names, similarity_edges_rewoven and
// similarity_edges_cleared.
std::string reembed_report_repr(std::uint64_t atoms_migrated, std::string_view model_id, bool ann_rebuilt,
                                std::uint64_t rewoven, std::uint64_t cleared) {
  return fmt::format(
      "ReembedReport(atoms_migrated={}, model_id={}, ann_rebuilt={}, similarity_edges_rewoven={}, "
      "similarity_edges_cleared={})",
      atoms_migrated, quoted_text(model_id), bool_text(ann_rebuilt), rewoven, cleared);
}

std::string erasure_receipt_repr(bool cryptographic_erasure, std::uint64_t erased_count,
                                 std::uint64_t rows_deleted) {
  return fmt::format("ErasureReceipt(cryptographic_erasure={}, erased_count={}, rows_deleted={})",
                     bool_text(cryptographic_erasure), erased_count, rows_deleted);
}

std::string slot_erasure_repr(std::uint32_t slot, std::int64_t atom_id, std::uint64_t old_gen,
                              std::uint64_t new_gen) {
  return fmt::format("SlotErasure(slot={}, atom_id={}, old_gen={}, new_gen={})", slot, atom_id, old_gen,
                     new_gen);
}

// The verdict goes in without quotes, unlike the other texts: atom 7 with verdict ok prints
// AtomAttestation(atom_id=7, verdict=ok).
std::string attestation_repr(std::int64_t atom_id, std::string_view verdict) {
  return fmt::format("AtomAttestation(atom_id={}, verdict={})", atom_id, verdict);
}

}  // namespace viduvurar::python
