// Shared pieces of the database facade tests: builders with the cheapest
// key derivation (the "iot" Argon2id profile), a database directory, the
// events of an audit log, file modes and descriptors of this process, and
// a few records written through the facade's transactions.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "storage/audit/audit_log.hpp"
#include "storage/audit/format.hpp"
#include "storage/db/open.hpp"
#include "storage/io/fs.hpp"
#include "storage/io/key_file_io.hpp"
#include "storage/support/engine.hpp"
#include "storage/support/temp_dir.hpp"

namespace viduvurar::storage::db_testing {

using testing_support::read_file;
using testing_support::take;
using testing_support::TempDir;
using testing_support::write_file;
using K = StorageError::Kind;

inline Passphrase pass(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline DatabaseBuilder iot_builder(const std::filesystem::path& path, std::string_view passphrase = "pw") {
  DatabaseBuilder b(path);
  b.passphrase(passphrase);
  b.argon2_profile(Argon2ProfileId::Iot);
  return b;
}

inline std::shared_ptr<Database> create_db(const std::filesystem::path& path,
                                           std::string_view passphrase = "pw", bool region_keys = false) {
  DatabaseBuilder b = iot_builder(path, passphrase);
  b.region_keys(region_keys);
  return take(create_database(std::move(b)));
}

inline std::shared_ptr<Database> open_db(const std::filesystem::path& path,
                                         std::string_view passphrase = "pw") {
  return take(open_database(iot_builder(path, passphrase)));
}

inline std::filesystem::path with_suffix(const std::filesystem::path& p, std::string_view suffix) {
  std::filesystem::path out = p;
  out += suffix;
  return out;
}

inline std::filesystem::path key_path_of(const std::filesystem::path& data) {
  return with_suffix(data, ".reduvez-keys");
}

// The key file beside `data_path`, unlocked with the passphrase.
inline UnlockedKeyFile unlock_key_file_of(const std::filesystem::path& data_path,
                                          std::string_view passphrase = "pw") {
  const KeyFileBytes bytes = take(read_key_file_bytes(key_path_of(data_path)));
  return take(KeyFile::unlock(bytes, pass(passphrase), take(KeyFile::parse(bytes)).file_id));
}

inline std::uint64_t size_of(const std::filesystem::path& p) { return std::filesystem::file_size(p); }

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The entries of the live audit segment of `data_path`, in order: the event
// name, and the detail as shown.
struct AuditLine {
  std::string event;
  std::string detail;
};
inline std::vector<AuditLine> audit_lines(const std::filesystem::path& data_path) {
  std::vector<AuditLine> lines;
  auto fd = open_regular_file(audit_log_path(data_path), false);
  if (!fd.ok()) {
    ADD_FAILURE() << "no audit log: " << fd.error().message();
    return lines;
  }
  const std::uint64_t size = file_length(fd->get()).value();
  AuditFileReader reader(fd->get());
  AuditEntry entry;
  for (std::uint64_t at = kAuditHeaderSize; at < size; at = entry.next_offset) {
    if (!AuditLog::read_entry(reader, at, size, entry).value()) break;
    lines.push_back({std::string(audit_event_name(entry.event)),
                     decode_audit_detail(entry.event, entry.detail).display()});
  }
  return lines;
}

// The event names alone.
inline std::vector<std::string> audit_events(const std::filesystem::path& data_path) {
  std::vector<std::string> names;
  for (AuditLine& line : audit_lines(data_path)) names.push_back(std::move(line.event));
  return names;
}

// Whether some descriptor of this process refers to `path`.
inline bool process_has_open(const std::filesystem::path& path) {
  const std::filesystem::path target = std::filesystem::canonical(path);
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::filesystem::path link = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && link == target) return true;
  }
  return false;
}

inline std::vector<std::uint8_t> vec_of(std::string_view s) { return {s.begin(), s.end()}; }

inline std::string record_key(int i) { return "key:" + std::to_string(1000000 + i); }
inline std::string record_value(int i) {
  return std::string(100, static_cast<char>('a' + i % 26)) + std::to_string(i);
}

// Writes records [first, first + count) into table "t" (made when missing) in one commit.
inline void put_records(Database& db, int first, int count) {
  WriteTxn w = take(db.begin_write());
  if (!w.ensure_table("t").ok()) ASSERT_OK(w.create_table("t"));
  for (int i = first; i < first + count; ++i) {
    ASSERT_OK(w.insert("t", vec_of(record_key(i)), vec_of(record_value(i))));
  }
  ASSERT_OK(w.commit());
}

// Whether table "t" holds exactly the records `expected` says (by index).
inline void expect_records(Database& db, int count, const std::function<bool(int)>& present) {
  ReadTxn r = db.begin_read();
  for (int i = 0; i < count; ++i) {
    auto got = r.get("t", vec_of(record_key(i)));
    ASSERT_TRUE(got.ok()) << got.error().message();
    if (present(i)) {
      ASSERT_TRUE(got->has_value()) << "record " << i << " missing";
      EXPECT_EQ(**got, vec_of(record_value(i)));
    } else {
      EXPECT_FALSE(got->has_value()) << "record " << i << " still present";
    }
  }
}

}  // namespace viduvurar::storage::db_testing
