/*
 * Turns each kind of integrity problem into a small value that can be counted, named and printed
 * later. A factory stores the raw page ids, counts, digests and names for its kind, and no
 * sentence is built until message() is called, so recording a finding stays separate from wording
 * it. The factory and the matching case in message() share an unwritten contract: the position of
 * a number in the factory's list is the index the case reads. Adding a kind therefore means a
 * factory, an entry in the name table, a case in message() and a decision in is_tampered().
 */
#include "storage/txn/integrity_finding.hpp"

#include <fmt/format.h>

#include <utility>

namespace viduvurar::storage {

namespace {

using Kind = IntegrityFinding::Kind;

// Numbers are kept as 64-bit values whatever they started as, so the cast brings a page id back to
// the type it had when its factory took it.
std::string page_text(std::uint64_t page) { return page_id_text(static_cast<PageId>(page)); }
std::string txn_text(std::uint64_t txn) { return fmt::format("txn:{}", txn); }
// Pads to eight hex digits so that hashes line up and compare by eye: 0x2A prints as 0x0000002a.
// The cast drops nothing, because the factories take the hash as a 32-bit value.
std::string hash_text(std::uint64_t hash) {
  return fmt::format("0x{:08x}", static_cast<std::uint32_t>(hash));
}

// Two lowercase hex characters per byte, in storage order with the high half first: the byte 0xA7
// gives b >> 4 = 10, printed a, then b & 0x0F = 7, so a7.
std::string digest_text(const FindingDigest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(d.size() * 2);
  for (std::uint8_t b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

// Lets message() word an overflow digest that was never filled in differently from one that
// disagrees with its payload. It affects the text only; the finding's kind is the same in both
// cases.
bool all_zero(const FindingDigest& d) {
  for (std::uint8_t b : d) {
    if (b != 0) return false;
  }
  return true;
}

// The argument is a raw number, not a checked enum, so a byte that matches no known type still has
// to print as something.
const char* value_type_name(std::uint64_t type) {
  switch (type) {
    case 0: return "Inline";
    case 1: return "Overflow";
    case 2: return "Tombstone";
    default: return "Unknown";
  }
}

// Indexed by the numeric value of Kind, so the order here must follow the order of the
// enumerators. The array size catches only a surplus name, which fails to compile; a forgotten one
// leaves a null pointer at the end, and two swapped names mislabel findings with no error.
constexpr const char* kKindNames[IntegrityFinding::kKindCount] = {
    "commit_slot_checksum_mismatch",
    "commit_slot_mac_mismatch",
    "commit_slot_downgrade",
    "commit_slot_unknown_format",
    "commit_slot_unknown_merkle_scheme",
    "page_read_failed",
    "page_tampered",
    "checksum_mismatch",
    "page_id_mismatch",
    "page_transaction_out_of_bounds",
    "reachable_page_out_of_bounds",
    "tree_depth_mismatch",
    "page_merkle_mismatch",
    "slot_merkle_root_mismatch",
    "page_count_metadata_mismatch",
    "key_order_violation",
    "key_range_violation",
    "malformed_page",
    "malformed_overflow_reference",
    "overflow_length_out_of_bounds",
    "overflow_page_data_length_out_of_bounds",
    "overflow_chain_length_mismatch",
    "overflow_chain_page_count_out_of_bounds",
    "overflow_digest_mismatch",
    "duplicate_page_ref",
    "entry_count_mismatch",
    "named_table_entry_count_mismatch",
    "malformed_table_descriptor",
    "invalid_table_descriptor",
    "named_table_hash_collision",
    "duplicate_named_table_slot_hash",
    "invalid_page_type",
    "pending_free_entry_count_out_of_bounds",
    "pending_free_page_out_of_bounds",
    "pending_free_entry_out_of_bounds",
    "pending_free_transaction_out_of_bounds",
    "duplicate_pending_free_entry",
    "pending_free_entry_still_reachable",
};

}  // namespace

// Quotes a name so that arbitrary bytes stay on one printable ASCII line. Backslash and backtick
// are escaped as well as the unprintable bytes, which keeps the result unambiguous: two different
// names never render alike. The three bytes a, backtick, newline come out between the quotes as
// a\`\x0a, and an empty name is just the two quotes.
std::string render_table_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Room for the quotes and a name without escapes; each escape makes the string longer than this,
  // and it then grows as usual.
  out.reserve(name.size() + 2);
  out.push_back('`');
  for (char ch : name) {
    // char may be signed, and a byte from 0x80 up would then be negative: the shift below would
    // give a negative index into kHex.
    const auto b = static_cast<std::uint8_t>(ch);
    if (b == '\\') {
      out += "\\\\";
    } else if (b == '`') {
      // Both bounds are printable: 0x20 (space) and 0x7E (tilde) pass through, while 0x7F and the
      // bytes of a multi-byte UTF-8 character are written one by one as hex.
      out += "\\`";
    } else if (b < 0x20 || b > 0x7E) {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('`');
  return out;
}

// No range check: kind must be a declared enumerator, since its value is used directly as the
// table index.
const char* IntegrityFinding::kind_name(Kind kind) noexcept { return kKindNames[static_cast<int>(kind)]; }

// Selects the kinds that come from a commit slot's own validation or from a page's tag or
// checksum. Structural findings fall to the default, and so do the Merkle and payload digest
// mismatches. A new kind counts as not tampered until it is listed here.
bool IntegrityFinding::is_tampered(Kind kind) noexcept {
  switch (kind) {
    case Kind::CommitSlotChecksumMismatch:
    case Kind::CommitSlotMacMismatch:
    case Kind::CommitSlotDowngrade:
    case Kind::CommitSlotUnknownFormat:
    case Kind::CommitSlotUnknownMerkleScheme:
    case Kind::PageTampered:
    case Kind::ChecksumMismatch: return true;
    default: return false;
  }
}

// Recounted from the findings on each call, so it stays right while the check is still appending
// to them. A result of zero does not mean the report is empty, because other kinds may be present.
std::uint64_t IntegrityReport::tampered_count() const noexcept {
  std::uint64_t n = 0;
  for (const IntegrityFinding& f : findings) n += f.is_tampered() ? 1 : 0;
  return n;
}

// ---------------------------------------------------------------------------
// Factories
// ---------------------------------------------------------------------------

IntegrityFinding IntegrityFinding::make(Kind kind, std::initializer_list<std::uint64_t> numbers) {
  // The copy has no bounds check, so a list must not be longer than n_; the longest ones in use
  // hold four numbers. The braces at the call sites accept only widening conversions, which is why
  // the unsigned ids, indexes and counts go in without casts.
  IntegrityFinding f(kind);
  std::copy(numbers.begin(), numbers.end(), f.n_.begin());
  return f;
}

// Reported only when the slot's format and Merkle scheme are both recognised, because the checksum
// is not tried otherwise. The same slot can also get a commit_slot_mac_mismatch, as the two are
// tested independently.
IntegrityFinding IntegrityFinding::commit_slot_checksum_mismatch(unsigned slot) {
  return make(Kind::CommitSlotChecksumMismatch, {slot});
}
IntegrityFinding IntegrityFinding::commit_slot_mac_mismatch(unsigned slot) {
  return make(Kind::CommitSlotMacMismatch, {slot});
}
// Raised for a legacy slot whose checksum is good while the V1 format is required. integrity_check
// then skips the slot, so no page findings follow for it.
IntegrityFinding IntegrityFinding::commit_slot_downgrade(unsigned slot) {
  return make(Kind::CommitSlotDowngrade, {slot});
}
// Takes precedence over an unknown Merkle scheme: a slot with both problems gets this finding
// alone.
IntegrityFinding IntegrityFinding::commit_slot_unknown_format(unsigned slot) {
  return make(Kind::CommitSlotUnknownFormat, {slot});
}
IntegrityFinding IntegrityFinding::commit_slot_unknown_merkle_scheme(unsigned slot) {
  return make(Kind::CommitSlotUnknownMerkleScheme, {slot});
}
// The error arrives already rendered as text, so the finding does not depend on the error object's
// lifetime.
IntegrityFinding IntegrityFinding::page_read_failed(PageId page, std::string error_text) {
  IntegrityFinding f = make(Kind::PageReadFailed, {page});
  f.text_ = std::move(error_text);
  return f;
}
IntegrityFinding IntegrityFinding::page_tampered(PageId page) { return make(Kind::PageTampered, {page}); }
IntegrityFinding IntegrityFinding::checksum_mismatch(PageId page) {
  return make(Kind::ChecksumMismatch, {page});
}
// The physical id, where the page was looked for, goes first and the id written inside the page
// second; message() words them in that order.
IntegrityFinding IntegrityFinding::page_id_mismatch(PageId physical, PageId embedded) {
  return make(Kind::PageIdMismatch, {physical, embedded});
}
IntegrityFinding IntegrityFinding::page_transaction_out_of_bounds(PageId page, std::uint64_t page_txn,
                                                                  std::uint64_t commit_txn) {
  return make(Kind::PageTransactionOutOfBounds, {page, page_txn, commit_txn});
}
IntegrityFinding IntegrityFinding::reachable_page_out_of_bounds(PageId page, std::uint32_t high_water_mark) {
  return make(Kind::ReachablePageOutOfBounds, {page, high_water_mark});
}
// check_integrity and check_named_tables raise this only when the recorded depth is too small.
// With a deepest page at depth 3, a recorded 2 is reported, while a recorded 4 is accepted as
// spare capacity.
IntegrityFinding IntegrityFinding::tree_depth_mismatch(PageId root, std::uint16_t recorded, PageId deepest,
                                                       std::uint32_t depth) {
  return make(Kind::TreeDepthMismatch, {root, recorded, deepest, depth});
}
// Digests do not fit the number list and travel in their own two members. Stored is what the file
// holds and computed is what the check derived; swapping them would still compile, since both have
// the same type.
IntegrityFinding IntegrityFinding::page_merkle_mismatch(PageId page, const FindingDigest& stored,
                                                        const FindingDigest& computed) {
  IntegrityFinding f = make(Kind::PageMerkleMismatch, {page});
  f.stored_ = stored;
  f.computed_ = computed;
  return f;
}
// Carries no numbers, so it is built directly instead of through make(). The text does not say
// which commit slot it concerns.
IntegrityFinding IntegrityFinding::slot_merkle_root_mismatch(const FindingDigest& stored,
                                                             const FindingDigest& computed) {
  IntegrityFinding f(Kind::SlotMerkleRootMismatch);
  f.stored_ = stored;
  f.computed_ = computed;
  return f;
}
// Raised on any difference between the two values, before the slot's trees are walked; it does not
// stop that walk.
IntegrityFinding IntegrityFinding::page_count_metadata_mismatch(std::uint32_t total_pages,
                                                                std::uint32_t high_water_mark) {
  return make(Kind::PageCountMetadataMismatch, {total_pages, high_water_mark});
}
IntegrityFinding IntegrityFinding::key_order_violation(PageId page, std::size_t index) {
  return make(Kind::KeyOrderViolation, {page, index});
}
IntegrityFinding IntegrityFinding::key_range_violation(PageId page, std::size_t index) {
  return make(Kind::KeyRangeViolation, {page, index});
}
// The reason comes as a view and is copied into an owned string, so it may point at a temporary
// buffer.
IntegrityFinding IntegrityFinding::malformed_page(PageId page, std::string_view reason) {
  IntegrityFinding f = make(Kind::MalformedPage, {page});
  f.text_ = std::string(reason);
  return f;
}
IntegrityFinding IntegrityFinding::malformed_overflow_reference(PageId leaf, std::size_t cell,
                                                                std::uint64_t length) {
  return make(Kind::MalformedOverflowReference, {leaf, cell, length});
}
// The limit is stored as a fourth number next to the declared length, so message() can print both
// without knowing which constant applies.
IntegrityFinding IntegrityFinding::overflow_length_out_of_bounds(PageId leaf, std::size_t cell,
                                                                 std::uint32_t declared) {
  return make(Kind::OverflowLengthOutOfBounds, {leaf, cell, declared, kFindingMaxOverflowLength});
}
IntegrityFinding IntegrityFinding::overflow_page_data_length_out_of_bounds(PageId page,
                                                                           std::uint32_t declared) {
  return make(Kind::OverflowPageDataLengthOutOfBounds, {page, declared, kFindingMaxOverflowData});
}
// The bytes found are counted in 64 bits while the declared length has 32, so a chain longer than
// any declared length can still be reported exactly.
IntegrityFinding IntegrityFinding::overflow_chain_length_mismatch(PageId head, std::uint32_t declared,
                                                                  std::uint64_t found) {
  return make(Kind::OverflowChainLengthMismatch, {head, declared, found});
}
IntegrityFinding IntegrityFinding::overflow_chain_page_count_out_of_bounds(PageId head, std::uint64_t used,
                                                                           std::uint64_t allowed) {
  return make(Kind::OverflowChainPageCountOutOfBounds, {head, used, allowed});
}
// An all-zero stored digest is kept as it is; message() decides how to word it.
IntegrityFinding IntegrityFinding::overflow_digest_mismatch(PageId head, const FindingDigest& stored,
                                                            const FindingDigest& computed) {
  IntegrityFinding f = make(Kind::OverflowDigestMismatch, {head});
  f.stored_ = stored;
  f.computed_ = computed;
  return f;
}
IntegrityFinding IntegrityFinding::duplicate_page_ref(PageId page) {
  return make(Kind::DuplicatePageRef, {page});
}
IntegrityFinding IntegrityFinding::entry_count_mismatch(std::uint64_t recorded, std::uint64_t counted) {
  return make(Kind::EntryCountMismatch, {recorded, counted});
}
// The name is absent for a table known only from its commit slot entry, as when no catalog record
// matches the hash or the hash is ambiguous. The hash is always kept, so such a table can still be
// identified.
IntegrityFinding IntegrityFinding::named_table_entry_count_mismatch(std::optional<std::string> name,
                                                                    std::uint32_t hash,
                                                                    std::uint64_t recorded,
                                                                    std::uint64_t counted) {
  IntegrityFinding f = make(Kind::NamedTableEntryCountMismatch, {hash, recorded, counted});
  f.name_ = std::move(name);
  return f;
}
IntegrityFinding IntegrityFinding::malformed_table_descriptor(PageId page, std::uint8_t value_type,
                                                              std::uint64_t length, std::string name) {
  IntegrityFinding f = make(Kind::MalformedTableDescriptor, {page, value_type, length});
  f.name_ = std::move(name);
  return f;
}
IntegrityFinding IntegrityFinding::invalid_table_descriptor(PageId page, std::string name,
                                                            std::string_view reason) {
  IntegrityFinding f = make(Kind::InvalidTableDescriptor, {page});
  f.name_ = std::move(name);
  f.text_ = std::string(reason);
  return f;
}
// The first name is the one check_named_tables met earliest for this hash. With three different
// names on one hash, the second and the third are each reported against that first one.
IntegrityFinding IntegrityFinding::named_table_hash_collision(std::string first, std::string second,
                                                              std::uint32_t hash) {
  IntegrityFinding f = make(Kind::NamedTableHashCollision, {hash});
  f.name_ = std::move(first);
  f.name2_ = std::move(second);
  return f;
}
// The two indexes are positions in the slot's entry list, the earlier one first; they are not page
// ids.
IntegrityFinding IntegrityFinding::duplicate_named_table_slot_hash(std::size_t first, std::size_t second,
                                                                   std::uint32_t hash) {
  return make(Kind::DuplicateNamedTableSlotHash, {first, second, hash});
}
// The expected type is the bare name, such as PendingFree, because message() supplies the words
// around it.
IntegrityFinding IntegrityFinding::invalid_page_type(PageId page, std::string_view expected) {
  IntegrityFinding f = make(Kind::InvalidPageType, {page});
  f.text_ = std::string(expected);
  return f;
}
// check_pending_free tests the count against kPendingFreeMaxEntries, while the limit printed is
// kFindingMaxPendingEntries; the text is right only while the two are equal.
IntegrityFinding IntegrityFinding::pending_free_entry_count_out_of_bounds(PageId page, std::uint32_t count) {
  return make(Kind::PendingFreeEntryCountOutOfBounds, {page, count, kFindingMaxPendingEntries});
}
// check_pending_free passes this function by address to reach_page, so its parameter types cannot
// change without that helper changing too.
IntegrityFinding IntegrityFinding::pending_free_page_out_of_bounds(PageId page,
                                                                   std::uint32_t high_water_mark) {
  return make(Kind::PendingFreePageOutOfBounds, {page, high_water_mark});
}
// The mark itself is already outside: with a high-water mark of 10, listed page 9 passes and 10 is
// reported. The index is the entry's position within its own chain page.
IntegrityFinding IntegrityFinding::pending_free_entry_out_of_bounds(PageId page, std::size_t index,
                                                                    PageId listed,
                                                                    std::uint32_t high_water_mark) {
  return make(Kind::PendingFreeEntryOutOfBounds, {page, index, listed, high_water_mark});
}
// A page must have been freed by a transaction from 1 up to the commit itself. For commit 7, the
// values 0 and 8 are reported and 1 to 7 pass.
IntegrityFinding IntegrityFinding::pending_free_transaction_out_of_bounds(PageId page, std::size_t index,
                                                                          std::uint64_t freed_at,
                                                                          std::uint64_t commit_txn) {
  return make(Kind::PendingFreeTransactionOutOfBounds, {page, index, freed_at, commit_txn});
}
// First and second are the chain pages that hold the entries, not entry positions. They are equal
// when a single chain page lists the same page twice.
IntegrityFinding IntegrityFinding::duplicate_pending_free_entry(PageId listed, PageId first, PageId second) {
  return make(Kind::DuplicatePendingFreeEntry, {listed, first, second});
}
// Comes after the chain has been followed, in ascending page order, because check_pending_free
// sorts the ids it collected. An unreadable chain page suppresses these findings.
IntegrityFinding IntegrityFinding::pending_free_entry_still_reachable(PageId listed) {
  return make(Kind::PendingFreeEntryStillReachable, {listed});
}

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

std::string IntegrityFinding::message() const {
  // What an index means depends on the kind: n[0] may be a slot, a page, a hash or a recorded
  // count. Reading a position the factory did not set compiles and prints a wrong number, so
  // change a factory's list and its case together.
  const auto& n = n_;
  switch (kind_) {
    case Kind::CommitSlotChecksumMismatch:
      return fmt::format("commit slot {} failed its checksum; its write was torn or altered", n[0]);
    case Kind::CommitSlotMacMismatch:
      return fmt::format("commit slot {} failed its authentication tag; its contents were altered", n[0]);
    case Kind::CommitSlotDowngrade:
      return fmt::format("commit slot {} uses the legacy format after V1 became mandatory", n[0]);
    case Kind::CommitSlotUnknownFormat:
      return fmt::format("commit slot {} has an unrecognized format marker", n[0]);
    case Kind::CommitSlotUnknownMerkleScheme:
      return fmt::format("commit slot {} has an unrecognized Merkle-scheme marker", n[0]);
    case Kind::PageReadFailed: return fmt::format("{} could not be read: {}", page_text(n[0]), text_);
    case Kind::PageTampered:
      return fmt::format("{} failed its authentication tag; contents were altered", page_text(n[0]));
    case Kind::ChecksumMismatch:
      return fmt::format("{} failed its checksum; contents were altered or a write was torn",
                         page_text(n[0]));
    case Kind::PageIdMismatch:
      return fmt::format("physical {} embeds the different id {}", page_text(n[0]), page_text(n[1]));
    case Kind::PageTransactionOutOfBounds:
      return fmt::format("{} belongs to future {}, beyond commit {}", page_text(n[0]), txn_text(n[1]),
                         txn_text(n[2]));
    case Kind::ReachablePageOutOfBounds:
      return fmt::format("reachable {} lies beyond commit high-water mark {}", page_text(n[0]), n[1]);
    case Kind::TreeDepthMismatch:
      return fmt::format("tree at {} records walk capacity {}, but {} requires depth {}", page_text(n[0]),
                         n[1], page_text(n[2]), n[3]);
    case Kind::PageMerkleMismatch:
      return fmt::format("{} stores Merkle hash {}, but its contents recompute to {}", page_text(n[0]),
                         digest_text(stored_), digest_text(computed_));
    case Kind::SlotMerkleRootMismatch:
      return fmt::format("commit slot stores Merkle root {}, but the default tree recomputes to {}",
                         digest_text(stored_), digest_text(computed_));
    case Kind::PageCountMetadataMismatch:
      return fmt::format("commit slot records total_pages {}, but high_water_mark is {}", n[0], n[1]);
    case Kind::KeyOrderViolation:
      return fmt::format("{} has keys out of order at index {}", page_text(n[0]), n[1]);
    case Kind::KeyRangeViolation:
      return fmt::format("{} has a key outside its parent range at index {}", page_text(n[0]), n[1]);
    case Kind::MalformedPage:
      return fmt::format("{} has malformed cell metadata: {}", page_text(n[0]), text_);
    case Kind::MalformedOverflowReference:
      return fmt::format("{} cell {} stores {} overflow-reference bytes; exactly 8 are required",
                         page_text(n[0]), n[1], n[2]);
    case Kind::OverflowLengthOutOfBounds:
      return fmt::format("{} cell {} declares an overflow value of {} bytes; the maximum is {}",
                         page_text(n[0]), n[1], n[2], n[3]);
    case Kind::OverflowPageDataLengthOutOfBounds:
      return fmt::format("{} declares {} overflow-data bytes; at most {} fit in one page", page_text(n[0]),
                         n[1], n[2]);
    case Kind::OverflowChainLengthMismatch:
      return fmt::format("overflow chain at {} declares {} bytes but contains {}", page_text(n[0]), n[1],
                         n[2]);
    case Kind::OverflowChainPageCountOutOfBounds:
      return fmt::format("overflow chain at {} uses {} pages; at most {} are valid for its declared length",
                         page_text(n[0]), n[1], n[2]);
    case Kind::OverflowDigestMismatch:
      // Printing a row of zeros as if it were a real digest would mislead, so a missing one gets
      // its own sentence and only the recomputed value is shown.
      if (all_zero(stored_)) {
        return fmt::format("overflow chain at {} has no payload digest; its payload recomputes to {}",
                           page_text(n[0]), digest_text(computed_));
      }
      return fmt::format("overflow chain at {} stores payload digest {}, but its payload recomputes to {}",
                         page_text(n[0]), digest_text(stored_), digest_text(computed_));
    case Kind::DuplicatePageRef: return fmt::format("{} is reachable by more than one path", page_text(n[0]));
    case Kind::EntryCountMismatch:
      return fmt::format("the commit slot records {} entries but the tree holds {}", n[0], n[1]);
    case Kind::NamedTableEntryCountMismatch:
      // Tests whether a name is present, not whether it is empty: a table whose name is the empty
      // string still prints as a pair of quotes with its hash.
      if (name_) {
        return fmt::format("named table {} (hash {}) records {} entries but its tree holds {}",
                           render_table_name(*name_), hash_text(n[0]), n[1], n[2]);
      }
      return fmt::format(
          "named table with no catalog name (hash {}) records {} entries but its tree holds {}",
          hash_text(n[0]), n[1], n[2]);
    case Kind::MalformedTableDescriptor:
      // The factory sets name_ for this kind; value_or only avoids reading an empty optional and
      // would print an empty quoted name.
      return fmt::format(
          "{} uses {} with {} bytes for table descriptor {}; an Inline value of exactly 20 bytes is required",
          page_text(n[0]), value_type_name(n[1]), n[2], render_table_name(name_.value_or(std::string())));
    case Kind::InvalidTableDescriptor:
      return fmt::format("{} has an invalid descriptor for table {}: {}", page_text(n[0]),
                         render_table_name(name_.value_or(std::string())), text_);
    case Kind::NamedTableHashCollision:
      return fmt::format("named tables {} and {} share slot hash {}",
                         render_table_name(name_.value_or(std::string())), render_table_name(name2_),
                         hash_text(n[0]));
    case Kind::DuplicateNamedTableSlotHash:
      return fmt::format("named-table slot entries {} and {} repeat hash {}", n[0], n[1], hash_text(n[2]));
    case Kind::InvalidPageType: return fmt::format("{} is not a {} page", page_text(n[0]), text_);
    case Kind::PendingFreeEntryCountOutOfBounds:
      return fmt::format("{} records {} pending-free entries, but at most {} fit in one page",
                         page_text(n[0]), n[1], n[2]);
    case Kind::PendingFreePageOutOfBounds:
      return fmt::format("pending-free chain page {} lies beyond high-water mark {}", page_text(n[0]), n[1]);
    case Kind::PendingFreeEntryOutOfBounds:
      return fmt::format("{} pending-free entry {} names {}, beyond high-water mark {}", page_text(n[0]),
                         n[1], page_text(n[2]), n[3]);
    // Both limits are inclusive, matching the test in check_pending_free, which rejects zero and
    // anything above the commit's transaction.
    case Kind::PendingFreeTransactionOutOfBounds:
      return fmt::format("{} pending-free entry {} was freed at {}, outside committed range txn:1..={}",
                         page_text(n[0]), n[1], txn_text(n[2]), txn_text(n[3]));
    case Kind::DuplicatePendingFreeEntry:
      return fmt::format("pending-free page {} is listed by both {} and {}", page_text(n[0]), page_text(n[1]),
                         page_text(n[2]));
    case Kind::PendingFreeEntryStillReachable:
      return fmt::format("pending-free page {} is still reachable in the same commit", page_text(n[0]));
  }
  // Each case returns, so only a kind_ value without a case gets here. Leaving out a default label
  // lets a compiler with switch warnings point out an enumerator that was forgotten.
  return std::string();
}

}  // namespace viduvurar::storage
