// shell: reads command lines and runs them through the command set the
// command line uses. On a terminal lines come from libedit (its readline
// interface): history with search (Ctrl-R), editing of lines wider than the
// terminal, resizes, and Tab completion of commands, remote names (from the
// server's listings, cached until a command changes something) and local
// names. Elsewhere lines are read plainly, as a script. A line that went
// away (the server ended, a cable was pulled) is opened again before the
// next command that needs the server.
//
// Divisions: completion, the loop.
#include "client/shell.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <editline/readline.h>

#include "client/cli.h"
#include "client/printable.h"
#include "client/reconnect.h"

namespace client {

namespace {

// Reads command lines from a terminal or a script and carries each one out, either through the
// system's command interpreter or as a parsed command on the session. The loop in run takes a line
// from read_line, skips blanks and notes, and hands the rest to execute, which first reopens a
// line that went away if the command needs it. Commands and completion share one context, with the
// working directory and the cached listings, which execute drops when they may be stale.
// Completion enters through libedit's plain function callbacks, so it finds the running shell in a
// global that run sets and clears.
constexpr int kHistoryMax = 1000;

class Shell {
public:
    Shell(Session& s, const ShellOptions& o, std::function<void()> reset)
        : options_(o), reset_(std::move(reset)), commands_(app_, true), reconnect_(s)
    {
        app_.name("");
        app_.require_subcommand(1);
        ctx_.session = &s;
        ctx_.shell = true;
        // Both ends must be terminals. With the output sent to a file, lines are read plainly, as
        // from a script, even if they are typed.
        ctx_.interactive = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
        ctx_.quiet = o.quiet;
        ctx_.progress = o.progress;
        ctx_.verify = o.verify;
        // Only "y" or "Y" agrees, and the end of input counts as no. In a script the answer is
        // simply the next line of the input.
        ctx_.confirm = [this](const std::string& q) {
            std::string answer;
            return read_line(q, &answer) && (answer == "y" || answer == "Y");
        };
    }

    int run();
    std::vector<std::string> complete(const std::string& before, const std::string& word);

private:
    bool read_line(const std::string& prompt, std::string* line);
    int execute(const std::string& line);
    std::vector<std::string> complete_local(const std::string& word);
    // The pointer leads into ctx_.listings, so it must not be kept across a command: execute
    // clears that cache.
    const std::vector<Entry>* listing(const std::string& dir);

