// cli: the client's commands, defined once. The command line and the shell
// parse their words with the same definitions (CLI11), so every command, flag
// and help text is the same in both; the shell adds its own few (cd, lcd,
// lls, mget, ...). A command runs against a Context: the session, the remote
// working directory and how to report.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "client/commands.h"
#include "client/mount.h"
#include "client/session.h"
#include "client/words.h"

namespace client {

// What a parsed command line holds. The definitions bind their options and
// arguments to these fields; the command set resets them before each parse.
struct Args {
    bool long_form = false;            // ls -l
    std::string path;                  // the one remote (or local) path of a command
    std::vector<std::string> paths;    // the positional words of a command that takes several
    std::string to;                    // get LOCAL, mv and cp TO
    std::string date;                  // touch -d
    TransferOptions transfer;          // get/put -c -r -f
    bool keep_going = false;           // shell -k
    std::string script;                // shell -f FILE
    std::string line;                  // mount -l LINE
    unsigned baud = 0;                 // mount -b BAUD
    double timeout = -1;               // mount -t SECONDS (negative: not given)
    std::string charset;               // mount --charset NAME
    std::vector<std::string> mount_options;   // mount -o, as given
    MountOptions mount;                // mount -f -d MOUNTPOINT, umount MOUNTPOINT
};

// What a command runs against.
struct Context {
    Session* session = nullptr;        // null for commands that need no line
    std::string cwd;                   // the remote working directory, normalised; "" the top level
    bool shell = false;                // inside the shell (relative paths, put into cwd)
    bool interactive = false;          // a person at a terminal: bye asks first
    bool quiet = false;                // no progress and no summary lines
    bool progress = false;             // progress on standard error
    bool leave = false;                // set by quit and bye
    bool changed = false;              // the command changed something on the server
    bool verify = false;               // get and put check every file: COMDRIVE_VERIFY, the shell's verify setting
    std::map<std::string, std::vector<Entry>> listings;   // for completion, dropped on changes
    std::function<bool(const std::string& question)> confirm;   // y/N on the terminal
};

// A setting's yes or no: yes, no, on, off, true, false, 1, 0 (any case).
// False for anything else.
bool parse_yes_no(const std::string& text, bool* value);
// COMDRIVE_VERIFY into *verify (left as it is when unset); a usage error
// for a value that is not yes or no.
Status verify_from_environment(bool* verify);

// The exit status for a failed command: 2 for a usage error, 130 when the
// user stopped it, 1 otherwise.
int exit_status(const Status& st);

class CommandSet {
public:
    // A command: its definition in the parser and what it does.
    struct Command {
        CLI::App* app = nullptr;
        bool needs_server = true;      // the command line connects before running it
        std::function<Status(Context&)> run;
    };

    // Adds the commands to app: those of the command line, or with shell
    // those of the shell (which has cd, lcd, lls, mget, mput, !COMMAND, ...).
    CommandSet(CLI::App& app, bool shell);

    // Parses one shell line (the words after splitting). Help and usage
    // errors are printed here; the selected command, or null when there is
    // nothing to run (help shown, an error printed: *status says which).
    const Command* parse_words(const std::vector<std::string>& words, int* status);
    // The command the last parse selected, or null.
    const Command* selected() const;

    Args& args() { return args_; }
    // The names of the commands, for completion.
    std::vector<std::string> names() const;
    // Help for one command by name ("" for the list); false when there is no such command.
    bool print_help(const std::string& name, FILE* out) const;

private:
    void add(const char* name, const char* help, std::function<void(CLI::App&)> define, bool needs_server,
             std::function<Status(Context&)> run);
    void define_common();
    void define_shell();

    CLI::App& app_;
    bool shell_;
    Args args_;
    std::vector<Command> commands_;
};

} // namespace client
