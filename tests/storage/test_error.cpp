/*
 * Pins down the text and classification of the storage engine's errors. One table pairs each error
 * factory with its kind and exact message, and a coverage array then fails the test for a kind
 * that has no row. A second test fixes the operating-system wording, the debug form, copying and
 * the object's size. A last one samples the separate mapping from an error to the coarser category
 * used for Python exceptions. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "storage/error.hpp"

namespace viduvurar::storage {
namespace {

using K = StorageError::Kind;

// Adding a kind takes a row here as well as the factory: the row is checked in the first loop and
// marks its kind as covered for the second. Rewording a message breaks the matching row, since
// whole strings are compared.
TEST(StorageError, EveryVariantHasItsMessage) {
  struct Case {
    StorageError error;
    K kind;
    const char* message;
  };
  // A kind may have several rows where formatting has an edge. 0xAB must print as 0x000000AB,
  // padded to eight uppercase digits, while the table hash 0x1F prints in lowercase as 0x0000001f.
  // Errors that wrap another embed its full message: interrupted() inside "inner" inside
  // "compaction" ends the outer text with "the operation was cancelled".
  const Case cases[] = {
      {StorageError::page_tampered(7), K::PageTampered,
       "page page:7 failed MAC verification: data has been tampered with"},
      {StorageError::bad_passphrase(), K::BadPassphrase, "incorrect passphrase or wrong key file"},
      {StorageError::database_locked(), K::DatabaseLocked, "database file is locked by another process"},
      {StorageError::key_file_mismatch(), K::KeyFileMismatch,
       "key file does not match data file (file_id mismatch)"},
      {StorageError::transaction_too_large(256), K::TransactionTooLarge,
       "transaction requires more pages than buffer pool capacity (256)"},
      {StorageError::page_id_exhausted(), K::PageIdExhausted, "database page ID space is exhausted"},
      {StorageError::txn_id_exhausted(), K::TxnIdExhausted, "database transaction ID space is exhausted"},
      {StorageError::database_corrupted(), K::DatabaseCorrupted, "database file is corrupted"},
      {StorageError::slot_downgrade_detected(), K::SlotDowngradeDetected,
       "commit-slot downgrade detected: this file requires authenticated (V1) slots but holds a valid legacy "
       "slot; "
       "a pre-v1 binary or a rollback wrote to it - reopen with the binary that wrote it or restore from a "
       "trusted "
       "backup"},
      {StorageError::legacy_slot_write_on_v1_file(), K::LegacySlotWriteOnV1File,
       "refusing to write an unauthenticated (legacy) commit slot into a V1-flagged file: stale named-table "
       "entries exceed the V1 slot capacity"},
      {StorageError::checksum_mismatch(3), K::ChecksumMismatch,
       "page checksum mismatch on page page:3 (post-decrypt integrity failure)"},
      {StorageError::invalid_page_type(9, 12), K::InvalidPageType, "invalid page type 9 on page page:12"},
      {StorageError::key_too_large(3000, 2048), K::KeyTooLarge, "key too large: 3000 bytes (max 2048)"},
      {StorageError::value_too_large(5, 4), K::ValueTooLarge, "value too large: 5 bytes (max 4)"},
      {StorageError::read_budget_exceeded(10, 5, 3), K::ReadBudgetExceeded,
       "read materialization budget exceeded: value is 10 bytes, per-value limit is 5 bytes, 3 bytes remain"},
      {StorageError::invalid_magic(0x7E2B5A91, 0x4B455953), K::InvalidMagic,
       "invalid magic number: expected 0x7E2B5A91, found 0x4B455953"},
      {StorageError::invalid_magic(0x7E2B5A91, 0xAB), K::InvalidMagic,
       "invalid magic number: expected 0x7E2B5A91, found 0x000000AB"},
      {StorageError::unsupported_version(9), K::UnsupportedVersion, "unsupported format version: 9"},
      {StorageError::key_file_integrity(), K::KeyFileIntegrity,
       "key file integrity check failed (HMAC mismatch)"},
      {StorageError::invalid_key_file_magic(), K::InvalidKeyFileMagic, "invalid key file magic"},
      {StorageError::key_unwrap_failed(), K::KeyUnwrapFailed, "key unwrap failed (AES-KW integrity check)"},
      {StorageError::no_write_transaction(), K::NoWriteTransaction, "no write transaction active"},
      {StorageError::write_transaction_active(), K::WriteTransactionActive,
       "a write transaction is already active"},
      {StorageError::page_out_of_bounds(40), K::PageOutOfBounds,
       "page page:40 is out of bounds (beyond high water mark)"},
      {StorageError::buffer_pool_full(), K::BufferPoolFull, "buffer pool is full and all pages are pinned"},
      {StorageError::unsupported_cipher(2), K::UnsupportedCipher, "unsupported cipher: 2"},
      {StorageError::unsupported_kdf(7), K::UnsupportedKdf, "unsupported KDF algorithm: 7"},
      {StorageError::fips_violation("md5"), K::FipsViolation, "FIPS mode violation: md5"},
      {StorageError::table_not_found("t"), K::TableNotFound, "table not found: t"},
      {StorageError::table_already_exists("t"), K::TableAlreadyExists, "table already exists: t"},
      {StorageError::named_table_hash_collision("a", "b", 0x4B455953), K::NamedTableHashCollision,
       "table name a collides with existing table b in commit-slot hash 0x4b455953"},
      {StorageError::named_table_hash_collision("a", "b", 0x1F), K::NamedTableHashCollision,
       "table name a collides with existing table b in commit-slot hash 0x0000001f"},
      {StorageError::passphrase_required(), K::PassphraseRequired, "passphrase is required"},
      {StorageError::sync("disk gone"), K::Sync, "sync error: disk gone"},
      {StorageError::io(IoError::make(IoError::Kind::InvalidData, "bad bytes")), K::Io,
       "I/O error: bad bytes"},
      {StorageError::audit_failure_after_operation("key backup export", StorageError::database_locked()),
       K::AuditFailureAfterOperation,
       "key backup export completed, but audit logging failed: database file is locked by another process"},
      {StorageError::durability_failure_after_operation("backup", IoError::make(IoError::Kind::Other, "x")),
       K::DurabilityFailureAfterOperation,
       "backup completed, but its directory entry could not be confirmed durable: x"},
      {StorageError::durability_and_audit_failure_after_operation(
           "compaction", IoError::make(IoError::Kind::Other, "y"),
           StorageError::audit_failure_after_operation("inner", StorageError::interrupted())),
       K::DurabilityAndAuditFailureAfterOperation,
       "compaction completed, but its directory entry could not be confirmed durable: y; audit logging also "
       "failed: inner completed, but audit logging failed: the operation was cancelled"},
      {StorageError::corrupt_overflow_chain("loop"), K::CorruptOverflowChain,
       "corrupted overflow chain: loop"},
      {StorageError::region_seal_tampered(), K::RegionSealTampered,
       "region content failed authentication (wrong key or erased region)"},
      {StorageError::region_store_corrupt("bad header"), K::RegionStoreCorrupt,
       "region key store is corrupt: bad header"},
      {StorageError::region_keys_disabled(), K::RegionKeysDisabled,
       "per-region cryptographic erasure is not enabled for this database"},
      {StorageError::region_keys_require_file(), K::RegionKeysRequireFile,
       "per-region cryptographic erasure requires a file-backed database (not in-memory)"},
      {StorageError::interrupted(), K::Interrupted, "the operation was cancelled"},
      {StorageError::transaction_failed(), K::TransactionFailed,
       "write transaction cannot be committed because an earlier mutation failed; roll it back"},
      {StorageError::reopen_required(), K::ReopenRequired,
       "an earlier commit's durability is unknown; reopen the database before writing"},
      {StorageError::region_in_use(4), K::RegionInUse, "memory region 4 is in use by another operation"},
      {StorageError::atom_in_use(9), K::AtomInUse, "memory atom 9 is in use by an external callback"},
  };
  // Indexed by the kind's numeric value, so kinds must run from 0 to kVariantCount - 1 without
  // gaps. A kind numbered at or above the count would write past the end of this array, so the
  // constant has to grow with the enum.
  bool seen[StorageError::kVariantCount] = {};
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    // The expected text is a plain char pointer, so this compares contents only because message()
    // yields a string object; two raw pointers would be compared by address.
    EXPECT_EQ(c.error.message(), c.message);
    // Marks the kind the row expects, not the one the error reported. A factory returning the
    // wrong kind therefore fails the check above and does not also show up as an untested variant.
    seen[static_cast<int>(c.kind)] = true;
  }
  // A missing row is reported by number, which is the enum value to look up. EXPECT keeps going,
  // so one run lists every gap.
  for (int i = 0; i < StorageError::kVariantCount; ++i)
    EXPECT_TRUE(seen[i]) << "variant " << i << " untested";
}

TEST(StorageError, OsErrorsAndDebugForm) {
  // The expected wording and the number 2 are the platform's own for ENOENT, so this check is tied
  // to systems that describe it this way.
  const auto e = StorageError::io_errno(ENOENT);
  EXPECT_EQ(e.message(), "I/O error: No such file or directory (os error 2)");
  // The debug form names the variant and its payload: named fields for two sizes, a wrapped
  // PageId(7) for a page, and the bare name when there is no payload. The same page appears in
  // message() as "page:7".
  EXPECT_EQ(StorageError::key_too_large(3000, 2048).debug(), "KeyTooLarge { size: 3000, max: 2048 }");
  EXPECT_EQ(StorageError::page_tampered(7).debug(), "PageTampered(PageId(7))");
  EXPECT_EQ(StorageError::database_locked().debug(), "DatabaseLocked");
  // Copies share their payload and stay valid after the original is gone.
  StorageError copy = StorageError::table_not_found("x");
  {
    StorageError original = StorageError::table_not_found("gone");
    // The target already holds the payload "x", so assignment must replace it as well as take on
    // the new one. The original is destroyed at the closing brace, before the text is read.
    copy = original;
  }
  EXPECT_EQ(copy.message(), "table not found: gone");
  // Caps the size of the error object itself. With libstdc++ on a 64-bit target a single
  // std::string member already takes 32 bytes, so variable-length payloads have to live outside
  // the object.
  EXPECT_LE(sizeof(StorageError), 32u);
}

}  // namespace
}  // namespace viduvurar::storage

namespace viduvurar::storage {
namespace {

// Only a sample of variants is listed and nothing checks coverage, so a new kind with an
// unsuitable category passes here unless a row is added.
TEST(StorageError, PythonExceptionKinds) {
  struct Case {
    StorageError error;
    ErrorKind kind;
  };
  // Similar errors can fall in different categories: a bad magic in the key file is Encryption, in
  // the data file Integrity. A tampered page is Integrity, but one out of bounds is Operational.
  const Case cases[] = {
      {StorageError::bad_passphrase(), ErrorKind::Encryption},
      {StorageError::invalid_key_file_magic(), ErrorKind::Encryption},
      {StorageError::invalid_magic(1, 2), ErrorKind::Integrity},
      {StorageError::page_tampered(1), ErrorKind::Integrity},
      {StorageError::page_out_of_bounds(1), ErrorKind::Operational},
      {StorageError::interrupted(), ErrorKind::Operational},
      {StorageError::reopen_required(), ErrorKind::Operational},
      {StorageError::named_table_hash_collision("a", "b", 1), ErrorKind::Programming},
      {StorageError::write_transaction_active(), ErrorKind::Programming},
      {StorageError::read_budget_exceeded(1, 1, 1), ErrorKind::Data},
      {StorageError::unsupported_kdf(3), ErrorKind::NotSupported},
  };
  // The message is added to the failure output because all rows share this one assertion, and the
  // category alone would not tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(error_kind(c.error), c.kind) << c.error.message();
}

}  // namespace
}  // namespace viduvurar::storage
