// MemError: texts, tags, conversions and Python exception kinds.
#include <gtest/gtest.h>

#include "memory/error.hpp"

namespace viduvurar::memory {
namespace {

using SE = storage::StorageError;

// Checks that a MemError gives the same tag, text and Python exception kind however it was built:
// by its own factories, or from an embedding, storage or SQL error. The expected texts are spelled
// out in full because callers see them. The conversion test follows storage errors wrapped in a
// SQL error, and the last test maps each sample to an ErrorKind.
TEST(MemError, TextsAndTags) {
  struct Case {
    MemError error;
    std::uint16_t tag;
    std::string text;
  };
  // A tag names a group, not a single factory: both embedding errors share 1, and a free message
  // and the two MMR overflows share 16. Only the text tells those apart.
  const Case cases[] = {
      {MemError(EmbedError::cancelled()), 1, "embedding operation interrupted"},
      {MemError(EmbedError::backend("boom")), 1, "embedding backend error: boom"},
      {MemError(SE::interrupted()), 2, "the operation was cancelled"},
      {MemError::region_forgotten("v"), 4,
       "region 'v' has been forgotten: its content key was cryptographically erased"},
      {MemError::region_not_found("nope"), 5, "region 'nope' not found (call create_region first)"},
      {MemError::region_not_attached("n"), 6,
       "region 'n' exists but is not attached to an embedder in this engine (call attach_existing_region first)"},
      {MemError::link_cycle(3, -4), 7, "link 3->-4 would create a cycle"},
      {MemError::atom_not_live(7, "notes"), 8, "atom 7 is not live in region 'notes'"},
      {MemError::atom_not_live_mutable(7, "notes"), 9, "atom 7 is not live and mutable in region 'notes'"},
      {MemError::idempotency_conflict(12), 10, "idempotency key is already bound to atom 12 with a different request"},
      {MemError::dim_mismatch("x", 384, 768), 11, "region 'x' exists with dim 384, embedder has dim 768"},
      {MemError::metric_mismatch("x", "cosine", "l2"), 12, "region 'x' exists with metric cosine, embedder has l2"},
      {MemError::model_mismatch("r", "a", "b"), 13,
       "region 'r' exists for model 'a', requested 'b'; if its vectors really came from 'b' and only the label is "
       "wrong, call reclassify_region, and if they came from 'a' and you want 'b', call reembed_region"},
      {MemError::read_limit_exceeded(300, 100, 50), 14,
       "memory read limit exceeded: item is 300 bytes, per-item limit is 100 bytes, 50 bytes remain"},
      {MemError::work_limit_exceeded(100000, "graph expansion"), 15, "graph expansion exceeds the work limit of 100000"},
      {MemError::message("stored embedding_dim out of range"), 16, "stored embedding_dim out of range"},
      {MemError::mmr_similarity_overflow(), 16, "MMR similarity work overflow"},
      {MemError::mmr_candidate_overflow(), 16, "MMR candidate-vector size overflow"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.tag(), c.tag) << c.text;
    EXPECT_EQ(c.error.message(), c.text);
    // Formatting with fmt must give exactly what message() gives, with no prefix or tag added.
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

TEST(MemError, SqlConversion) {
  // A wrapped read-budget refusal becomes the memory read-limit error.
  const MemError limit(sql::SqlError(SE::read_budget_exceeded(300, 100, 50)));
  // The numbers 300, 100 and 50 pass through both wrappers unchanged, so the result reads the same
  // as one built by read_limit_exceeded(300, 100, 50).
  EXPECT_EQ(limit.kind(), MemError::Kind::ReadLimitExceeded);
  EXPECT_EQ(limit.message(),
            "memory read limit exceeded: item is 300 bytes, per-item limit is 100 bytes, 50 bytes remain");
  EXPECT_EQ(error_kind(limit), ErrorKind::Data);

  // Every other SQL error, wrapped storage errors included, stays as it is.
  const MemError missing(sql::SqlError::table_not_found("t"));
  // Tag 0 marks a SQL error carried whole. Its text is compared with the SQL error's own message,
  // so rewording that layer does not break this test.
  EXPECT_EQ(missing.tag(), 0);
  EXPECT_EQ(missing.message(), sql::SqlError::table_not_found("t").message());
  const MemError busy(sql::SqlError(SE::write_transaction_active()));
  EXPECT_EQ(busy.tag(), 0);
  EXPECT_EQ(busy.message(), sql::SqlError(SE::write_transaction_active()).message());
  // The kind is taken from the storage error inside the SQL wrapper, not from the wrapper.
  EXPECT_EQ(error_kind(busy), storage::error_kind(SE::write_transaction_active()));

  const MemError interrupted(sql::SqlError(SE::interrupted()));
  // Cancellation must be recognised even two layers down; a plain message never counts as one.
  EXPECT_TRUE(interrupted.is_interrupted());
  EXPECT_TRUE(MemError::interrupted().is_interrupted());
  EXPECT_FALSE(MemError::message("x").is_interrupted());
}

TEST(MemError, PythonKinds) {
  struct Case {
    MemError error;
    ErrorKind kind;
  };
  // The last two rows take their expected kind from the storage and SQL layers, so they check that
  // the mapping is delegated without fixing which kind it is.
  const Case cases[] = {
      {MemError::region_forgotten("r"), ErrorKind::Encryption},
      {MemError::region_not_found("r"), ErrorKind::Programming},
      {MemError::region_not_attached("r"), ErrorKind::Programming},
      {MemError::link_cycle(1, 2), ErrorKind::Integrity},
      {MemError(SE::interrupted()), ErrorKind::Operational},
      {MemError(EmbedError::backend("x")), ErrorKind::Operational},
      {MemError(EmbedError::cancelled()), ErrorKind::Operational},
      {MemError::io(storage::IoError::from_errno(EIO)), ErrorKind::Operational},
      {MemError::message("m"), ErrorKind::Data},
      {MemError::dim_mismatch("r", 1, 2), ErrorKind::Data},
      {MemError::idempotency_conflict(1), ErrorKind::Data},
      {MemError(SE::region_keys_disabled()), storage::error_kind(SE::region_keys_disabled())},
      {MemError(sql::SqlError::table_not_found("t")), sql::error_kind(sql::SqlError::table_not_found("t"))},
  };
  // The message is printed on failure because the kinds alone would not show which row failed.
  for (const Case& c : cases) EXPECT_EQ(error_kind(c.error), c.kind) << c.error.message();
}

}  // namespace
}  // namespace viduvurar::memory
