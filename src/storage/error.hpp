// StorageError: the one error type of the storage engine, and IoError, the
// platform I/O error it can carry. Both are small values: the fixed-size
// fields live inline and the rarely used texts and nested errors behind one
// shared pointer, so Result<T, StorageError> stays cheap on hot paths.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error_kind.hpp"
#include "storage/page_id.hpp"

namespace viduvurar::storage {

class IoError {
 public:
  enum class Kind : std::uint8_t {
    Os,
    InvalidInput,
    InvalidData,
    UnexpectedEof,
    AlreadyExists,
    OutOfMemory,
    Other,
    NotFound,  // a missing file reported with a text of its own (a missing key store)
  };

  // An operating-system error; prints as the system's description followed
  // by " (os error N)".
  static IoError from_errno(int code);
  // An error of the given kind carrying its own text (io_error_new).
  static IoError make(Kind kind, std::string text);
  // The same error told about one file: its message starts with "{what}: ",
  // e.g. "key file '/x/a.vdb.reduvez-keys': No such file or directory
  // (os error 2)". Kind and system code stay as they were.
  IoError about(std::string_view what) &&;

  Kind kind() const noexcept { return kind_; }
  int os_code() const noexcept { return os_code_; }
  // Whether the error says that something does not exist: a NotFound error,
  // or the system's ENOENT.
  bool is_not_found() const noexcept;
  std::string message() const;

 private:
  Kind kind_ = Kind::Other;
  int os_code_ = 0;
  std::string text_;
};

class StorageError {
 public:
  // Variant order is fixed; the numbers are part of the error's identity.
  enum class Kind : std::uint8_t {
    PageTampered = 0,
    BadPassphrase,
    DatabaseLocked,
    KeyFileMismatch,
    TransactionTooLarge,
    PageIdExhausted,
    TxnIdExhausted,
    DatabaseCorrupted,
    SlotDowngradeDetected,
    LegacySlotWriteOnV1File,
    ChecksumMismatch,  // 10
    InvalidPageType,
    KeyTooLarge,
    ValueTooLarge,
    ReadBudgetExceeded,
    InvalidMagic,
    UnsupportedVersion,
    KeyFileIntegrity,
    InvalidKeyFileMagic,
    KeyUnwrapFailed,
    NoWriteTransaction,  // 20
    WriteTransactionActive,
    PageOutOfBounds,
    BufferPoolFull,
    UnsupportedCipher,
    UnsupportedKdf,
    FipsViolation,
    TableNotFound,
    TableAlreadyExists,
    NamedTableHashCollision,
    PassphraseRequired,  // 30
    Sync,
    Io,
    AuditFailureAfterOperation,
    DurabilityFailureAfterOperation,
    DurabilityAndAuditFailureAfterOperation,
    CorruptOverflowChain,
    RegionSealTampered,
    RegionStoreCorrupt,
    RegionKeysDisabled,
    RegionKeysRequireFile,  // 40
    Interrupted,
    TransactionFailed,
    ReopenRequired,
    RegionInUse,
    AtomInUse,  // 45
  };
  static constexpr int kVariantCount = 46;

  // Variants without fields.
  explicit StorageError(Kind plain_kind);

