// shell: the interactive session of `comdrive shell`: a remote working
// directory, the commands of the command line and a few of its own, local
// commands (lcd, lls, !COMMAND), and on a terminal the line editor with a
// history and completion of remote and local names.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "client/session.h"

namespace client {

struct ShellOptions {
    bool keep_going = false;   // a script goes on after a failed command
    bool progress = false;     // progress lines on standard error
    bool quiet = false;        // no progress and no summaries
    bool verify = false;       // the verify setting at the start (COMDRIVE_VERIFY)
};

// Runs the shell until quit or the end of standard input: with the line
// editor on a terminal, line by line otherwise. A script (input that is not
// a terminal) stops at its first failing command with that command's exit
// status, unless keep_going, when the status tells whether any failed.
// reset_interrupt is called before each command, so that Ctrl-C stops only
// the command it came during.
int run_shell(Session& session, const ShellOptions& options, std::function<void()> reset_interrupt);

// Splits a shell line into words: blanks separate, "..." and '...' quote.
// Backslashes are path separators and stay as they are.
std::vector<std::string> split_words(const std::string& line);

} // namespace client
