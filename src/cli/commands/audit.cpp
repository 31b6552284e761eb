/*
 * Lists the audit history or reports on its integrity, depending on the command's argument. The
 * listing first verifies every generation of a snapshot and prints entries only if all pass; it
 * then reads the same snapshot again, rechecking each entry as it prints it. The verify form
 * instead carries on past a broken generation and ends with a summary. Output goes through a
 * TextWriter, and a failed write ends the command as failed.
 */
#include "cli/commands/audit.hpp"

#include <fmt/format.h>

#include <limits>

#include "sql/types/text_util.hpp"
#include "storage/audit/format.hpp"
#include "storage/audit/verify.hpp"

namespace viduvurar::cli {

namespace {

using Kind = DotCommandOutcome::Kind;

// An error the listing composes itself, shown as an I/O error.
storage::StorageError listing_error(std::string text) {
  return storage::StorageError::io(storage::IoError::make(storage::IoError::Kind::Other, std::move(text)));
}

// Kept apart from StorageError so that the caller can tell a failing writer from a failing log and
// does not try to print a message to a writer that has just failed.
struct WriteFailed {};

Result<void, WriteFailed> put(TextWriter& writer, std::string_view text) {
  if (!writer.line(text).ok()) return Err{WriteFailed{}};
  return {};
}

// The listing after the generations verified; its errors are printed by the caller.
Result<std::uint64_t, std::variant<storage::StorageError, WriteFailed>> list_entries(
    storage::AuditListingStart& start, const std::vector<storage::SegmentReport>& reports, TextWriter& writer) {
  using Failure = std::variant<storage::StorageError, WriteFailed>;
  std::uint64_t total = 0;
  std::optional<std::filesystem::path> last_header;
  storage::AuditEntry entry;
  const auto& segments = start.snapshot.segments;
  // Walks the segments from last to first; the test comes before the decrement, so three segments
  // give g = 2, 1, 0 and an empty list gives no pass. The same index is used for `reports`, which
  // must therefore match the segments in order and length.
  for (std::size_t g = segments.size(); g-- > 0;) {
    const storage::SegmentSnapshot& segment = segments[g];
    // Every segment starts its own chain from its header, and the sequence check starts afresh as
    // well, so continuity is checked within a segment and not across two.
    storage::Tag32 previous = segment.header.chain_start();
    std::optional<std::uint64_t> previous_sequence;
    std::uint64_t listed = 0;
    storage::AuditFileReader reader(segment.file.get());
    std::uint64_t offset = storage::kAuditHeaderSize;
    // The bound is the size recorded in the snapshot, not the file's current length, so entries
    // appended since then are left out.
    while (offset < segment.size) {
      auto found = storage::AuditLog::read_entry(reader, offset, segment.size, entry);
      if (!found.ok()) return Err{Failure(std::move(found).error())};
      // No entry found ends this segment without an error; the count comparison after the loop
      // catches an end that came too early.
      if (!*found) break;
      // Each tag is checked against the tag before it, so the entries have to be read in file
      // order with `previous` carried along. The sequence must also rise by exactly one: after 7
      // only 8 is accepted, while the first entry of a segment may have any number.
      const bool tag_ok = storage::audit_entry_mac(start.key, previous, entry.mac_message, entry.tag);
      const bool sequence_ok = !previous_sequence || entry.sequence == *previous_sequence + 1;
      if (!tag_ok || !sequence_ok) {
        return Err{Failure(listing_error("audit history changed while its verified snapshot was read"))};
      }
      // The file name is printed just before the first entry, so a segment without entries gets no
      // heading.
      if (!last_header || *last_header != segment.path) {
        if (!put(writer, fmt::format("-- {} --", path_file_name(segment.path))).ok()) return Err{Failure(WriteFailed{})};
        last_header = segment.path;
      }
      const std::string detail = storage::decode_audit_detail(entry.event, entry.detail).display();
      // The widths are minimums: sequence 7 is padded to four columns, while 12345 takes five. The
      // two-space separator appears only when there is a detail, which avoids trailing blanks.
      const std::string line = fmt::format("[seq={:>4}] {:>20} {}{}{}", entry.sequence, entry.timestamp_ns,
                                           storage::audit_event_name(entry.event), detail.empty() ? "" : "  ", detail);
      if (!put(writer, line).ok()) return Err{Failure(WriteFailed{})};
      // `entry` is refilled by the next read, so what the next check needs is saved here first.
      previous = entry.tag;
      previous_sequence = entry.sequence;
      offset = entry.next_offset;
      ++listed;
      // Tested before the increment, so the total cannot wrap round to zero.
      if (total == std::numeric_limits<std::uint64_t>::max()) {
        return Err{Failure(listing_error("audit entry count overflow"))};
      }
      ++total;
    }
    // The second reading must find as many entries as the verification did. Lines already printed
    // stay in the output, and the error follows them.
    if (listed != reports[g].verification.entries_verified) {
      return Err{Failure(listing_error("audit history changed while its verified snapshot was read"))};
    }
  }
  return total;
}

// Runs the checks from cheapest to most thorough and prints entries only once all have passed. A
// log that is not enabled is a normal answer and lets the shell continue; every other early exit
// is a failure.
DotCommandOutcome list_audit(storage::Database& database, TextWriter& writer) {
  auto fail = [&](const storage::StorageError& e) {
    // The outcome is already a failure, so the result of this write changes nothing.
    [[maybe_unused]] auto ignored = writer.line(fmt::format("Error verifying audit history: {}", e.message()));
    return DotCommandOutcome::of(Kind::Failed);
  };
  auto started = database.audit_listing_start();
  if (!started.ok()) return fail(started.error());
  if (!*started) {
    [[maybe_unused]] auto ignored = writer.line("Audit logging is not enabled.");
    return DotCommandOutcome::of(Kind::Continue);
  }
  // A reference into `started`, which has to stay alive until the listing is done.
  storage::AuditListingStart& start = **started;
  if (start.shortfall > 0) {
    return fail(listing_error(fmt::format("audit history was short by {} entries when opened", start.shortfall)));
  }
  auto reports = storage::audit_verify_report(start.snapshot, start.key, database.file_id());
  if (!reports.ok()) return fail(reports.error());
  for (const storage::SegmentReport& r : *reports) {
    if (!r.verification.chain_valid) {
      return fail(listing_error(fmt::format("audit generation {} failed authentication", r.generation)));
    }
    // Only a shortage counts: 5 declared and 3 verified fails, while 5 declared and 7 verified
    // passes.
    if (r.verification.declared_entry_count > r.verification.entries_verified) {
      return fail(listing_error(fmt::format("audit generation {} is shorter than its header count", r.generation)));
    }
  }
  auto listed = list_entries(start, *reports, writer);
  if (!listed.ok()) {
    // A storage error still gets its message; a write failure returns without one.
    if (auto* e = std::get_if<storage::StorageError>(&listed.error())) return fail(*e);
    return DotCommandOutcome::of(Kind::Failed);
  }
  const std::string total = *listed > 0 ? fmt::format("Total: {} entries", *listed) : "No audit entries.";
  if (!writer.line(total).ok()) return DotCommandOutcome::of(Kind::Failed);
  return DotCommandOutcome::of(Kind::Continue);
}

// Reports on all generations, even after one is broken, and succeeds only if no chain is broken
// and no entries are short.
DotCommandOutcome verify_audit(storage::Database& database, TextWriter& writer) {
  auto verified = database.verify_audit_log();
  if (!verified.ok()) {
    [[maybe_unused]] auto ignored = writer.line(fmt::format("Error: {}", verified.error().message()));
    return DotCommandOutcome::of(Kind::Failed);
  }
  // The sum starts from the database's own counter, so a nonzero counter fails the command even
  // when every generation matches its header.
  std::uint64_t shortfall = database.audit_writer_counter().value_or(0);
  std::uint64_t total = 0;
  bool broken = false;
  // Sums stop at the maximum instead of wrapping; a wrapped shortfall could come back to 0 and
  // read as no mismatch.
  auto saturating_add = [](std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
  };
  for (const storage::AuditGenerationReport& g : *verified) {
    const std::string name = path_file_name(g.path);
    total = saturating_add(total, g.entries_verified);
    if (g.chain_valid) {
      // The values are unsigned, so the subtraction is guarded: 10 declared and 7 verified gives
      // 3, and 7 declared with 10 verified gives 0.
      const std::uint64_t missing =
          g.declared_entry_count > g.entries_verified ? g.declared_entry_count - g.entries_verified : 0;
      shortfall = saturating_add(shortfall, missing);
      if (!put(writer, fmt::format("{}: valid ({} entries)", name, g.entries_verified)).ok()) {
        return DotCommandOutcome::of(Kind::Failed);
      }
      continue;
    }
    // A broken generation still adds its verified entries to the total but nothing to the
    // shortfall; its count difference gets a line of its own below.
    broken = true;
    if (!put(writer, fmt::format("{}: BROKEN", name)).ok()) return DotCommandOutcome::of(Kind::Failed);
    if (g.chain_break_at &&
        !put(writer, fmt::format("  chain break at sequence: {}", *g.chain_break_at)).ok()) {
      return DotCommandOutcome::of(Kind::Failed);
    }
    if (g.declared_entry_count != g.entries_verified &&
        !put(writer, fmt::format("  header declared {}, verified {} before the break", g.declared_entry_count,
                                 g.entries_verified))
             .ok()) {
      return DotCommandOutcome::of(Kind::Failed);
    }
  }
  const std::string lines[] = {
      fmt::format("Entries verified: {}", total),
      fmt::format("HMAC chain: {}", broken ? "BROKEN" : "valid"),
      shortfall > 0
          ? fmt::format("Header-count consistency: short by {} entries (count is not authenticated)", shortfall)
          : std::string("Header-count consistency: no mismatch observed (not an anti-rollback guarantee)"),
  };
  for (const std::string& line : lines) {
    if (!put(writer, line).ok()) return DotCommandOutcome::of(Kind::Failed);
  }
  return DotCommandOutcome::ok(!broken && shortfall == 0);
}

}  // namespace

// Falls back to the whole path when it has no last component, as with a trailing slash. File names
// may hold arbitrary bytes, hence the lossy conversion to UTF-8 before printing.
std::string path_file_name(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  const std::string& raw = name.empty() ? path.native() : name.native();
  std::string out;
  sql::append_utf8_lossy(out, raw);
  return out;
}

DotCommandOutcome audit_command(std::span<const std::string> args, storage::Database& database, TextWriter& writer) {
  if (args.empty()) return list_audit(database, writer);
  // The word is matched without regard to ASCII case; any other argument, or a second one, prints
  // the usage and fails.
  if (args.size() == 1 && sql::ascii_iequals(args[0], "verify")) return verify_audit(database, writer);
  [[maybe_unused]] auto ignored = writer.line("Usage: .audit [verify]");
  return DotCommandOutcome::of(Kind::Failed);
}

}  // namespace viduvurar::cli
