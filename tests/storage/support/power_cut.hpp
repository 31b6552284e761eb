// What a store may hold after the power fails, rebuilt from the journal of
// a CountingIo (engine.hpp). At a cut point everything up to the last good
// sync is on the disk; of what was written after it, the disk may hold:
//
//   LoseUnsynced  nothing;
//   KeepAll       all of it (the sync was under way);
//   TearLast      all of it in order, the last write torn in half;
//   HeaderOnly    the header sector's writes but none of the page writes;
//   PagesOnly     the page writes but none of the header sector's writes;
//   Shuffled      a prefix of the header writes and a random subset of the
//                 page writes (a write-back cache empties in any order).
//
// The 512-byte header is one sector: the disk holds it as it stood after
// some prefix of its writes. Pages have no order among themselves, nor
// against the header, until a sync. Unsynced length changes reach the disk
// in every image that keeps any unsynced write.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "storage/format.hpp"
#include "storage/io/memory_io.hpp"
#include "storage/support/engine.hpp"

namespace viduvurar::testing_support {

enum class CutKind { LoseUnsynced, KeepAll, TearLast, HeaderOnly, PagesOnly, Shuffled };

inline const char* cut_kind_name(CutKind k) {
  switch (k) {
    case CutKind::LoseUnsynced: return "lose-unsynced";
    case CutKind::KeepAll: return "keep-all";
    case CutKind::TearLast: return "tear-last";
    case CutKind::HeaderOnly: return "header-only";
    case CutKind::PagesOnly: return "pages-only";
    case CutKind::Shuffled: return "shuffled";
  }
  return "?";
}

// A byte image of a store.
using Image = std::vector<std::uint8_t>;

inline void apply_entry(Image& image, const JournalEntry& e, std::size_t prefix = SIZE_MAX) {
  if (e.kind == JournalEntry::Kind::SetLen) {
    image.resize(e.offset);
    return;
  }
  if (e.kind != JournalEntry::Kind::Write) return;
  const std::size_t n = std::min(prefix, e.bytes.size());
  if (image.size() < e.offset + n) image.resize(e.offset + n);
  std::copy_n(e.bytes.begin(), n, image.begin() + static_cast<std::ptrdiff_t>(e.offset));
}

// The bytes of a store as it stands (the page cache's view).
inline Image image_of(PageIo& store) {
  Image image(static_cast<std::size_t>(store.len().value()));
  EXPECT_TRUE(store.read_at(0, image).ok());
  return image;
}

// A memory store holding `image`.
inline std::shared_ptr<PageIo> store_of(const Image& image) {
  auto store = std::make_shared<MemoryPageIo>();
  EXPECT_TRUE(store->set_len(image.size()).ok());
  EXPECT_TRUE(store->write_at(0, image).ok());
  return store;
}

struct CutPoint {
  std::size_t position;  // journal entries issued before the power failed
  CutKind kind;
  std::uint64_t seed = 0;  // Shuffled only
};

// Replays `journal` over `base` and calls `visit` with every image the disk
// may hold at every cut point from `first_cut` to the journal's end;
// `shuffles` Shuffled images per cut point that has unsynced writes. An
// image equal to another of the same cut point is not repeated.
inline void for_each_power_cut(const Image& base, const IoJournal& journal, std::size_t first_cut,
                               unsigned shuffles,
                               const std::function<void(const CutPoint&, const Image&)>& visit) {
  Image durable = base;
  std::vector<std::size_t> pending;  // journal indices written since the last good sync
  auto is_header = [&](std::size_t i) {
    return journal[i].kind == JournalEntry::Kind::Write && journal[i].offset < storage::kFileHeaderSize;
  };
  for (std::size_t position = 0; position <= journal.size(); ++position) {
    if (position >= first_cut) {
      visit(CutPoint{position, CutKind::LoseUnsynced}, durable);
      if (!pending.empty()) {
        Image all = durable;
        for (std::size_t j = 0; j + 1 < pending.size(); ++j) apply_entry(all, journal[pending[j]]);
        const JournalEntry& last = journal[pending.back()];
        if (last.kind == JournalEntry::Kind::Write && last.bytes.size() > 1) {
          Image torn = all;
          apply_entry(torn, last, last.bytes.size() / 2);
          visit(CutPoint{position, CutKind::TearLast}, torn);
        }
        apply_entry(all, last);
        visit(CutPoint{position, CutKind::KeepAll}, all);

        std::size_t headers = 0;
        for (std::size_t i : pending) headers += is_header(i) ? 1 : 0;
        const bool mixed = headers != 0 && headers != pending.size();
        if (mixed) {
          for (CutKind kind : {CutKind::HeaderOnly, CutKind::PagesOnly}) {
            Image image = durable;
            for (std::size_t i : pending) {
              if (journal[i].kind != JournalEntry::Kind::Write ||
                  is_header(i) == (kind == CutKind::HeaderOnly)) {
                apply_entry(image, journal[i]);
              }
            }
            visit(CutPoint{position, kind}, image);
          }
        }
        for (unsigned s = 0; s < shuffles && pending.size() > 1; ++s) {
          const std::uint64_t seed = position * 1000003u + s;
          std::mt19937_64 rng(seed);
          const std::size_t header_prefix = headers == 0 ? 0 : rng() % (headers + 1);
          Image image = durable;
          std::size_t header_seen = 0;
          for (std::size_t i : pending) {
            const bool keep = journal[i].kind != JournalEntry::Kind::Write ||
                              (is_header(i) ? header_seen++ < header_prefix : (rng() & 1) != 0);
            if (keep) apply_entry(image, journal[i]);
          }
          visit(CutPoint{position, CutKind::Shuffled, seed}, image);
        }
      }
    }
    if (position == journal.size()) break;
    const JournalEntry& e = journal[position];
    switch (e.kind) {
      case JournalEntry::Kind::Write:
      case JournalEntry::Kind::SetLen: pending.push_back(position); break;
      case JournalEntry::Kind::Sync:
        for (std::size_t i : pending) apply_entry(durable, journal[i]);
        pending.clear();
        break;
      case JournalEntry::Kind::LostSync: pending.clear(); break;
    }
  }
}

// The image the disk holds when the power fails after the whole journal
// and nothing unsynced survived.
inline Image durable_image(const Image& base, const IoJournal& journal) {
  Image out;
  for_each_power_cut(base, journal, journal.size(), 0, [&](const CutPoint& c, const Image& image) {
    if (c.kind == CutKind::LoseUnsynced) out = image;
  });
  return out;
}

}  // namespace viduvurar::testing_support
