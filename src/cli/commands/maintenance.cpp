/*
 * Carries out the commands that act on the database as a whole: compacting, checking, upgrading
 * its format and changing its passphrase. The work itself is done by the storage layer; the code
 * here asks for it, prints the report or the error, and returns whether it succeeded. The
 * passphrase change also asks for input, through three prompts that end at the first failure.
 */
#include "cli/commands/maintenance.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cli/editor/passphrase_prompt.hpp"

namespace viduvurar::cli {

namespace {

void maintenance_say(TextWriter& writer, std::string_view text) { [[maybe_unused]] auto ignored = writer.line(text); }

}  // namespace

bool compact_command(std::span<const std::string> args, storage::Database& database, TextWriter& writer) {
  if (args.empty()) {
    maintenance_say(writer, "Usage: .compact PATH");
    return false;
  }
  auto done = database.compact(args[0]);
  if (!done.ok()) {
    maintenance_say(writer, fmt::format("Error: {}", done.error().message()));
    return false;
  }
  maintenance_say(writer, fmt::format("Compacted to: {}", args[0]));
  return true;
}

bool verify_command(storage::Database& database, TextWriter& writer) {
  auto report = database.txn_manager().integrity_check(database.current_cancel_token());
  if (!report.ok()) {
    // This is the check itself failing; damage that it detects arrives as findings in a successful
    // report.
    maintenance_say(writer, fmt::format("Error: {}", report.error().message()));
    return false;
  }
  maintenance_say(writer, fmt::format("Pages checked: {}", report->pages_checked));
  if (report->findings.empty()) {
    maintenance_say(writer, "No errors found.");
    return true;
  }
  maintenance_say(writer, fmt::format("Errors found: {}", report->findings.size()));
  for (const auto& finding : report->findings) maintenance_say(writer, fmt::format("  {}", finding.message()));
  // Findings that mean altered bytes: commit slots' checksums, tags and
  // markers, pages' tags and checksums.
  const std::uint64_t altered = report->tampered_count();
  // An extra line and no more: the command fails on any finding, altered or not.
  if (altered > 0) {
    maintenance_say(writer, fmt::format("{} of those mean the bytes on disk were altered, not merely unreadable.", altered));
  }
  return false;
}

bool upgrade_command(storage::Database& database, TextWriter& writer) {
  auto report = database.upgrade_format();
  if (!report.ok()) {
    maintenance_say(writer, fmt::format("Error: {}", report.error().message()));
    return false;
  }
  maintenance_say(writer, fmt::format("Tables refreshed: {}", report->tables_refreshed));
  // Both wordings count as success; false is returned just for an upgrade that gave an error.
  maintenance_say(writer, fmt::format("Commit slots: {}",
                          report->slots_sealed ? "sealed V1, header flag set" : "resealed, flag pending"));
  maintenance_say(writer, fmt::format("Audit log: {}", report->audit_upgraded ? "upgraded to v2" : "already current (or disabled)"));
  return true;
}

bool rekey_command(storage::Database& database, TextWriter& writer, SecretBytes* remembered) {
  auto current = prompt_passphrase("Current passphrase: ");
  if (!current.ok()) {
    maintenance_say(writer, fmt::format("Error: {}", current.error().message()));
    return false;
  }
  auto fresh = prompt_passphrase("New passphrase: ");
  if (!fresh.ok()) {
    maintenance_say(writer, fmt::format("Error: {}", fresh.error().message()));
    return false;
  }
  auto confirm = prompt_passphrase("Confirm new passphrase: ");
  if (!confirm.ok()) {
    maintenance_say(writer, fmt::format("Error: {}", confirm.error().message()));
    return false;
  }
  // The sizes are compared first because this form of std::equal reads as many bytes from the
  // second range as the first one holds, so a shorter confirmation would be read past its end.
  const bool same = fresh->size() == confirm->size() && std::equal(fresh->span().begin(), fresh->span().end(),
                                                                   confirm->span().begin());
  if (!same) {
    maintenance_say(writer, "Error: passphrases do not match");
    return false;
  }
  // The current passphrase is not checked up to this point; a wrong one can show only as an error
  // from this call.
  auto changed = database.change_passphrase(current->span(), fresh->span());
  if (!changed.ok()) {
    maintenance_say(writer, fmt::format("Error: {}", changed.error().message()));
    return false;
  }
  // Replaced after the change has succeeded, so a failure keeps the passphrase the interactive
  // loop re-opens with. fresh is moved from and must not be used after this.
  if (remembered != nullptr) *remembered = std::move(*fresh);
  maintenance_say(writer, "Passphrase changed successfully.");
  return true;
}

}  // namespace viduvurar::cli
