/*
 * Builds the storage engine's error values and turns them into text and into a coarse error
 * category. Factories pick a kind and place its fields either inline in the error or in a
 * heap-allocated Detail, which is filled once and from then on shared read-only by copies of the
 * error. The accessors read those fields back and tolerate a missing Detail. message() and debug()
 * switch on the kind to decide which fields to print, recursing into a nested audit error, while
 * error_kind() looks at the kind alone. A new kind therefore has to be added to both the name
 * table and the switches.
 */
#include "storage/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace viduvurar::storage {

// Used by message() only: page 7 becomes "page:7", whereas debug() prints the same id as
// "PageId(7)".
std::string page_id_text(PageId id) { return fmt::format("page:{}", id); }

// text_ stays empty here, which message() reads as "no prefix"; the description is looked up only
// when the message is built.
IoError IoError::from_errno(int code) {
  IoError e;
  e.kind_ = Kind::Os;
  e.os_code_ = code;
  return e;
}

// os_code_ keeps its default 0, so this suits kinds other than Os. With Kind::Os, message() would
// describe system code 0 and treat the text as a prefix.
IoError IoError::make(Kind kind, std::string text) {
  IoError e;
  e.kind_ = kind;
  e.text_ = std::move(text);
  return e;
}

bool IoError::is_not_found() const noexcept {
  // The code is compared only for Os errors, because in other kinds os_code_ is not set. A
  // NotFound error made with its own text counts without any code.
  return kind_ == Kind::NotFound || (kind_ == Kind::Os && os_code_ == ENOENT);
}

// Callable only on an rvalue, since it moves the error out. Calls nest outwards: about("b")
// followed by about("a") on an error with text "t" gives "a: b: t".
IoError IoError::about(std::string_view what) && {
  // An Os error keeps its description in the system's table; text_ then
  // holds only the prefix.
  text_ = text_.empty() ? std::string(what) : fmt::format("{}: {}", what, text_);
  return std::move(*this);
}

std::string IoError::message() const {
  if (kind_ == Kind::Os) {
    // The description comes from the platform's table, so its wording depends on the system; the
    // number in brackets stays comparable. On Linux code 2 with prefix "key file" gives "key file:
    // No such file or directory (os error 2)".
    const std::string system = fmt::format("{} (os error {})", std::system_category().message(os_code_), os_code_);
    return text_.empty() ? system : fmt::format("{}: {}", text_, system);
  }
  return text_;
}

// Holds the fields that do not fit inline. The defaults matter because one struct serves many
// kinds: a field the kind does not use reads as zero, empty text or a null pointer.
struct StorageError::Detail {
  std::uint64_t n2 = 0;
  std::uint64_t n3 = 0;
  std::string text;
  std::string text2;
  // Not owned: only the pointer is stored, so the string must outlive the error and its copies. A
  // string literal meets this. It must not be null, because the text functions format it directly.
  const char* operation = "";
  std::shared_ptr<const IoError> io;
  std::shared_ptr<const StorageError> audit;
};

// Leaves detail_ null, so kinds without fields allocate nothing. The constructor accepts any kind;
// one that normally carries fields then reports zeros and empty texts through the accessors.
StorageError::StorageError(Kind plain_kind) : kind_(plain_kind) {}

// Allocates a fresh Detail on each call and drops the previous one, so a factory must call it once
// and keep the reference; a second call would lose the fields already written.
StorageError::Detail& StorageError::detail() {
  auto d = std::make_shared<Detail>();
  Detail& ref = *d;
  // Moving the pointer transfers ownership but not the object, so ref stays valid. detail_ points
  // to const, which makes this reference the only way to fill the fields before the error is
  // handed out.
  detail_ = std::move(d);
  return ref;
}

StorageError StorageError::with_page(Kind k, PageId page) {
  StorageError e(k);
  // u32_ is shared storage: it holds a page id here, but an expected magic, a version or a hash in
  // other kinds. Check the kind before trusting page() or u32().
  e.u32_ = page;
  return e;
}

