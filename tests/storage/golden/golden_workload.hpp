// The seeded workload behind the golden files under tests/storage/golden/files:
// a small database with region keys on, written through the facade. Only
// the random parts of the formats (salts, IVs, file id, root key) differ
// between two runs; everything else is fixed here.
//
//   golden.db                  default tree (empty), table "golden": 40 rows
//                              "row-00".."row-39" and "big" (a 20000-byte
//                              overflow value); a second commit replaces
//                              "row-07" and deletes "row-39", so the last
//                              commit carries a pending-free list
//   golden.db.reduvez-keys     key file (iot Argon2id profile)
//   golden.reduvez-regions     region key store: region 7 in slot 0
//   golden.reduvez-keybackup   key backup under kGoldenBackupPassphrase
//   audit segment              the log of the events above
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db/database.hpp"
#include "storage/db/open.hpp"

namespace viduvurar::storage::golden {

inline constexpr std::string_view kGoldenPassphrase = "golden passphrase";
inline constexpr std::string_view kGoldenBackupPassphrase = "golden backup";
inline constexpr std::string_view kGoldenTable = "golden";
inline constexpr std::string_view kGoldenDataName = "golden.db";
inline constexpr std::string_view kGoldenBackupName = "golden.reduvez-keybackup";
inline constexpr int kGoldenRows = 40;
inline constexpr std::size_t kGoldenBigValue = 20000;
inline constexpr std::uint64_t kGoldenRegion = 7;

inline std::vector<std::uint8_t> golden_bytes(std::string_view text) { return {text.begin(), text.end()}; }

inline std::string golden_row_key(int i) {
  std::string k = "row-00";
  k[4] = static_cast<char>('0' + i / 10);
  k[5] = static_cast<char>('0' + i % 10);
  return k;
}

// The value of row i after the workload (row 7 was replaced).
inline std::string golden_row_value(int i) {
  if (i == 7) return "replaced value of row 7";
  return "value of " + golden_row_key(i) + std::string(static_cast<std::size_t>(i), '*');
}

// Byte n of the overflow value "big".
inline std::vector<std::uint8_t> golden_big_value() {
  std::vector<std::uint8_t> v(kGoldenBigValue);
  for (std::size_t n = 0; n < v.size(); ++n) v[n] = static_cast<std::uint8_t>((n * 131 + 17) % 251);
  return v;
}

// The 32-byte content key wrapped for the region and the atoms: byte n is base + n.
inline SecretKey32 golden_content_key(std::uint8_t base) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t n = 0; n < k.size(); ++n) k[n] = static_cast<std::uint8_t>(base + n);
  return SecretKey32(k);
}

inline DatabaseBuilder golden_builder(const std::filesystem::path& data) {
  DatabaseBuilder b(data);
  b.passphrase(kGoldenPassphrase);
  b.argon2_profile(Argon2ProfileId::Iot);
  return b;
}

// Writes the whole set into `dir` (which must not hold it yet); the first failure.
inline Result<void, StorageError> write_golden_set(const std::filesystem::path& dir) {
  const auto data = dir / kGoldenDataName;
  DatabaseBuilder b = golden_builder(data);
  b.region_keys(true);
  std::shared_ptr<Database> db = VIDU_TRY(create_database(std::move(b)));
  {
    WriteTxn w = VIDU_TRY(db->begin_write());
    VIDU_TRY(w.create_table(kGoldenTable));
    for (int i = 0; i < kGoldenRows; ++i) {
      std::string v = i == 7 ? "value of row-07" : golden_row_value(i);
      VIDU_TRY(w.insert(kGoldenTable, golden_bytes(golden_row_key(i)), golden_bytes(v)));
    }
    VIDU_TRY(w.insert(kGoldenTable, golden_bytes("big"), golden_big_value()));
    VIDU_TRY(w.commit());
  }
  {
    WriteTxn w = VIDU_TRY(db->begin_write());
    VIDU_TRY(w.insert(kGoldenTable, golden_bytes(golden_row_key(7)), golden_bytes(golden_row_value(7))));
    VIDU_TRY(w.delete_key(kGoldenTable, golden_bytes(golden_row_key(39))));
    VIDU_TRY(w.commit());
  }
  VIDU_TRY(db->create_region_key(kGoldenRegion, VIDU_TRY(db->wrap_region_key(golden_content_key(0x40)))));
  const auto pass = [](std::string_view t) {
    return Passphrase{reinterpret_cast<const std::uint8_t*>(t.data()), t.size()};
  };
  VIDU_TRY(db->export_key_backup(pass(kGoldenPassphrase), pass(kGoldenBackupPassphrase), dir / kGoldenBackupName));
  return {};
}

}  // namespace viduvurar::storage::golden

namespace viduvurar::storage::golden {

// A longer key-store workload for comparing builds (not part of the committed
// set): a database "stores.db" with 300 atom keys (the atom store grows once),
// a batch erasure and single forgets, reuse of freed slots, and 70 region
// keys (the region store grows once) with forgets and reuse.
inline Result<void, StorageError> write_key_store_workload(const std::filesystem::path& dir) {
  DatabaseBuilder b = golden_builder(dir / "stores.db");
  b.region_keys(true);
  b.audit_enabled(false);
  std::shared_ptr<Database> db = VIDU_TRY(create_database(std::move(b)));
  const auto wrapped = [&](std::uint64_t n) { return db->wrap_region_key(golden_content_key(static_cast<std::uint8_t>(n))); };
  std::vector<SlotGeneration> atoms;
  for (std::uint64_t a = 0; a < 200; ++a) atoms.push_back(VIDU_TRY(db->write_atom_key(1000 + a, VIDU_TRY(wrapped(a)))));
  std::vector<AtomKeyWrite> batch;
  for (std::uint64_t a = 200; a < 300; ++a) batch.push_back({1000 + a, VIDU_TRY(wrapped(a))});
  for (const SlotGeneration& s : VIDU_TRY(db->write_atom_key_batch(batch))) atoms.push_back(s);
  PendingListenerResults pending;
  std::vector<AtomBatchItem> erase;
  for (std::uint64_t a = 0; a < 300; a += 7) erase.push_back({1000 + a, atoms[a].slot, atoms[a].generation});
  VIDU_TRY(db->tombstone_atom_slots(pending, erase));
  for (std::uint64_t a = 3; a < 300; a += 11) {
    if (a % 7 == 0) continue;
    VIDU_TRY(db->forget_atom_key(pending, atoms[a].slot, 1000 + a, atoms[a].generation));
  }
  for (std::uint64_t a = 300; a < 330; ++a) VIDU_TRY(db->write_atom_key(1000 + a, VIDU_TRY(wrapped(a))));
  std::vector<std::pair<std::uint32_t, std::uint64_t>> regions;
  for (std::uint64_t r = 0; r < 70; ++r) regions.push_back(VIDU_TRY(db->create_region_key(r, VIDU_TRY(wrapped(r)))));
  for (std::uint64_t r = 0; r < 70; r += 5) {
    VIDU_TRY(db->forget_region_key(pending, regions[r].first, r, regions[r].second));
  }
  VIDU_TRY(db->forget_region_key(pending, regions[10].first, 10, regions[10].second));  // again: no change
  for (std::uint64_t r = 70; r < 80; ++r) VIDU_TRY(db->create_region_key(r, VIDU_TRY(wrapped(r))));
  VIDU_TRY(db->reconcile_atom_tombstones());
  return {};
}

}  // namespace viduvurar::storage::golden
