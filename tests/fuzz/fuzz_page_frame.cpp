// Fuzz target: an encrypted page frame (16-byte IV, AES-256-CTR ciphertext,
// 32-byte HMAC tag) on its way from the data file to the page cache: the
// frame check, the decryption and the load path (checksum, structure).
//
// Input: u8 control, u8 page id, then bytes. Control bit 0 makes the bytes a
// decrypted page body (zero-padded to a full body), which the target seals
// as the page under the fixtures' keys first, with its checksum stored when
// bit 1 is set and its page id set to the frame's when bit 2 is set; without
// bit 0 the bytes are the stored frame itself (zero-padded).
//
// The frame is put at its page's offset of a real mapped file in a scratch
// directory on tmpfs (MmapPageIo) and of an in-memory file, and loaded from
// both with load_page_from_file.
//
// Oracles: both backends load the same page or fail with the same error; a
// load succeeds exactly when the frame's tag checks, the decrypted body's
// checksum holds and checked_decode accepts it, and then holds the decrypted
// body; a frame that checks is refused as any other page and with any one
// byte changed (the input decides which), and a refused decryption leaves
// its output untouched; a decrypted body sealed again decrypts to itself.
#include <fcntl.h>

#include <cstring>

#include "fuzz_fixtures.hpp"
#include "fuzz_support.hpp"
#include "storage/buffer/pool.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "storage/io/memory_io.hpp"
#include "storage/io/mmap_io.hpp"
#include "storage/page/page.hpp"

namespace viduvurar::storage {
namespace {

constexpr std::uint32_t kMacDomain = 0x66757a7a;

struct Keys {
  SecretKey32 dek{std::span<const std::uint8_t, 32>(fuzz::kStoreMacKey)};
  SecretKey32 mac_key{std::span<const std::uint8_t, 32>(fuzz::kSlotMacKey)};
  PageMacState mac = hmac_sha256_start_u32(mac_key, kMacDomain);
};

const Keys& keys() {
  static const Keys k;
  return k;
}

bool same_outcome(const Result<SharedPage, StorageError>& a, const Result<SharedPage, StorageError>& b) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) return a.error().kind() == b.error().kind();
  return std::memcmp(a.value()->span().data(), b.value()->span().data(), kPageBodySize) == 0;
}

void run(std::uint8_t control, PageId page, std::span<const std::uint8_t> bytes) {
  const Keys& k = keys();
  std::array<std::uint8_t, kPageFrameSize> frame{};
  if (control & 1) {
    PageBody body{};
    std::memcpy(body.data(), bytes.data(), std::min(bytes.size(), body.size()));
    if (control & 4) Page::set_page_id(body, page);
    if (control & 2) Page::store_checksum(body);
    encrypt_page_with_keys(k.dek, k.mac_key, page, kMacDomain, body, frame);
    PageBody again{};
    FUZZ_CHECK(decrypt_page(k.dek, k.mac, page, frame, again).ok());
    FUZZ_CHECK(again == body);
  } else {
    std::memcpy(frame.data(), bytes.data(), std::min(bytes.size(), frame.size()));
  }

  // The pure steps.
  PageBody body;
  body.fill(0xa5);
  const auto decrypted = decrypt_page(k.dek, k.mac, page, frame, body);
  if (!decrypted.ok()) {
    FUZZ_CHECK(decrypted.error().is(StorageError::Kind::PageTampered));
    FUZZ_CHECK(std::all_of(body.begin(), body.end(), [](std::uint8_t b) { return b == 0xa5; }));
  } else {
    PageBody other;
    FUZZ_CHECK(!decrypt_page(k.dek, k.mac, page + 1, frame, other).ok());
    auto changed = frame;
    changed[(static_cast<std::size_t>(control) * 131 + page) % changed.size()] ^= 0x40;
    FUZZ_CHECK(!decrypt_page(k.dek, k.mac, page, changed, other).ok());
    std::array<std::uint8_t, kPageFrameSize> resealed{};
    encrypt_page(k.dek, k.mac, page, body, resealed);
    FUZZ_CHECK(decrypt_page(k.dek, k.mac, page, resealed, other).ok() && other == body);
  }
  const bool expect_load = decrypted.ok() && Page::checksum_ok(body) && checked_decode(body, page).ok();

  // The load path over both backends.
  MemoryPageIo memory;
  FUZZ_CHECK(memory.write_page(page_frame_offset(page), frame).ok());
  const auto path = fuzz::fresh_scratch_dir() / "db";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  FUZZ_CHECK(fd.get() >= 0);
  auto mapped = MmapPageIo::open(std::move(fd));
  FUZZ_CHECK(mapped.ok());
  FUZZ_CHECK(mapped.value()->write_page(page_frame_offset(page), frame).ok());

  const PageKeys page_keys{k.dek, k.mac};
  const auto from_memory = load_page_from_file(memory, page_keys, page);
  const auto from_file = load_page_from_file(*mapped.value(), page_keys, page);
  FUZZ_CHECK(same_outcome(from_memory, from_file));
  FUZZ_CHECK(from_file.ok() == expect_load);
  if (from_file.ok()) FUZZ_CHECK(std::memcmp(from_file.value()->span().data(), body.data(), kPageBodySize) == 0);
  if (!decrypted.ok()) FUZZ_CHECK(from_file.error().is(StorageError::Kind::PageTampered));

  // A page next to it was never written: zero frames do not authenticate.
  FUZZ_CHECK(!load_page_from_file(*mapped.value(), page_keys, page + 1).ok());
}

}  // namespace
}  // namespace viduvurar::storage

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace viduvurar;
  fuzz::Input in(data, size);
  const std::uint8_t control = in.u8();
  const storage::PageId page = in.u8() % 64;
  storage::run(control, page, in.rest());
  return 0;
}
