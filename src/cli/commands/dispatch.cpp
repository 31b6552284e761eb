/*
 * Runs one dot-command line: the line is split into words, the first is lower-cased and compared
 * down a chain of names, and the rest go to the matching handler as a view into the word list.
 * Short commands are answered here, larger ones are passed to the sibling command sources.
 * Handlers share one context, so a setting changed by one command is what later ones see. Quitting
 * and opening another database are not done here but handed back as outcomes for the calling loop
 * to act on.
 */
#include "cli/commands/dispatch.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cli/commands/audit.hpp"
#include "cli/commands/dump.hpp"
#include "cli/commands/files.hpp"
#include "cli/commands/maintenance.hpp"
#include "cli/commands/replication.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::cli {

namespace {

using Kind = DotCommandOutcome::Kind;

struct HelpRow {
  std::string_view command;
  std::string_view args;
  std::string_view description;
};

// Rows print in this order. The table feeds .help alone and takes no part in dispatching, so a new
// command needs a row here as well as a branch in dispatch_dot_command.
constexpr HelpRow kHelp[] = {
    {".help", "[CMD]", "Show help for dot-commands"},
    {".quit", "", "Exit the shell"},
    {".exit", "", "Exit the shell"},
    {".tables", "", "List all tables"},
    {".schema", "[TABLE]", "Show CREATE TABLE statement"},
    {".indexes", "[TABLE]", "Show indexes"},
    {".mode", "MODE", "Set output mode (box/table/csv/json/line)"},
    {".headers", "on|off", "Toggle column headers"},
    {".nullvalue", "STRING", "Set NULL display string"},
    {".timer", "on|off", "Toggle query timing"},
    {".changes", "on|off", "Toggle 'N row(s) affected' display"},
    {".stats", "", "Show database statistics"},
    {".backup", "PATH", "Create a hot backup"},
    {".compact", "PATH", "Compact database to a new file"},
    {".verify", "", "Run integrity check"},
    {".upgrade", "", "Upgrade the file to the authenticated slot format (one-way)"},
    {".audit", "[verify]", "Show or verify audit log"},
    {".rekey", "", "Change database passphrase"},
    {".dump", "[TABLE]", "Dump CREATE + INSERT statements"},
    {".read", "FILE", "Execute SQL from a file"},
    {".open", "PATH", "Open a different database"},
    {".output", "[FILE]", "Redirect output to file (no arg = stdout)"},
    {".width", "N...", "Set column widths for box/table mode"},
    {".sync", "HOST:PORT KEY", "Push tables to a remote peer"},
    {".listen", "[PORT] KEY", "Listen for one incoming sync"},
    {".keygen", "", "Generate a sync key"},
    {".nodeid", "", "Show this database's node ID"},
};
// Stops the build when a row is added or dropped without updating the count; it compares nothing
// with the branches of the dispatcher.
static_assert(std::size(kHelp) == 27);

void say(TextWriter& writer, std::string_view text) { [[maybe_unused]] auto ignored = writer.line(text); }

DotCommandOutcome dispatch_failed(TextWriter& writer, std::string_view text) {
  say(writer, text);
  return DotCommandOutcome::of(Kind::Failed);
}

// Without an argument the whole table goes out in one write. With one, the name is compared as
// typed, after a missing leading dot has been added.
DotCommandOutcome help(std::span<const std::string> args, TextWriter& writer) {
  if (args.empty()) {
    std::string text;
    // The widths are minimums and never cut text: HOST:PORT KEY has 13 characters in a field of
    // 12, so its description starts one column further right.
    for (const HelpRow& r : kHelp) fmt::format_to(std::back_inserter(text), "{:<16} {:<12} {}\n", r.command, r.args, r.description);
    [[maybe_unused]] auto ignored = writer.write(text);
    return DotCommandOutcome::of(Kind::Continue);
  }
  const std::string name = args[0].starts_with('.') ? args[0] : "." + args[0];
  for (const HelpRow& r : kHelp) {
    if (r.command == name) {
      say(writer, fmt::format("{} {}  -- {}", r.command, r.args, r.description));
      return DotCommandOutcome::of(Kind::Continue);
    }
  }
  return dispatch_failed(writer, fmt::format("Unknown command: {}", name));
}

std::vector<std::string> sorted_tables(connection::Connection& connection) {
  std::vector<std::string> names = connection.table_names();
  std::sort(names.begin(), names.end());
  return names;
}

// The names `.schema` and `.indexes` work on: the one given, else every table.
std::vector<std::string> listed_tables(std::span<const std::string> args, connection::Connection& connection) {
  if (!args.empty()) return {args[0]};
  return sorted_tables(connection);
}

// Runs `show` for each listed table; a missing one prints its error line.
template <class Show>
DotCommandOutcome for_each_table(std::span<const std::string> args, DotContext& c, Show&& show) {
  // Turns false at the first missing table and stays so, while the loop goes on. With no tables to
  // list, nothing is printed and the command succeeds.
  bool ok = true;
  for (const std::string& name : listed_tables(args, c.connection)) {
    const std::optional<sql::TableSchema> table = c.connection.table_schema(name);
    if (!table) {
      say(c.writer, fmt::format("Error: table '{}' not found", name));
      ok = false;
      continue;
    }
    show(name, *table);
  }
  return DotCommandOutcome::ok(ok);
}

DotCommandOutcome schema(std::span<const std::string> args, DotContext& c) {
  return for_each_table(args, c, [&](const std::string& name, const sql::TableSchema& table) {
    say(c.writer, create_table_text(name, table, false));
  });
}

DotCommandOutcome indexes(std::span<const std::string> args, DotContext& c) {
  return for_each_table(args, c, [&](const std::string& name, const sql::TableSchema& table) {
    // A unique index idx over a and b of table t prints as idx UNIQUE ON t (a, b): a listing, not
    // a statement to run.
    for (const sql::IndexSchema& index : table.indexes) {
      say(c.writer, fmt::format("{}{} ON {} ({})", index.name, index.unique ? " UNIQUE" : "", name,
                                fmt::join(index_column_names(table, index, false), ", ")));
    }
  });
}

// Sets the caller's flag through the reference. Just the exact words on and off count; a missing
// or different word prints the usage, fails and leaves the flag as it was.
DotCommandOutcome on_off(std::span<const std::string> args, bool& field, std::string_view command, TextWriter& writer) {
  if (!args.empty() && args[0] == "on") {
    field = true;
  } else if (!args.empty() && args[0] == "off") {
    field = false;
  } else {
    return dispatch_failed(writer, fmt::format("Usage: {} on|off", command));
  }
  return DotCommandOutcome::of(Kind::Continue);
}

DotCommandOutcome stats(DotContext& c) {
  // Taken once into a local, so that the lines below describe the same committed state.
  const storage::CommitSlot state = c.database.txn_manager().committed_state();
  std::string root;
  // Two digits per byte, with a leading zero kept: 0x0a becomes 0a, so the text has a fixed length
  // and byte borders stay clear.
  for (std::uint8_t b : state.merkle_root) fmt::format_to(std::back_inserter(root), "{:02x}", b);
  say(c.writer, fmt::format("Tree depth:       {}", state.tree_depth));
  say(c.writer, fmt::format("Entry count:      {}", state.entry_count));
  say(c.writer, fmt::format("Total pages:      {}", state.total_pages));
  say(c.writer, fmt::format("High water mark:  {}", state.high_water_mark));
  say(c.writer, fmt::format("Merkle root:      {}", root));
  return DotCommandOutcome::of(Kind::Continue);
}

DotCommandOutcome dump(std::span<const std::string> args, DotContext& c) {
  const std::optional<std::string> table = args.empty() ? std::nullopt : std::optional<std::string>(args[0]);
  auto run = [&](TextWriter& destination) { return dump_command(c.connection, table, destination); };
  FdWriter file(c.settings.output.get());
  auto done = c.settings.output ? run(file) : run(c.writer);
  // Told to the shell's writer, since the output file may be the very destination that failed.
  if (!done.ok()) return dispatch_failed(c.writer, fmt::format("Error writing dump: {}", done.error().message()));
  return DotCommandOutcome::ok(*done);
}

}  // namespace