StorageError StorageError::with_text(Kind k, std::string text) {
  StorageError e(k);
  e.detail().text = std::move(text);
  return e;
}

// The capacity fits in n1_, so this error needs no Detail allocation.
StorageError StorageError::transaction_too_large(std::uint64_t capacity) {
  StorageError e(Kind::TransactionTooLarge);
  e.n1_ = capacity;
  return e;
}

StorageError StorageError::invalid_page_type(std::uint16_t page_type, PageId page) {
  // Two inline fields are in use at once: the page id in u32_ and the type in small_.
  StorageError e = with_page(Kind::InvalidPageType, page);
  e.small_ = page_type;
  return e;
}

// The size goes inline and the limit into Detail. For size 3000 and max 2048, number() returns
// 3000 and number2() returns 2048. Swapping the arguments would still compile, as both have the
// same type.
StorageError StorageError::key_too_large(std::uint64_t size, std::uint64_t max) {
  StorageError e(Kind::KeyTooLarge);
  e.n1_ = size;
  e.detail().n2 = max;
  return e;
}

StorageError StorageError::value_too_large(std::uint64_t size, std::uint64_t max) {
  StorageError e(Kind::ValueTooLarge);
  e.n1_ = size;
  e.detail().n2 = max;
  return e;
}

// The three numbers are read back as number(), number2() and number3(), in parameter order. The
// per-value limit and the remaining budget are kept apart because a value may be within one and
// still exceed the other.
StorageError StorageError::read_budget_exceeded(std::uint64_t size, std::uint64_t max_value,
                                                std::uint64_t remaining) {
  StorageError e(Kind::ReadBudgetExceeded);
  e.n1_ = size;
  Detail& d = e.detail();
  d.n2 = max_value;
  d.n3 = remaining;
  return e;
}

StorageError StorageError::invalid_magic(std::uint32_t expected, std::uint32_t found) {
  StorageError e(Kind::InvalidMagic);
  e.u32_ = expected;
  // u32_ already holds the expected magic, so the found one is widened into the 64-bit n1_;
  // message() narrows it again without loss.
  e.n1_ = found;
  return e;
}

StorageError StorageError::unsupported_version(std::uint32_t version) {
  StorageError e(Kind::UnsupportedVersion);
  e.u32_ = version;
  return e;
}

StorageError StorageError::unsupported_cipher(std::uint8_t cipher) {
  StorageError e(Kind::UnsupportedCipher);
  // Widened from 8 to 16 bits; code() casts it back, so the value survives unchanged.
  e.small_ = cipher;
  return e;
}

StorageError StorageError::unsupported_kdf(std::uint8_t kdf) {
  StorageError e(Kind::UnsupportedKdf);
  e.small_ = kdf;
  return e;
}

// The order of the names carries meaning: text() is the name asked for and text2() the table
// already present. The hash stays inline in u32_.
StorageError StorageError::named_table_hash_collision(std::string requested, std::string existing,
                                                      std::uint32_t hash) {
  StorageError e(Kind::NamedTableHashCollision);
  e.u32_ = hash;
  Detail& d = e.detail();
  d.text = std::move(requested);
  d.text2 = std::move(existing);
  return e;
}

StorageError StorageError::io(IoError error) {
  StorageError e(Kind::Io);
  // Moved into a shared const object, so copying the StorageError later copies a pointer and not
  // the I/O error's text.
  e.detail().io = std::make_shared<const IoError>(std::move(error));
  return e;
}

// The operation itself succeeded; callers that treat this as an ordinary failure and retry would
// run it a second time. The audit error is nested whole, so its kind and fields remain available
// through audit().
StorageError StorageError::audit_failure_after_operation(const char* operation, StorageError audit) {
  StorageError e(Kind::AuditFailureAfterOperation);
  Detail& d = e.detail();
  d.operation = operation;
  d.audit = std::make_shared<const StorageError>(std::move(audit));
  return e;
}

StorageError StorageError::durability_failure_after_operation(const char* operation, IoError durability) {
  StorageError e(Kind::DurabilityFailureAfterOperation);
  Detail& d = e.detail();
  d.operation = operation;
  d.io = std::make_shared<const IoError>(std::move(durability));
  return e;
}

