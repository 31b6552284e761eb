// IntegrityFinding: one problem the whole-file integrity check found and
// stepped past, and IntegrityReport, the check's result. A finding is a kind
// (38 of them, numbered) with the values its message names; callers show it
// only through its kind name, its rendered message and its tampered flag.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/format.hpp"
#include "storage/page_id.hpp"

namespace viduvurar::storage {

using FindingDigest = std::array<std::uint8_t, kMerkleRootSize>;

// Limits that findings quote.
inline constexpr std::uint64_t kFindingMaxOverflowLength = kMaxValueSize;           // 1073741824
// This limit and the one above alias the constants that check_overflow_refs compares with, so the
// quoted limit follows the applied one when a constant changes.
inline constexpr std::uint64_t kFindingMaxOverflowData = kOverflowMaxData;          // 8092
inline constexpr std::uint64_t kFindingMaxPendingEntries = kPendingFreeMaxEntries;  // 674

// A single class covers all the kinds with one set of fields, of which a kind uses the part its
// message needs; the rest keep their zero or empty defaults. The constructor is private, so a new
// finding has to come from a factory, which ties the kind to its values. Texts are owned strings,
// so a finding can outlive the page buffer it describes.
class IntegrityFinding {
 public:
  // Values run from 0 without gaps. Inserting or reordering an enumerator renumbers those after
  // it, and the tampering kinds are described by number, so such a change has to be checked
  // against is_tampered as well.
  enum class Kind : std::uint8_t {
    CommitSlotChecksumMismatch = 0,
    CommitSlotMacMismatch,
    CommitSlotDowngrade,
    CommitSlotUnknownFormat,
    CommitSlotUnknownMerkleScheme,
    // Stands for a read that failed for some reason other than authentication or checksum, which
    // is why it lies outside the tampering kinds on either side of it.
    PageReadFailed,  // 5
    PageTampered,
    ChecksumMismatch,
    PageIdMismatch,
    PageTransactionOutOfBounds,
    ReachablePageOutOfBounds,  // 10
    TreeDepthMismatch,
    PageMerkleMismatch,
    SlotMerkleRootMismatch,
    PageCountMetadataMismatch,
    // Equal neighbours count as well as descending ones, so a key repeated in adjacent cells gets
    // this kind.
    KeyOrderViolation,  // 15
    KeyRangeViolation,
    MalformedPage,
    MalformedOverflowReference,
    OverflowLengthOutOfBounds,
    OverflowPageDataLengthOutOfBounds,  // 20
    OverflowChainLengthMismatch,
    OverflowChainPageCountOutOfBounds,
    OverflowDigestMismatch,
    // Raised when a walk reaches a page that was already reached in the same slot, whether two
    // parents share it or a chain of links leads back to it.
    DuplicatePageRef,
    EntryCountMismatch,  // 25
    NamedTableEntryCountMismatch,
    MalformedTableDescriptor,
    InvalidTableDescriptor,
    NamedTableHashCollision,
    DuplicateNamedTableSlotHash,  // 30
    InvalidPageType,
    PendingFreeEntryCountOutOfBounds,
    PendingFreePageOutOfBounds,
    PendingFreeEntryOutOfBounds,
    PendingFreeTransactionOutOfBounds,  // 35
    DuplicatePendingFreeEntry,
    PendingFreeEntryStillReachable,
  };
  // Must equal the last enumerator plus one, here 37 + 1 = 38. The enum has no end marker, so
  // adding a kind means changing this number by hand.
  static constexpr int kKindCount = 38;

