// Fuzz target: the audit rotation records ("prepared" and "committed")
// that journal a rotation inside its work directory.
//
// Input: the record file's bytes, written to a scratch file and read back
// with read_rotation_record under both tags and the audit key of
// fuzz_fixtures.hpp (the seeds are records written under it).
//
// Oracles: a record that reads back is exactly what write_rotation_record
// writes for it, byte for byte; a failure is InvalidData; the two tags never
// both accept the same bytes.
#include <string_view>

#include "fuzz_fixtures.hpp"
#include "fuzz_support.hpp"
#include "storage/audit/rotation_record.hpp"
#include "storage/format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace viduvurar;
  using namespace viduvurar::storage;
  const SecretKey32 key{std::span<const std::uint8_t, 32>(fuzz::kAuditKey)};
  const auto& dir = fuzz::fresh_scratch_dir();
  const auto path = dir / "prepared";
  fuzz::write_file(path, std::span(data, size));

  int accepted = 0;
  for (const std::string_view tag : {kAuditRecordPreparedTag, kAuditRecordCommittedTag}) {
    const auto read = read_rotation_record(path, tag, key);
    if (!read.ok()) {
      FUZZ_CHECK(read.error().kind() == IoError::Kind::InvalidData);
      continue;
    }
    FUZZ_CHECK(read->has_value());
    ++accepted;
    const RotationRecord& record = **read;
    FUZZ_CHECK(record.retention > 0 && !record.generations.empty());
    const auto again = dir / "again";
    FUZZ_CHECK(write_rotation_record(again, tag, record, key).ok());
    const std::vector<std::uint8_t> written = fuzz::read_file(again);
    FUZZ_CHECK(written.size() == size && std::equal(written.begin(), written.end(), data));
    const auto reread = read_rotation_record(again, tag, key);
    FUZZ_CHECK(reread.ok() && reread->has_value() && **reread == record);
  }
  FUZZ_CHECK(accepted <= 1);
  return 0;
}
