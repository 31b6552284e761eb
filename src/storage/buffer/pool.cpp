#include "storage/buffer/pool.hpp"

#include <array>

#include "storage/crypto/page_cipher.hpp"

namespace viduvurar::storage {

Result<void, StorageError> read_page_body(PageIo& io, PageKeys keys, PageId page, PageSpan out) {
  // Filled whole by the read (or not used at all), so not zeroed first.
  std::array<std::uint8_t, kPageFrameSize> frame;
  VIDU_TRY(io.read_page(page_frame_offset(page), frame));
  if (keys.aes != nullptr) {
    VIDU_TRY(decrypt_page(*keys.aes, keys.mac, page, frame, out));
  } else {
    VIDU_TRY(decrypt_page(keys.dek, keys.mac, page, frame, out));
  }
  if (!Page::checksum_ok(out)) return Err{StorageError::checksum_mismatch(page)};
  return {};
}

Result<SharedPage, StorageError> load_page_from_file(PageIo& io, PageKeys keys, PageId page) {
  SharedPage fresh = new_page();
  VIDU_ASSERT(fresh.use_count() == 1, "a freshly fetched page has no other holder");
  VIDU_TRY(read_page_body(io, keys, page, fresh->span()));
  VIDU_TRY(checked_decode(fresh->span(), page));
  return fresh;
}

}  // namespace viduvurar::storage