  // One factory per kind; the arguments are the values of its message, in order.
  static IntegrityFinding commit_slot_checksum_mismatch(unsigned slot);
  static IntegrityFinding commit_slot_mac_mismatch(unsigned slot);
  static IntegrityFinding commit_slot_downgrade(unsigned slot);
  static IntegrityFinding commit_slot_unknown_format(unsigned slot);
  static IntegrityFinding commit_slot_unknown_merkle_scheme(unsigned slot);
  static IntegrityFinding page_read_failed(PageId page, std::string error_text);
  static IntegrityFinding page_tampered(PageId page);
  static IntegrityFinding checksum_mismatch(PageId page);
  // The physical id is the one the read asked for and the embedded id is the one found in the
  // body. Both have the same type, so a swapped call would still compile.
  static IntegrityFinding page_id_mismatch(PageId physical, PageId embedded);
  static IntegrityFinding page_transaction_out_of_bounds(PageId page, std::uint64_t page_txn,
                                                         std::uint64_t commit_txn);
  static IntegrityFinding reachable_page_out_of_bounds(PageId page, std::uint32_t high_water_mark);
  static IntegrityFinding tree_depth_mismatch(PageId root, std::uint16_t recorded, PageId deepest,
                                              std::uint32_t depth);
  // Stored comes before computed, as in the other digest factories; the two share a type, so the
  // compiler cannot catch a swap.
  static IntegrityFinding page_merkle_mismatch(PageId page, const FindingDigest& stored,
                                               const FindingDigest& computed);
  static IntegrityFinding slot_merkle_root_mismatch(const FindingDigest& stored,
                                                    const FindingDigest& computed);
  static IntegrityFinding page_count_metadata_mismatch(std::uint32_t total_pages,
                                                       std::uint32_t high_water_mark);
  // The index names the later cell of the offending pair and therefore starts at 1: keys b, d, c
  // give index 2.
  static IntegrityFinding key_order_violation(PageId page, std::size_t index);
  static IntegrityFinding key_range_violation(PageId page, std::size_t index);
  static IntegrityFinding malformed_page(PageId page, std::string_view reason);
  // The length is the size of the value found in the leaf cell, not the payload length that a
  // well-formed reference would declare.
  static IntegrityFinding malformed_overflow_reference(PageId leaf, std::size_t cell, std::uint64_t length);
  static IntegrityFinding overflow_length_out_of_bounds(PageId leaf, std::size_t cell,
                                                        std::uint32_t declared);
  static IntegrityFinding overflow_page_data_length_out_of_bounds(PageId page, std::uint32_t declared);
  static IntegrityFinding overflow_chain_length_mismatch(PageId head, std::uint32_t declared,
                                                         std::uint64_t found);
  // check_overflow_refs reports a chain once, at the first page past the allowance, so the used
  // count it passes is allowed + 1 and not the length of the whole chain.
  static IntegrityFinding overflow_chain_page_count_out_of_bounds(PageId head, std::uint64_t used,
                                                                  std::uint64_t allowed);
  static IntegrityFinding overflow_digest_mismatch(PageId head, const FindingDigest& stored,
                                                   const FindingDigest& computed);
  static IntegrityFinding duplicate_page_ref(PageId page);
  static IntegrityFinding entry_count_mismatch(std::uint64_t recorded, std::uint64_t counted);
  // The name may be absent but the hash may not, so a table can be reported by hash alone.
  static IntegrityFinding named_table_entry_count_mismatch(std::optional<std::string> name,
                                                           std::uint32_t hash, std::uint64_t recorded,
                                                           std::uint64_t counted);
  static IntegrityFinding malformed_table_descriptor(PageId page, std::uint8_t value_type,
                                                     std::uint64_t length, std::string name);
  static IntegrityFinding invalid_table_descriptor(PageId page, std::string name, std::string_view reason);
  static IntegrityFinding named_table_hash_collision(std::string first, std::string second,
                                                     std::uint32_t hash);
  static IntegrityFinding duplicate_named_table_slot_hash(std::size_t first, std::size_t second,
                                                          std::uint32_t hash);
  // The expected kind is a text and not a PageType because a walk may accept several types, as in
  // "Leaf or Branch".
  static IntegrityFinding invalid_page_type(PageId page, std::string_view expected);
  static IntegrityFinding pending_free_entry_count_out_of_bounds(PageId page, std::uint32_t count);
  static IntegrityFinding pending_free_page_out_of_bounds(PageId page, std::uint32_t high_water_mark);
  static IntegrityFinding pending_free_entry_out_of_bounds(PageId page, std::size_t index, PageId listed,
                                                           std::uint32_t high_water_mark);
  static IntegrityFinding pending_free_transaction_out_of_bounds(PageId page, std::size_t index,
                                                                 std::uint64_t freed_at,
                                                                 std::uint64_t commit_txn);
  static IntegrityFinding duplicate_pending_free_entry(PageId listed, PageId first, PageId second);
  static IntegrityFinding pending_free_entry_still_reachable(PageId listed);

  Kind kind() const noexcept { return kind_; }
  // The snake_case name of the kind, e.g. "page_tampered".
  const char* kind_name() const noexcept { return kind_name(kind_); }
  static const char* kind_name(Kind kind) noexcept;
  // Whether the kind is evidence of tampering (kinds 0 to 4, 6 and 7).
  bool is_tampered() const noexcept { return is_tampered(kind_); }
  static bool is_tampered(Kind kind) noexcept;
  // The rendered message.
  std::string message() const;

 private:
  explicit IntegrityFinding(Kind kind) noexcept : kind_(kind) {}
  // The numbers go in message order, and n_ has room for four of them.
  static IntegrityFinding make(Kind kind, std::initializer_list<std::uint64_t> numbers);

  Kind kind_;
  std::array<std::uint64_t, 4> n_{};  // numeric values in message order
  FindingDigest stored_{};
  FindingDigest computed_{};
  std::string text_;                 // error text, reason or expected page kind
  // Being optional, it keeps a table without a known name apart from a table whose name is empty.
  std::optional<std::string> name_;  // table names, as stored bytes
  std::string name2_;
};

// A table name as findings show it: between backticks, with a backslash or
// backtick escaped by a backslash and bytes outside 0x20..0x7E as \xNN.
std::string render_table_name(std::string_view name);

// The check's result holds no separate success flag: ok() follows from the list, so adding a
// finding is enough to turn the result.
struct IntegrityReport {
  std::vector<IntegrityFinding> findings;  // in the order they were found
  // Counts reads, not distinct pages. The visited bitmap belongs to one slot's context while this
  // counter spans the whole check, so a page reached from two slots can count twice.
  std::uint64_t pages_checked = 0;         // page reads that passed authentication and checksum

  bool ok() const noexcept { return findings.empty(); }
  // Counts all findings, those of tampering kinds included.
  std::uint64_t error_count() const noexcept { return findings.size(); }
  std::uint64_t tampered_count() const noexcept;
};

}  // namespace viduvurar::storage