// start holds the byte offset of the word being read, or npos between words. For .mode, two spaces
// and csv, the blank at offset 5 closes the word begun at 0, the one at 6 finds nothing open, and
// csv opens at 7.
std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < line.size()) {
    const sql::Utf8Char ch = sql::decode_utf8_char(line, i);
    // Bytes that do not decode count as part of a word and are passed on unchanged.
    const bool blank = ch.valid && sql::is_unicode_white_space(ch.code_point);
    if (blank && start != std::string_view::npos) {
      words.emplace_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = i;
    }
    // Steps over the whole character, so a multi-byte blank is not cut in two. The loop can end
    // only if this length is at least 1 for undecodable bytes too.
    i += ch.length;
  }
  if (start != std::string_view::npos) words.emplace_back(line.substr(start));
  return words;
}

// Splits and lower-cases just as the dispatcher does, so a spelling such as .SYNC that would run
// the command is also recognised here.
bool keep_out_of_history(std::string_view line) {
  const std::vector<std::string> words = split_words(line);
  if (words.empty()) return false;
  const std::string command = sql::ascii_lower(words[0]);
  return command == ".sync" || command == ".listen";
}

DotCommandOutcome dispatch_dot_command(std::string_view line, DotContext& c) {
  const std::vector<std::string> words = split_words(line);
  // Reached for a line with nothing but white space. It also guarantees the first word that the
  // next two lines rely on.
  if (words.empty()) return dispatch_failed(c.writer, "Unknown command: . Use .help for available commands.");
  const std::string command = sql::ascii_lower(words[0]);
  // A view into words, which must therefore stay alive until the handler returns.
  const std::span<const std::string> args = std::span<const std::string>(words).subspan(1);
  TextWriter& w = c.writer;

  if (command == ".help") return help(args, w);
  if (command == ".quit" || command == ".exit") return DotCommandOutcome::of(Kind::Quit);
  if (command == ".tables") {
    std::string text;
    for (const std::string& name : sorted_tables(c.connection)) {
      text += name;
      text += '\n';
    }
    [[maybe_unused]] auto ignored = w.write(text);
    return DotCommandOutcome::of(Kind::Continue);
  }
  if (command == ".schema") return schema(args, c);
  if (command == ".indexes") return indexes(args, c);
  if (command == ".mode") {
    if (args.empty()) {
      say(w, fmt::format("Current mode: {}", output_mode_name(c.settings.mode)));
      return DotCommandOutcome::of(Kind::Continue);
    }
    const auto mode = parse_output_mode(args[0]);
    if (!mode) return dispatch_failed(w, fmt::format("Unknown mode: {}. Use: box, table, csv, json, line", args[0]));
    c.settings.mode = *mode;
    return DotCommandOutcome::of(Kind::Continue);
  }
  if (command == ".headers") return on_off(args, c.settings.headers, ".headers", w);
  if (command == ".timer") return on_off(args, c.settings.timer, ".timer", w);
  if (command == ".changes") return on_off(args, c.settings.changes, ".changes", w);
  if (command == ".nullvalue") {
    if (args.empty()) {
      say(w, fmt::format("Current null display: \"{}\"", c.settings.null_value));
    } else {
      // Takes the first word alone, as there is no quoting: .nullvalue no data stores no.
      c.settings.null_value = args[0];
    }
    return DotCommandOutcome::of(Kind::Continue);
  }
  if (command == ".stats") return stats(c);
  if (command == ".backup") {
    if (args.empty()) return dispatch_failed(w, "Usage: .backup PATH");
    auto done = c.database.backup(args[0]);
    if (!done.ok()) return dispatch_failed(w, fmt::format("Error: {}", done.error().message()));
    say(w, fmt::format("Backup created: {}", args[0]));
    return DotCommandOutcome::of(Kind::Continue);
  }
  // Handlers that return a bool print their own messages; ok() turns true into Continue and false
  // into Failed.
  if (command == ".compact") return DotCommandOutcome::ok(compact_command(args, c.database, w));
  if (command == ".verify") return DotCommandOutcome::ok(verify_command(c.database, w));
  if (command == ".upgrade") return DotCommandOutcome::ok(upgrade_command(c.database, w));
  if (command == ".audit") return audit_command(args, c.database, w);
  if (command == ".rekey") return DotCommandOutcome::ok(rekey_command(c.database, w, c.remembered_passphrase));
  if (command == ".dump") return dump(args, c);
  if (command == ".read") return read_command(args, c);
  if (command == ".open") {
    if (args.empty()) return dispatch_failed(w, "Usage: .open PATH");
    if (c.connection.in_transaction()) return dispatch_failed(w, "Error: COMMIT or ROLLBACK first");
    // Opens nothing itself: the path travels back to the calling loop. Inside .read the outcome is
    // turned into an error instead.
    return DotCommandOutcome{Kind::Open, args[0]};
  }
  if (command == ".output") return DotCommandOutcome::ok(output_command(args, c.settings, c.database, w));
  if (command == ".width") return DotCommandOutcome::ok(width_command(args, c.settings, w));
  if (command == ".sync") {
    // Two words are needed for the subspan below to stay in range; further ones are dropped.
    if (args.size() < 2) return dispatch_failed(w, "Usage: .sync HOST:PORT KEY");
    return DotCommandOutcome::ok(sync_cli_push(args.subspan(0, 2), c.database, c.connection, w));
  }
  if (command == ".listen") {
    if (args.empty()) return dispatch_failed(w, "Usage: .listen [PORT] KEY");
    // Passes on one or two words: min keeps the count within the list, so one word gives 1 and
    // four give 2.
    return DotCommandOutcome::ok(sync_cli_listen(args.subspan(0, std::min<std::size_t>(args.size(), 2)), c.database,
                                                 c.connection, w));
  }
  if (command == ".keygen") {
    sync_keygen(w);
    return DotCommandOutcome::of(Kind::Continue);
  }
  if (command == ".nodeid") return DotCommandOutcome::ok(show_node_id(c.database, w));
  return dispatch_failed(w, fmt::format("Unknown command: {}. Use .help for available commands.", command));
}

}  // namespace viduvurar::cli