// Fills both nested errors, so neither failure hides the other. io_error() gives the durability
// cause and audit() the logging cause.
StorageError StorageError::durability_and_audit_failure_after_operation(const char* operation,
                                                                        IoError durability,
                                                                        StorageError audit) {
  StorageError e(Kind::DurabilityAndAuditFailureAfterOperation);
  Detail& d = e.detail();
  d.operation = operation;
  d.io = std::make_shared<const IoError>(std::move(durability));
  d.audit = std::make_shared<const StorageError>(std::move(audit));
  return e;
}

StorageError StorageError::region_in_use(std::uint64_t region_id) {
  StorageError e(Kind::RegionInUse);
  e.n1_ = region_id;
  return e;
}

StorageError StorageError::atom_in_use(std::uint64_t atom_id) {
  StorageError e(Kind::AtomInUse);
  e.n1_ = atom_id;
  return e;
}

// A null detail_ is normal for kinds with inline fields only, hence the zero. The result alone
// cannot tell a stored zero from an absent field; the kind must decide.
std::uint64_t StorageError::number2() const noexcept { return detail_ ? detail_->n2 : 0; }
std::uint64_t StorageError::number3() const noexcept { return detail_ ? detail_->n3 : 0; }
// The view points into the shared Detail and is valid only while some error sharing it is alive.
// Copy the text before keeping it longer than the error.
std::string_view StorageError::text() const noexcept {
  return detail_ ? std::string_view(detail_->text) : std::string_view();
}
std::string_view StorageError::text2() const noexcept {
  return detail_ ? std::string_view(detail_->text2) : std::string_view();
}
const char* StorageError::operation() const noexcept { return detail_ ? detail_->operation : ""; }
// Returns a borrowed pointer with the same lifetime as the texts, and null for kinds without an
// I/O cause.
const IoError* StorageError::io_error() const noexcept { return detail_ ? detail_->io.get() : nullptr; }
const StorageError* StorageError::audit() const noexcept { return detail_ ? detail_->audit.get() : nullptr; }

namespace {
// Guards against an error built from its bare kind: StorageError(Kind::Io) prints "I/O error: "
// with nothing after it and does not dereference null.
std::string io_text(const IoError* io) { return io ? io->message() : std::string(); }
// Calls back into StorageError::message(), so a nested audit error is expanded in full, including
// its own nested causes.
std::string audit_text(const StorageError* a) { return a ? a->message() : std::string(); }
}  // namespace

