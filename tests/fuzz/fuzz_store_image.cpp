// Fuzz target: a whole data file, as the engine finds it at open: the file
// header with its two commit slots, and the encrypted pages behind it. The
// input describes the header and the decrypted page bodies (format in
// store_image.hpp); the target seals each body as its page under the
// fixtures' keys, writes the file to a scratch directory on tmpfs and opens
// it as a real mapped file (MmapPageIo), so a damaged byte meets the slot
// choice at open (with the recovery of a commit in flight), the tree,
// directory and overflow readers, the pending-free rebuild of a commit, the
// integrity check, the backup and the compaction at once.
//
// Oracles: when the integrity check finds nothing, every reader agrees with
// it: the listing of the named tables, a walk and a cursor scan of each
// (which see the same entries) and a point read of each key succeed; so do
// the backup, the compaction and a commit that writes an overflow value.
// Whenever a backup or a compaction succeeds, its copy opens, its readers
// succeed and see what the source's readers saw, and its integrity check
// finds nothing when the source's found nothing. After a
// commit over a file that verified, the file still verifies, also after a
// reopen, and holds the new value.
#include <fcntl.h>

#include <map>
#include <memory>
#include <string>

#include "fuzz_fixtures.hpp"
#include "fuzz_support.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "storage/io/memory_io.hpp"
#include "storage/io/mmap_io.hpp"
#include "storage/page/page.hpp"
#include "storage/txn/manager.hpp"
#include "storage/txn/read_txn.hpp"
#include "storage/txn/write_txn.hpp"
#include "store_image.hpp"

