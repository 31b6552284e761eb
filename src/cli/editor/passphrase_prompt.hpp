// The passphrase prompt: writes the prompt to the controlling terminal
// ("/dev/tty") and reads one line there with echo off, whatever standard
// input and output are. The typed bytes go straight into a zeroing buffer;
// they never pass the line editor or its history.
//
// Keys: Backspace and Delete remove the last character, Ctrl-U clears the
// line, Ctrl-W removes the last word and the blanks after it, Enter (CR or
// LF) ends the line, escape sequences (cursor keys) and other control
// characters are ignored. Ctrl-D on an empty line fails with
// "unexpected end of file" (after text it is ignored). Ctrl-C fails with
// "interrupted" and raises SIGINT in the process. The terminal's settings
// are restored on every path, before any signal is raised.
//
// Input typed before the prompt appeared is discarded (it must not become
// part of a passphrase); keys typed after the Enter are kept for whatever
// reads the terminal next.
#pragma once

#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "storage/error.hpp"

namespace viduvurar::cli {

Result<SecretBytes, storage::IoError> prompt_passphrase(std::string_view prompt);

// The editing rules above applied to bytes read from `fd` (a test seam:
// the prompt opens the terminal, sets its mode and calls this). `interrupt`
// is set when Ctrl-C ended the read.
Result<SecretBytes, storage::IoError> read_passphrase_bytes(int fd, bool& interrupt);

}  // namespace viduvurar::cli
