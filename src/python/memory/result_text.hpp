// The printed forms of the memory result classes, apart from the
// interpreter (a GoogleTest suite checks them directly).
// Texts, booleans, optionals and floats print as python/binding/repr_text.hpp
// says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace viduvurar::python {

// The repr lines of the result classes.
std::string atom_hit_repr(std::int64_t id, std::string_view kind, float importance,
                          std::optional<float> relevance);
std::string remember_outcome_repr(std::int64_t id, bool inserted);
std::string region_repr(std::string_view class_name, std::string_view name, std::uint16_t dim,
                        std::string_view metric, bool encrypted, std::string_view model_id);
std::string inventory_repr(std::string_view region, std::optional<std::uint64_t> live_atoms,
                           const std::optional<std::string>& unavailable);
std::string reembed_report_repr(std::uint64_t atoms_migrated, std::string_view model_id, bool ann_rebuilt,
                                std::uint64_t rewoven, std::uint64_t cleared);
std::string erasure_receipt_repr(bool cryptographic_erasure, std::uint64_t erased_count,
                                 std::uint64_t rows_deleted);
std::string slot_erasure_repr(std::uint32_t slot, std::int64_t atom_id, std::uint64_t old_gen,
                              std::uint64_t new_gen);
std::string attestation_repr(std::int64_t atom_id, std::string_view verdict);

}  // namespace viduvurar::python