std::string StorageError::message() const {
  // Without a default label, compilers that check enum switches can warn when a new kind has no
  // text here.
  switch (kind_) {
    case Kind::PageTampered:
      return fmt::format("page {} failed MAC verification: data has been tampered with",
                         page_id_text(page()));
    case Kind::BadPassphrase: return "incorrect passphrase or wrong key file";
    case Kind::DatabaseLocked: return "database file is locked by another process";
    case Kind::KeyFileMismatch: return "key file does not match data file (file_id mismatch)";
    case Kind::TransactionTooLarge:
      return fmt::format("transaction requires more pages than buffer pool capacity ({})", n1_);
    case Kind::PageIdExhausted: return "database page ID space is exhausted";
    case Kind::TxnIdExhausted: return "database transaction ID space is exhausted";
    case Kind::DatabaseCorrupted: return "database file is corrupted";
    case Kind::SlotDowngradeDetected:
      return "commit-slot downgrade detected: this file requires authenticated (V1) slots but holds a valid "
             "legacy slot; a pre-v1 binary or a rollback wrote to it - reopen with the binary that wrote it "
             "or "
             "restore from a trusted backup";
    case Kind::LegacySlotWriteOnV1File:
      return "refusing to write an unauthenticated (legacy) commit slot into a V1-flagged file: stale "
             "named-table entries exceed the V1 slot capacity";
    case Kind::ChecksumMismatch:
      return fmt::format("page checksum mismatch on page {} (post-decrypt integrity failure)",
                         page_id_text(page()));
    case Kind::InvalidPageType:
      return fmt::format("invalid page type {} on page {}", small_, page_id_text(page()));
    case Kind::KeyTooLarge: return fmt::format("key too large: {} bytes (max {})", n1_, number2());
    case Kind::ValueTooLarge: return fmt::format("value too large: {} bytes (max {})", n1_, number2());
    case Kind::ReadBudgetExceeded:
      return fmt::format(
          "read materialization budget exceeded: value is {} bytes, per-value limit is {} bytes, {} bytes "
          "remain",
          n1_, number2(), number3());
    case Kind::InvalidMagic:
      // Zero-padded to eight hex digits: expected 0x7E2B5A91 and found 0 print as "expected
      // 0x7E2B5A91, found 0x00000000". debug() prints the same two values in decimal.
      return fmt::format("invalid magic number: expected 0x{:08X}, found 0x{:08X}", u32_,
                         static_cast<std::uint32_t>(n1_));
    case Kind::UnsupportedVersion: return fmt::format("unsupported format version: {}", u32_);
    case Kind::KeyFileIntegrity: return "key file integrity check failed (HMAC mismatch)";
    case Kind::InvalidKeyFileMagic: return "invalid key file magic";
    case Kind::KeyUnwrapFailed: return "key unwrap failed (AES-KW integrity check)";
    case Kind::NoWriteTransaction: return "no write transaction active";
    case Kind::WriteTransactionActive: return "a write transaction is already active";
    case Kind::PageOutOfBounds:
      return fmt::format("page {} is out of bounds (beyond high water mark)", page_id_text(page()));
    case Kind::BufferPoolFull: return "buffer pool is full and all pages are pinned";
    case Kind::UnsupportedCipher: return fmt::format("unsupported cipher: {}", small_);
    case Kind::UnsupportedKdf: return fmt::format("unsupported KDF algorithm: {}", small_);
    case Kind::FipsViolation: return fmt::format("FIPS mode violation: {}", text());
    case Kind::TableNotFound: return fmt::format("table not found: {}", text());
    case Kind::TableAlreadyExists: return fmt::format("table already exists: {}", text());
    case Kind::NamedTableHashCollision:
      return fmt::format("table name {} collides with existing table {} in commit-slot hash 0x{:08x}", text(),
                         text2(), u32_);
    case Kind::PassphraseRequired: return "passphrase is required";
    case Kind::Sync: return fmt::format("sync error: {}", text());
    case Kind::Io: return fmt::format("I/O error: {}", io_text(io_error()));
    case Kind::AuditFailureAfterOperation:
      // With operation "backup" and an audit error holding only a bad passphrase, this reads
      // "backup completed, but audit logging failed: incorrect passphrase or wrong key file".
      return fmt::format("{} completed, but audit logging failed: {}", operation(), audit_text(audit()));
    case Kind::DurabilityFailureAfterOperation:
      return fmt::format("{} completed, but its directory entry could not be confirmed durable: {}",
                         operation(), io_text(io_error()));
    case Kind::DurabilityAndAuditFailureAfterOperation:
      return fmt::format(
          "{} completed, but its directory entry could not be confirmed durable: {}; audit logging also "
          "failed: {}",
          operation(), io_text(io_error()), audit_text(audit()));
    case Kind::CorruptOverflowChain: return fmt::format("corrupted overflow chain: {}", text());
    case Kind::RegionSealTampered: return "region content failed authentication (wrong key or erased region)";
    case Kind::RegionStoreCorrupt: return fmt::format("region key store is corrupt: {}", text());
    case Kind::RegionKeysDisabled: return "per-region cryptographic erasure is not enabled for this database";
    case Kind::RegionKeysRequireFile:
      return "per-region cryptographic erasure requires a file-backed database (not in-memory)";
    case Kind::Interrupted: return "the operation was cancelled";
    case Kind::TransactionFailed:
      return "write transaction cannot be committed because an earlier mutation failed; roll it back";
    case Kind::ReopenRequired:
      return "an earlier commit's durability is unknown; reopen the database before writing";
    case Kind::RegionInUse: return fmt::format("memory region {} is in use by another operation", n1_);
    case Kind::AtomInUse: return fmt::format("memory atom {} is in use by an external callback", n1_);
  }
  // Reached only for a number cast into Kind that matches no enumerator.
  return "unknown storage error";
}