namespace viduvurar::storage {
namespace {

using Bytes = std::vector<std::uint8_t>;
// table -> key -> value (as strings: they compare without GCC's false
// overread warning on byte-vector maps)
using Contents = std::map<std::string, std::map<std::string, std::string>>;

std::string str(ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

const SecretKey32& dek() {
  static const SecretKey32 k{std::span<const std::uint8_t, 32>(fuzz::kStoreMacKey)};
  return k;
}
const SecretKey32& mac_key() {
  static const SecretKey32 k{std::span<const std::uint8_t, 32>(fuzz::kSlotMacKey)};
  return k;
}

// Everything the readers see in the last commit, or the first error.
Result<Contents, StorageError> read_all(TxnManager& manager) {
  auto tables = VIDU_TRY(manager.list_named_tables());
  ReadTxn read = manager.begin_read();
  Contents out;
  for (const NamedTableInfo& t : tables) {
    auto& entries = out[t.name];
    VIDU_TRY((read.walk_entries<StorageError>(t.name, [&](ByteView k, ByteView v) {
      entries.emplace(str(k), str(v));
      return ScanStep::Continue;
    })));
    std::map<std::string, std::string> scanned;
    VIDU_TRY((read.for_each_from<StorageError>(t.name, ByteView{}, [&](ByteView k, ByteView v) {
      scanned.emplace(str(k), str(v));
      return ScanStep::Continue;
    })));
    FUZZ_CHECK(scanned == entries);
    for (const auto& [k, v] : entries) {
      const Bytes key(k.begin(), k.end());
      const auto got = VIDU_TRY(read.get(t.name, key));
      FUZZ_CHECK(got.has_value() && str(*got) == v);
    }
  }
  return out;
}

Result<std::shared_ptr<TxnManager>, StorageError> open_store(std::unique_ptr<PageIo> io, bool require_auth) {
  return TxnManager::open_file(std::move(io), dek(), mac_key(), kDefaultMacDomain, 64, SyncMode::Normal,
                               require_auth);
}

// Whether the integrity check finds nothing; what it found goes to stderr,
// so that a failed oracle shows why.
bool verifies(TxnManager& manager) {
  const auto report = manager.integrity_check();
  if (!report.ok()) {
    std::fprintf(stderr, "integrity check failed: %s\n", report.error().message().c_str());
    return false;
  }
  for (const IntegrityFinding& f : report->findings) std::fprintf(stderr, "finding: %s\n", f.message().c_str());
  return report->ok();
}

// A backup or compaction copy: it opens, its readers hold `expected` when
// known, and it verifies when its source did. (The copies check what reads
// check, not the Merkle hashes: damage only the integrity check sees may be
// carried over.)
void check_copy(std::unique_ptr<MemoryPageIo> copy, const std::optional<Contents>& expected,
                bool source_clean) {
  auto opened = open_store(std::move(copy), true);
  FUZZ_CHECK(opened.ok());
  if (source_clean) FUZZ_CHECK(verifies(*opened.value()));
  const auto contents = read_all(*opened.value());
  FUZZ_CHECK(contents.ok());
  if (expected) FUZZ_CHECK(contents.value() == *expected);
}

std::unique_ptr<PageIo> map_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  FUZZ_CHECK(fd.get() >= 0);
  auto mapped = MmapPageIo::open(std::move(fd));
  FUZZ_CHECK(mapped.ok());
  return std::move(mapped).value();
}

void run(fuzz::Input& in) {
  const std::uint8_t control = in.u8();
  const bool require_auth = (control & 2) == 0;
  Bytes file(kFileHeaderSize);
  fuzz::read_block(in, file);
  PageBody body;
  for (PageId page = 0; page < fuzz::kMaxImagePages && !in.empty(); ++page) {
    fuzz::read_block(in, body);
    if ((control & 1) == 0) Page::store_checksum(body);
    file.resize(file.size() + kPageFrameSize);
    encrypt_page_with_keys(dek(), mac_key(), page, kDefaultMacDomain, body,
                           std::span<std::uint8_t, kPageFrameSize>(file.data() + page_frame_offset(page),
                                                                   kPageFrameSize));
  }
  const auto path = fuzz::fresh_scratch_dir() / "db";
  fuzz::write_file(path, file);

  auto opened = open_store(map_file(path), require_auth);
  if (!opened.ok()) return;
  std::shared_ptr<TxnManager> manager = std::move(opened).value();

  const bool clean = verifies(*manager);
  const auto contents = read_all(*manager);
  if (clean) FUZZ_CHECK(contents.ok());
  std::optional<Contents> seen;
  if (contents.ok()) seen = contents.value();

  auto backup = std::make_unique<MemoryPageIo>();
  const auto backed_up = manager->backup_into(*backup);
  if (clean) FUZZ_CHECK(backed_up.ok());
  if (backed_up.ok()) check_copy(std::move(backup), seen, clean);

  auto compacted = std::make_unique<MemoryPageIo>();
  const auto compact = manager->compact_into(*compacted);
  if (clean) FUZZ_CHECK(compact.ok());
  if (compact.ok()) check_copy(std::move(compacted), seen, clean);

  // A commit with an overflow value: it runs the pending-free rebuild and
  // the allocator over whatever the file holds.
  const Bytes key{'f', 'u', 'z', 'z'};
  const Bytes value(9000, static_cast<std::uint8_t>(control));
  const auto committed = [&]() -> Result<std::uint64_t, StorageError> {
    WriteTxn write = VIDU_TRY(manager->begin_write());
    if (auto made = write.create_table("fuzz-commit"); !made.ok()) {
      if (!made.error().is(StorageError::Kind::TableAlreadyExists)) return Err{std::move(made).error()};
      VIDU_TRY(write.ensure_table("fuzz-commit"));
    }
    VIDU_TRY(write.insert("fuzz-commit", key, value));
    return write.commit();
  }();
  if (!clean) return;
  if (!committed.ok()) std::fprintf(stderr, "commit: %s\n", committed.error().message().c_str());
  FUZZ_CHECK(committed.ok());
  FUZZ_CHECK(verifies(*manager));
  manager.reset();
  auto reopened = open_store(map_file(path), require_auth);
  FUZZ_CHECK(reopened.ok());
  FUZZ_CHECK(verifies(*reopened.value()));
  const auto after = read_all(*reopened.value());
  FUZZ_CHECK(after.ok());
  FUZZ_CHECK(after->at("fuzz-commit").at(str(key)) == str(value));
  if (seen) {
    for (const auto& [name, entries] : *seen)
      if (name != "fuzz-commit") FUZZ_CHECK(after->at(name) == entries);
  }
}

}  // namespace
}  // namespace viduvurar::storage

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  viduvurar::fuzz::Input in(data, size);
  viduvurar::storage::run(in);
  return 0;
}
