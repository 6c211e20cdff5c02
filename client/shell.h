// shell: the interactive session of `comdrive shell`: a remote working
// directory, the commands of the command line, local cd, tab completion of
// remote names and a history.
#pragma once
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "client/session.h"

namespace client {

// Runs the shell until quit or end of input. Reads from standard input: with
// the line editor on a terminal, line by line otherwise. Returns the exit
// status: 0, or 1 when the last command failed (for scripts).
// reset_interrupt is called before each command, so that Ctrl-C stops only
// the command it came during.
int run_shell(Session& session, bool progress, std::function<void()> reset_interrupt);

// Splits a shell line into words: blanks separate, "..." and '...' quote.
// Backslashes are path separators and stay as they are.
std::vector<std::string> split_words(const std::string& line);

} // namespace client