const char* storage_error_kind_name(StorageError::Kind kind) {
  // Indexed by the numeric value of the kind, so the order must match the enum exactly. Too many
  // names fail to compile, but too few leave null pointers at the end.
  static constexpr const char* kNames[StorageError::kVariantCount] = {
      "PageTampered",
      "BadPassphrase",
      "DatabaseLocked",
      "KeyFileMismatch",
      "TransactionTooLarge",
      "PageIdExhausted",
      "TxnIdExhausted",
      "DatabaseCorrupted",
      "SlotDowngradeDetected",
      "LegacySlotWriteOnV1File",
      "ChecksumMismatch",
      "InvalidPageType",
      "KeyTooLarge",
      "ValueTooLarge",
      "ReadBudgetExceeded",
      "InvalidMagic",
      "UnsupportedVersion",
      "KeyFileIntegrity",
      "InvalidKeyFileMagic",
      "KeyUnwrapFailed",
      "NoWriteTransaction",
      "WriteTransactionActive",
      "PageOutOfBounds",
      "BufferPoolFull",
      "UnsupportedCipher",
      "UnsupportedKdf",
      "FipsViolation",
      "TableNotFound",
      "TableAlreadyExists",
      "NamedTableHashCollision",
      "PassphraseRequired",
      "Sync",
      "Io",
      "AuditFailureAfterOperation",
      "DurabilityFailureAfterOperation",
      "DurabilityAndAuditFailureAfterOperation",
      "CorruptOverflowChain",
      "RegionSealTampered",
      "RegionStoreCorrupt",
      "RegionKeysDisabled",
      "RegionKeysRequireFile",
      "Interrupted",
      "TransactionFailed",
      "ReopenRequired",
      "RegionInUse",
      "AtomInUse",
  };
  const auto i = static_cast<std::size_t>(kind);
  // The bound check keeps an out-of-range kind from reading past the table.
  return i < StorageError::kVariantCount ? kNames[i] : "Unknown";
}

std::string StorageError::debug() const {
  const char* name = storage_error_kind_name(kind_);
  // Only texts are quoted; numbers and nested debug forms go in bare, so a missing text shows as
  // "" and not as a gap.
  auto quoted = [](std::string_view s) { return fmt::format("\"{}\"", s); };
  switch (kind_) {
    case Kind::PageTampered:
    case Kind::ChecksumMismatch:
    case Kind::PageOutOfBounds: return fmt::format("{}(PageId({}))", name, page());
    case Kind::InvalidPageType: return fmt::format("{}({}, PageId({}))", name, small_, page());
    // Doubled braces are fmt's escape for literal ones: capacity 256 gives "TransactionTooLarge {
    // capacity: 256 }".
    case Kind::TransactionTooLarge: return fmt::format("{} {{ capacity: {} }}", name, n1_);
    case Kind::KeyTooLarge:
    case Kind::ValueTooLarge: return fmt::format("{} {{ size: {}, max: {} }}", name, n1_, number2());
    case Kind::ReadBudgetExceeded:
      return fmt::format("{} {{ size: {}, max_value: {}, remaining: {} }}", name, n1_, number2(), number3());
    case Kind::InvalidMagic: return fmt::format("{} {{ expected: {}, found: {} }}", name, u32_, n1_);
    case Kind::UnsupportedVersion: return fmt::format("{}({})", name, u32_);
    case Kind::UnsupportedCipher:
    case Kind::UnsupportedKdf: return fmt::format("{}({})", name, small_);
    case Kind::FipsViolation:
    case Kind::TableNotFound:
    case Kind::TableAlreadyExists:
    case Kind::Sync:
    case Kind::CorruptOverflowChain:
    case Kind::RegionStoreCorrupt: return fmt::format("{}({})", name, quoted(text()));
    case Kind::NamedTableHashCollision:
      return fmt::format("{} {{ requested: {}, existing: {}, hash: {} }}", name, quoted(text()),
                         quoted(text2()), u32_);
    case Kind::Io: return fmt::format("{}({})", name, quoted(io_text(io_error())));
    case Kind::AuditFailureAfterOperation:
      // The nested error is expanded with debug() and left unquoted, so it reads as a structure
      // inside a structure. The I/O causes below have no such form and appear as quoted message
      // text.
      return fmt::format("{} {{ operation: {}, audit: {} }}", name, quoted(operation()),
                         audit() ? audit()->debug() : std::string());
    case Kind::DurabilityFailureAfterOperation:
      return fmt::format("{} {{ operation: {}, durability: {} }}", name, quoted(operation()),
                         quoted(io_text(io_error())));
    case Kind::DurabilityAndAuditFailureAfterOperation:
      return fmt::format("{} {{ operation: {}, durability: {}, audit: {} }}", name, quoted(operation()),
                         quoted(io_text(io_error())), audit() ? audit()->debug() : std::string());
    case Kind::RegionInUse: return fmt::format("{} {{ region_id: {} }}", name, n1_);
    case Kind::AtomInUse: return fmt::format("{} {{ atom_id: {} }}", name, n1_);
    // The kinds left over carry no fields, so the name says everything. A new kind with fields
    // would also land here and silently lose them, since default suppresses the usual enum
    // warning.
    default: return name;
  }
}

}  // namespace viduvurar::storage

