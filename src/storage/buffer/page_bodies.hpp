// Batch reads of page bodies for callers that want a page's stored bytes
// and not a page to keep (the commit's look-ups of committed digests): the
// batch form of read_page_body (pool.hpp).
//
// Invariant: a body handed out passed exactly read_page_body's checks (the
// read, the tag, the decryption, the checksum; not the structure), so the
// bytes are those the one-page read gives; a page any of that failed for is
// left empty, and the caller's read_page_body of it reports why.
#pragma once

#include <span>

#include "storage/buffer/pool.hpp"

namespace viduvurar::storage {

// out[i] is page pages[i] read as read_page_body reads it, or empty; the
// frames of up to kLoadBatch pages are tagged together where batches pay
// (page by page where they do not). pages and out have the same size.
void read_page_bodies(PageIo& io, PageKeys keys, std::span<const PageId> pages, std::span<SharedPage> out);

}  // namespace viduvurar::storage