    ShellOptions options_;
    std::function<void()> reset_;
    // Must stay declared before commands_, which is constructed with it.
    CLI::App app_;
    CommandSet commands_;
    Context ctx_;
    Reconnect reconnect_;
};

Shell* g_shell = nullptr;   // for libedit's callbacks

// ---- completion -------------------------------------------------------------

std::vector<std::string> g_candidates;

// libedit calls this with state 0 for a new completion and goes on until it gets null. Each string
// is a strdup copy because libedit frees what it receives.
char* candidate(const char*, int state)
{
    static size_t next;
    if (state == 0)
        next = 0;
    return next < g_candidates.size() ? strdup(g_candidates[next++].c_str()) : nullptr;
}

// Compares byte by byte, with regard to case: "DOCS\" and "DOOM\" give "DO". An empty list gives
// an empty string.
std::string common_prefix(const std::vector<std::string>& v)
{
    std::string p = v.empty() ? "" : v[0];
    for (const auto& s : v) {
        size_t i = 0;
        while (i < p.size() && i < s.size() && p[i] == s[i])
            ++i;
        p.resize(i);
    }
    return p;
}

char** attempt_completion(const char* text, int start, int)
{
    rl_attempted_completion_over = 1;   // never fall back to local file names
    // start is where the word begins in the buffer, so before holds the finished words that decide
    // what kind of name is wanted.
    std::string before(rl_line_buffer, static_cast<size_t>(start));
    g_candidates = g_shell->complete(before, text);
    if (g_candidates.empty())
        return nullptr;
    // A directory goes on with its names, so no blank after it.
    bool open_ended = g_candidates.size() == 1 && !g_candidates[0].empty() &&
                      (g_candidates[0].back() == '\\' || g_candidates[0].back() == '/');
    rl_completion_append_character = open_ended ? '\0' : ' ';
    // The first match is what replaces the word: the one candidate, or what
    // they all begin with (remote names may differ from the word in case).
    if (g_candidates.size() > 1) {
        // With "do" typed, "DOCS\" and "doom.txt" both match but share no beginning. The typed
        // text is then kept, so that completion never shortens the word.
        std::string head = common_prefix(g_candidates);
        if (head.size() < strlen(text))
            head = text;
        g_candidates.insert(g_candidates.begin(), head);
    }
    return rl_completion_matches(text, candidate);
}

const std::vector<Entry>* Shell::listing(const std::string& dir)
{
    auto it = ctx_.listings.find(dir);
    if (it != ctx_.listings.end())
        return &it->second;
    std::vector<Entry> entries;
    // A failed listing is not cached, so the next Tab asks the server again. The failure shows
    // only as a lack of candidates, with no message across the line being edited.
    if (!ctx_.session->list(dir, &entries).ok())
        return nullptr;
    return &(ctx_.listings[dir] = std::move(entries));
}

std::vector<std::string> Shell::complete_local(const std::string& word)
{
    std::vector<std::string> out;
    size_t slash = word.rfind('/');
    // The word is cut at its last slash: "src/ma" looks in "src" for names starting with "ma" and
    // puts "src/" back in front. "/et" needs the case of its own, as the part before its slash is
    // empty.
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : word.substr(0, slash));
    std::string head = slash == std::string::npos ? "" : word.substr(0, slash + 1);
    std::string prefix = slash == std::string::npos ? word : word.substr(slash + 1);
    DIR* d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent* de = readdir(d)) {
        std::string n = de->d_name;
        // Hidden names are offered only once something has been typed for the last part.
        if (n == "." || n == ".." || n.compare(0, prefix.size(), prefix) != 0 || (prefix.empty() && n[0] == '.'))
            continue;
        struct stat st;
        // stat follows symbolic links, so a link to a directory gets the slash too. A name that
        // cannot be examined is offered as a plain one.
        bool is_dir = stat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        out.push_back(head + n + (is_dir ? "/" : ""));
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> Shell::complete(const std::string& before, const std::string& word)
{
    // No finished word before the cursor means that the command itself is being typed.
    auto words = split_words(before);
    if (words.empty()) {
        std::vector<std::string> out;
        for (const std::string& n : commands_.names())
            if (n.compare(0, word.size(), word) == 0)
                out.push_back(n);
        return out;
    }
    const std::string& c = words[0];
    // Counts the arguments already given, leaving out options. After "get A.TXT " the count is 1
    // and the next name is local; after "put A.TXT " it is also 1, but the next name is remote.
    size_t argn = 0;
    for (size_t i = 1; i < words.size(); ++i)
        if (words[i][0] != '-')
            ++argn;
    if (c == "lcd" || c == "lls" || c == "mput" || (c == "put" && argn == 0) || (c == "get" && argn == 1))
        return complete_local(word);
    // A remote name: the directory part as typed, the last part matched
    // without regard to letter case.
    size_t sep = word.find_last_of("\\/");
    std::string head = sep == std::string::npos ? "" : word.substr(0, sep + 1);
    std::string prefix = sep == std::string::npos ? word : word.substr(sep + 1);
    // Only the lookup uses the normalized directory. The candidates keep head as typed, since they
    // replace the whole word.
    auto dir = normalize_remote(head, ctx_.cwd);
    if (!dir)
        return {};
    const std::vector<Entry>* entries = listing(*dir);
    if (!entries)
        return {};
    std::vector<std::string> out;
    for (const Entry& e : *entries) {
        if (e.name == "." || e.name == ".." || e.name.size() < prefix.size() ||
            strncasecmp(e.name.c_str(), prefix.c_str(), prefix.size()) != 0)
            continue;
        out.push_back(head + e.name + (e.drive || e.directory ? "\\" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// ---- the loop ---------------------------------------------------------------

bool Shell::read_line(const std::string& prompt, std::string* line)
{
    if (!ctx_.interactive) {
        char* buf = nullptr;
        size_t cap = 0;
        ssize_t n = getline(&buf, &cap, stdin);
        if (n >= 0)
            line->assign(buf, static_cast<size_t>(n));
        free(buf);
        // Removes the carriage return as well, so a script with DOS line ends works: "quit\r\n"
        // becomes "quit".
        while (!line->empty() && (line->back() == '\n' || line->back() == '\r'))
            line->pop_back();
        return n >= 0;
    }
    for (;;) {
        // Clears an earlier interrupt, which would otherwise make an end of input below look like
        // a Ctrl-C at this prompt.
        reset_();
        char* l = readline(prompt.c_str());
        if (l) {
            *line = l;
            free(l);
            return true;
        }
        // Ctrl-C at the prompt gives up the line, not the shell.
        if (!ctx_.session->line().interrupted())
            return false;
        printf("\n");
    }
}

int Shell::execute(const std::string& line)
{
    // The line must hold at least one character that is not a blank, or lead would be no valid
    // index. run skips blank lines before it calls this.
    size_t lead = line.find_first_not_of(" \t");
    if (line[lead] == '!') {
        // A local command through the user's shell; "!" alone starts one.
        std::string cmd = line.substr(lead + 1);
        const char* sh = getenv("SHELL");
        // Puts our buffered output ahead of whatever the child process writes.
        fflush(stdout);
        int rc = system(cmd.find_first_not_of(" \t") == std::string::npos ? (sh ? sh : "/bin/sh") : cmd.c_str());
        // Any failure becomes 1; the child's own exit status is not passed on.
        return rc == 0 ? 0 : 1;
    }
    auto words = split_words(line);
    // A setting on a line of its own: "verify = yes" is "set verify = yes".
    std::vector<std::string> names = commands_.names();
    // Known command names are ruled out first, so "put =A.TXT" stays a put, while "verify=yes" and
    // "verify =yes" both get "set" in front.
    if (!words.empty() && std::find(names.begin(), names.end(), words[0]) == names.end() &&
        (words[0].find('=') != std::string::npos || (words.size() > 1 && words[1][0] == '=')))
        words.insert(words.begin(), "set");
    int status = 0;
    const CommandSet::Command* cmd = commands_.parse_words(words, &status);
    if (!cmd || !cmd->run)
        return status;
    // Commands that do not need the server skip this, and so still work while the line is down.
    if (cmd->needs_server && reconnect_.down()) {
        // One attempt for each command: the user sets the pace.
        Status back = reconnect_.restore(Reconnect::clock_ms());
        if (!back) {
            fprintf(stderr, "comdrive: %s\n", printable(describe(back)).c_str());
            return exit_status(back);
        }
        // The server's files may have changed while the line was away.
        ctx_.listings.clear();
        if (ctx_.interactive)
            printf("Connected to %s again.\n", ctx_.session->line().describe().c_str());
    }
    Status st = cmd->run(ctx_);
    if (!st.ok() && !describe(st).empty())
        fprintf(stderr, "comdrive: %s\n", printable(describe(st)).c_str());
    // Looked at after failures too, as a command that failed may have changed something before it
    // stopped.
    if (ctx_.changed) {
        ctx_.listings.clear();
        ctx_.changed = false;
    }
    return exit_status(st);
}

int Shell::run()
{
    std::string hist;
    if (ctx_.interactive) {
        if (const char* home = getenv("HOME"))
            hist = std::string(home) + "/.comdrive_history";
        // Must be set before the first readline, because attempt_completion uses it without a
        // check.
        g_shell = this;
        rl_readline_name = "comdrive";
        // Static because libedit keeps the pointer. Only blanks break words, so that a path such
        // as C:\DOC\A.TXT reaches completion whole.
        static char breaks[] = " \t";
        rl_basic_word_break_characters = breaks;
        rl_completer_word_break_characters = breaks;
        rl_completer_quote_characters = "\"'";
        rl_attempted_completion_function = attempt_completion;
        using_history();
        stifle_history(kHistoryMax);
        if (!hist.empty())
            read_history(hist.c_str());
        printf("Connected to %s. Type help for the commands.\n", ctx_.session->line().describe().c_str());
    }
    int first_failure = 0;
    std::string line;
    while (!ctx_.leave) {
        fflush(stdout);
        std::string prompt = (ctx_.cwd.empty() ? "\\" : ctx_.cwd) + "> ";
        if (!read_line(prompt, &line))
            break;
        size_t lead = line.find_first_not_of(" \t");
        // Also ensures what execute relies on: a line with something on it. Skipped lines stay out
        // of the history.
        if (lead == std::string::npos || line[lead] == '#')
            continue;
        if (ctx_.interactive)
            add_history(line.c_str());
        // read_line clears the interrupt only on a terminal, and one may also arrive after the
        // line was read.
        reset_();
        int status = execute(line);
        fflush(stdout);
        // On a terminal failures are only reported, and the shell ends with 0. A script with
        // keep_going whose commands give 0, 2 and 1 ends with 2, the first failure.
        if (status != 0 && !ctx_.interactive) {
            if (!options_.keep_going)
                return status;
            if (first_failure == 0)
                first_failure = status;
        }
    }
    if (ctx_.interactive) {
        if (!hist.empty())
            write_history(hist.c_str());
        // The Shell object lives only as long as run_shell, so the callbacks must not find it
        // afterwards.
        g_shell = nullptr;
    }
    return first_failure;
}

} // namespace

// Quotes may start inside a word and join with it: a"b c" is the one word ab c. Inside one kind of
// quote, blanks and the other kind are ordinary characters.
std::vector<std::string> split_words(const std::string& line)
{
    std::vector<std::string> out;
    std::string cur;
    bool in_word = false;
    char quote = 0;
    for (char c : line) {
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                cur += c;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            // Set at the quote itself, so that "" yields an empty word instead of nothing.
            in_word = true;
            continue;
        }
        if (c == ' ' || c == '\t') {
            if (in_word)
                out.push_back(cur);
            cur.clear();
            in_word = false;
            continue;
        }
        cur += c;
        in_word = true;
    }
    // The end of the line also ends a quote left open.
    if (in_word)
        out.push_back(cur);
    return out;
}

int run_shell(Session& session, const ShellOptions& options, std::function<void()> reset_interrupt)
{
    Shell sh(session, options, std::move(reset_interrupt));
    return sh.run();
}

} // namespace client