namespace viduvurar::storage {

// Decides from the outer kind alone. An audit failure stays Operational even when the nested audit
// error would by itself map to Integrity.
ErrorKind error_kind(const StorageError& error) {
  using K = StorageError::Kind;
  switch (error.kind()) {
    case K::BadPassphrase:
    case K::KeyFileMismatch:
    case K::KeyFileIntegrity:
    case K::InvalidKeyFileMagic:
    case K::KeyUnwrapFailed:
    // Key file and unwrap failures belong here and not under Integrity, although some of them come
    // from an integrity check: they concern access to the key, not the stored data.
    case K::PassphraseRequired: return ErrorKind::Encryption;
    case K::PageTampered:
    case K::DatabaseCorrupted:
    case K::SlotDowngradeDetected:
    case K::LegacySlotWriteOnV1File:
    case K::ChecksumMismatch:
    case K::InvalidPageType:
    case K::InvalidMagic:
    case K::CorruptOverflowChain:
    case K::RegionSealTampered:
    case K::RegionStoreCorrupt: return ErrorKind::Integrity;
    case K::DatabaseLocked:
    case K::TransactionTooLarge:
    case K::PageIdExhausted:
    case K::TxnIdExhausted:
    case K::PageOutOfBounds:
    case K::BufferPoolFull:
    case K::FipsViolation:
    case K::Sync:
    // The I/O cause is not examined, so a missing file is Operational like any other I/O error;
    // callers needing the difference can ask io_error()->is_not_found().
    case K::Io:
    case K::AuditFailureAfterOperation:
    case K::DurabilityFailureAfterOperation:
    case K::DurabilityAndAuditFailureAfterOperation:
    case K::Interrupted:
    case K::TransactionFailed:
    case K::ReopenRequired:
    case K::RegionInUse:
    case K::AtomInUse: return ErrorKind::Operational;
    case K::NoWriteTransaction:
    case K::WriteTransactionActive:
    case K::TableNotFound:
    case K::TableAlreadyExists:
    case K::NamedTableHashCollision:
    case K::RegionKeysDisabled:
    case K::RegionKeysRequireFile: return ErrorKind::Programming;
    case K::KeyTooLarge:
    case K::ValueTooLarge:
    case K::ReadBudgetExceeded: return ErrorKind::Data;
    case K::UnsupportedVersion:
    case K::UnsupportedCipher:
    case K::UnsupportedKdf: return ErrorKind::NotSupported;
  }
  // Fallback for values outside the enum; the cases above name each existing kind.
  return ErrorKind::Operational;
}

}  // namespace viduvurar::storage