  static StorageError page_tampered(PageId page) { return with_page(Kind::PageTampered, page); }
  static StorageError bad_passphrase() { return StorageError(Kind::BadPassphrase); }
  static StorageError database_locked() { return StorageError(Kind::DatabaseLocked); }
  static StorageError key_file_mismatch() { return StorageError(Kind::KeyFileMismatch); }
  static StorageError transaction_too_large(std::uint64_t capacity);
  static StorageError page_id_exhausted() { return StorageError(Kind::PageIdExhausted); }
  static StorageError txn_id_exhausted() { return StorageError(Kind::TxnIdExhausted); }
  static StorageError database_corrupted() { return StorageError(Kind::DatabaseCorrupted); }
  static StorageError slot_downgrade_detected() { return StorageError(Kind::SlotDowngradeDetected); }
  static StorageError legacy_slot_write_on_v1_file() { return StorageError(Kind::LegacySlotWriteOnV1File); }
  static StorageError checksum_mismatch(PageId page) { return with_page(Kind::ChecksumMismatch, page); }
  static StorageError invalid_page_type(std::uint16_t page_type, PageId page);
  static StorageError key_too_large(std::uint64_t size, std::uint64_t max);
  static StorageError value_too_large(std::uint64_t size, std::uint64_t max);
  static StorageError read_budget_exceeded(std::uint64_t size, std::uint64_t max_value,
                                           std::uint64_t remaining);
  static StorageError invalid_magic(std::uint32_t expected, std::uint32_t found);
  static StorageError unsupported_version(std::uint32_t version);
  static StorageError key_file_integrity() { return StorageError(Kind::KeyFileIntegrity); }
  static StorageError invalid_key_file_magic() { return StorageError(Kind::InvalidKeyFileMagic); }
  static StorageError key_unwrap_failed() { return StorageError(Kind::KeyUnwrapFailed); }
  static StorageError no_write_transaction() { return StorageError(Kind::NoWriteTransaction); }
  static StorageError write_transaction_active() { return StorageError(Kind::WriteTransactionActive); }
  static StorageError page_out_of_bounds(PageId page) { return with_page(Kind::PageOutOfBounds, page); }
  static StorageError buffer_pool_full() { return StorageError(Kind::BufferPoolFull); }
  static StorageError unsupported_cipher(std::uint8_t cipher);
  static StorageError unsupported_kdf(std::uint8_t kdf);
  static StorageError fips_violation(std::string text) {
    return with_text(Kind::FipsViolation, std::move(text));
  }
  static StorageError table_not_found(std::string name) {
    return with_text(Kind::TableNotFound, std::move(name));
  }
  static StorageError table_already_exists(std::string name) {
    return with_text(Kind::TableAlreadyExists, std::move(name));
  }
  static StorageError named_table_hash_collision(std::string requested, std::string existing,
                                                 std::uint32_t hash);
  static StorageError passphrase_required() { return StorageError(Kind::PassphraseRequired); }
  static StorageError sync(std::string text) { return with_text(Kind::Sync, std::move(text)); }
  static StorageError io(IoError error);
  static StorageError io_errno(int code) { return io(IoError::from_errno(code)); }
  static StorageError audit_failure_after_operation(const char* operation, StorageError audit);
  static StorageError durability_failure_after_operation(const char* operation, IoError durability);
  static StorageError durability_and_audit_failure_after_operation(const char* operation, IoError durability,
                                                                   StorageError audit);
  static StorageError corrupt_overflow_chain(std::string text) {
    return with_text(Kind::CorruptOverflowChain, std::move(text));
  }
  static StorageError region_seal_tampered() { return StorageError(Kind::RegionSealTampered); }
  static StorageError region_store_corrupt(std::string text) {
    return with_text(Kind::RegionStoreCorrupt, std::move(text));
  }
  static StorageError region_keys_disabled() { return StorageError(Kind::RegionKeysDisabled); }
  static StorageError region_keys_require_file() { return StorageError(Kind::RegionKeysRequireFile); }
  static StorageError interrupted() { return StorageError(Kind::Interrupted); }
  static StorageError transaction_failed() { return StorageError(Kind::TransactionFailed); }
  static StorageError reopen_required() { return StorageError(Kind::ReopenRequired); }
  static StorageError region_in_use(std::uint64_t region_id);
  static StorageError atom_in_use(std::uint64_t atom_id);

  Kind kind() const noexcept { return kind_; }
  bool is(Kind k) const noexcept { return kind_ == k; }

  // Field accessors; each is meaningful only for the variants that carry it.
  PageId page() const noexcept { return u32_; }                                     // page-carrying variants
  std::uint16_t page_type() const noexcept { return small_; }                       // InvalidPageType
  std::uint8_t code() const noexcept { return static_cast<std::uint8_t>(small_); }  // cipher / kdf
  std::uint32_t u32() const noexcept { return u32_; }    // expected magic, version, hash
  std::uint64_t number() const noexcept { return n1_; }  // capacity, size, found magic, ids
  std::uint64_t number2() const noexcept;                // max / max_value
  std::uint64_t number3() const noexcept;                // remaining
  std::string_view text() const noexcept;                // the owned text, or requested name
  std::string_view text2() const noexcept;               // existing name
  const char* operation() const noexcept;
  const IoError* io_error() const noexcept;    // Io, durability
  const StorageError* audit() const noexcept;  // nested audit error

  // The display text of the variant with its fields substituted.
  std::string message() const;
  // The diagnostic form: variant name and fields, e.g. "KeyTooLarge { size: 3000, max: 2048 }".
  std::string debug() const;

 private:
  struct Detail;
  StorageError() = default;
  static StorageError with_page(Kind k, PageId page);
  static StorageError with_text(Kind k, std::string text);
  Detail& detail();

  Kind kind_ = Kind::DatabaseCorrupted;
  std::uint16_t small_ = 0;
  std::uint32_t u32_ = 0;
  std::uint64_t n1_ = 0;
  std::shared_ptr<const Detail> detail_;
};

const char* storage_error_kind_name(StorageError::Kind kind);

// The Python exception kind of a storage error (one fixed table).
ErrorKind error_kind(const StorageError& error);

}  // namespace viduvurar::storage
