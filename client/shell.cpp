// shell: an interactive session on one connection. Remote paths are taken
// from the remote working directory; listings of directories are kept for
// tab completion until a command changes something on the server.
#include "client/shell.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "client/commands.h"
#include "client/lineedit.h"

namespace client {

namespace {

struct Cmd {
    const char* name;
    const char* usage;
    const char* help;
};

const Cmd kCmds[] = {
    {"ls", "ls [-l] [PATH]", "list a remote directory (\\ lists the drives and services)"},
    {"cd", "cd [PATH]", "change the remote directory (no path: the top level)"},
    {"pwd", "pwd", "show the remote directory"},
    {"lcd", "lcd [DIR]", "change the local directory (no path: home)"},
    {"lpwd", "lpwd", "show the local directory"},
    {"get", "get [-c] [-r] REMOTE [LOCAL]", "download a file or, with -r, a tree; -c continues"},
    {"put", "put [-c] [-f] [-r] LOCAL [REMOTE]", "upload a file or, with -r, a tree; -c continues, -f overwrites"},
    {"stat", "stat PATH", "size and date of a remote file"},
    {"rm", "rm PATH", "delete a remote file or empty directory"},
    {"mkdir", "mkdir PATH", "make a remote directory"},
    {"mv", "mv FROM TO", "rename or move a remote file on its drive"},
    {"cp", "cp FROM TO", "copy a remote file on the server"},
    {"attrib", "attrib [+-][rhsa]... PATH", "show or change attributes"},
    {"touch", "touch [-d YYYYMMDDhhmmss] PATH", "set the date of a remote file (default: now)"},
    {"ping", "ping", "check that the server answers"},
    {"bye", "bye", "end the server (asks first) and leave"},
    {"help", "help", "this list"},
    {"quit", "quit", "leave the shell (also exit, Ctrl-D)"},
};

class Shell {
public:
    Shell(Session& s, bool progress, std::function<void()> reset)
        : s_(s), progress_(progress), reset_(std::move(reset)), ed_(0, 1)
    {
    }

    int run();

private:
    // Prints an error; false.
    bool fail(const std::string& message)
    {
        fprintf(stderr, "comdrive: %s\n", message.c_str());
        return false;
    }
    bool check(const Status& st)
    {
        if (st.ok())
            return true;
        return fail(st.message);
    }
    std::string remote(const std::string& p) const
    {
        auto n = normalize_remote(p, cwd_);
        return n ? *n : p;
    }
    bool execute(const std::vector<std::string>& w);
    bool transfer(const std::vector<std::string>& w, bool get);
    std::vector<std::string> complete(const std::string& before, const std::string& word);
    std::vector<std::string> complete_local(const std::string& word);
    const std::vector<Entry>* listing(const std::string& dir);

    Session& s_;
    bool progress_;
    std::function<void()> reset_;
    LineEditor ed_;
    std::string cwd_;                                  // normalised remote directory, "" the top level
    std::map<std::string, std::vector<Entry>> cache_;  // listings for completion
    bool leave_ = false;
};

std::vector<std::string> split_flags(const std::vector<std::string>& w, std::string* flags, std::string* date,
                                     bool* bad)
{
    std::vector<std::string> args;
    for (size_t i = 1; i < w.size(); ++i) {
        const std::string& a = w[i];
        if (a == "-d" && date) {
            if (i + 1 >= w.size()) {
                *bad = true;
                break;
            }
            *date = w[++i];
        } else if (a.size() > 1 && a[0] == '-' && args.empty()) {
            *flags += a.substr(1);
        } else {
            args.push_back(a);
        }
    }
    return args;
}

bool Shell::transfer(const std::vector<std::string>& w, bool get)
{
    std::string flags;
    bool bad = false;
    auto args = split_flags(w, &flags, nullptr, &bad);
    TransferOptions o;
    o.progress = progress_;
    for (char f : flags) {
        if (f == 'c')
            o.resume = true;
        else if (f == 'r')
            o.recursive = true;
        else if (f == 'f' && !get)
            o.overwrite = true;
        else
            bad = true;
    }
    if (bad || args.empty() || args.size() > 2)
        return fail(std::string("usage: ") + (get ? kCmds[5].usage : kCmds[6].usage));
    TransferTotals t;
    Status st;
    if (get) {
        st = get_command(s_, remote(args[0]), args.size() > 1 ? args[1] : "", o, &t);
    } else {
        std::string target = args.size() > 1 ? remote(args[1]) : cwd_;
        if (args.size() == 1 && !target.empty())
            target += "\\";   // into the working directory
        st = put_command(s_, args[0], target, o, &t);
        cache_.clear();
    }
    if (st.ok() && (t.files > 1 || t.directories > 0))
        printf("%u files, %u directories, %llu bytes\n", t.files, t.directories,
               static_cast<unsigned long long>(t.bytes));
    return check(st);
}

bool Shell::execute(const std::vector<std::string>& w)
{
    const std::string& c = w[0];
    auto need = [&](size_t n, const char* usage) {
        if (w.size() - 1 != n) {
            fail(std::string("usage: ") + usage);
            return false;
        }
        return true;
    };
    if (c == "quit" || c == "exit") {
        leave_ = true;
        return true;
    }
    if (c == "help" || c == "?") {
        for (const auto& k : kCmds)
            printf("  %-34s %s\n", k.usage, k.help);
        return true;
    }
    if (c == "pwd") {
        printf("%s\n", wire_path(cwd_).c_str());
        return true;
    }
    if (c == "lpwd") {
        char buf[4096];
        if (!getcwd(buf, sizeof buf))
            return fail(std::string("lpwd: ") + strerror(errno));
        printf("%s\n", buf);
        return true;
    }
    if (c == "lcd") {
        const char* home = getenv("HOME");
        std::string dir = w.size() > 1 ? w[1] : (home ? home : "/");
        if (chdir(dir.c_str()) != 0)
            return fail("lcd " + dir + ": " + strerror(errno));
        return true;
    }
    if (c == "cd") {
        std::string target = w.size() > 1 ? w[1] : "\\";
        auto n = normalize_remote(target, cwd_);
        if (!n)
            return fail("cd " + target + ": not a remote directory");
        if (n->empty()) {
            cwd_.clear();
            return true;
        }
        std::vector<Entry> entries;
        Status st = s_.list(*n, &entries);
        if (!st.ok())
            return fail("cd " + *n + ": not a directory on the server");
        cache_[*n] = entries;
        cwd_ = *n;
        return true;
    }
    if (c == "ls") {
        bool long_form = false;
        std::string path = cwd_;
        for (size_t i = 1; i < w.size(); ++i) {
            if (w[i] == "-l")
                long_form = true;
            else
                path = remote(w[i]);
        }
        std::vector<Entry> entries;
        Status st = ls_command(s_, path, long_form, stdout, &entries);
        if (st.ok() && !entries.empty())
            cache_[path] = std::move(entries);
        return check(st);
    }
    if (c == "get" || c == "put")
        return transfer(w, c == "get");
    if (c == "stat") {
        if (!need(1, kCmds[7].usage))
            return false;
        SizeInfo info;
        std::string p = remote(w[1]);
        Status st = s_.get_size(p, &info);
        if (!st.ok() && st.fail == Fail::Failed) {
            Entry e;
            if (find_entry(s_, p, &e).ok() && e.directory) {
                printf("%s\tdirectory\t%s\t%s\n", p.c_str(), pretty_date(e.date).c_str(),
                       attribute_letters(e.attributes).c_str());
                return true;
            }
        }
        if (st.ok())
            printf("%s\t%lld\t%s\n", p.c_str(), static_cast<long long>(info.size), pretty_date(info.date).c_str());
        return check(st);
    }
    if (c == "rm" || c == "mkdir") {
        if (!need(1, c == "rm" ? kCmds[8].usage : kCmds[9].usage))
            return false;
        cache_.clear();
        return check(c == "rm" ? s_.remove(remote(w[1])) : s_.mkdir(remote(w[1])));
    }
    if (c == "mv" || c == "cp") {
        if (!need(2, c == "mv" ? kCmds[10].usage : kCmds[11].usage))
            return false;
        std::string from = remote(w[1]);
        std::string to = remote(w[2]);
        if (w[2].back() == '\\' || w[2].back() == '/')
            to = remote_join(to, remote_basename(from));
        cache_.clear();
        return check(c == "mv" ? s_.rename(from, to) : s_.copy(from, to));
    }
    if (c == "attrib") {
        if (w.size() < 2)
            return fail(std::string("usage: ") + kCmds[12].usage);
        std::string p = remote(w.back());
        std::vector<std::string> changes(w.begin() + 1, w.end() - 1);
        Entry e;
        if (!check(find_entry(s_, p, &e)))
            return false;
        if (changes.empty()) {
            printf("%s %s\n", attribute_letters(e.attributes).c_str(), p.c_str());
            return true;
        }
        unsigned a;
        if (!apply_attribute_changes(e.attributes, changes, &a))
            return fail("attrib: changes are written +r, -h, +sa and the like (r h s a)");
        cache_.clear();
        return check(s_.set_attributes(p, a));
    }
    if (c == "touch") {
        std::string flags, date;
        bool bad = false;
        auto args = split_flags(w, &flags, &date, &bad);
        if (bad || !flags.empty() || args.size() != 1)
            return fail(std::string("usage: ") + kCmds[13].usage);
        cache_.clear();
        return check(s_.set_date(remote(args[0]), date.empty() ? date_from_time(time(nullptr)) : date));
    }
    if (c == "ping") {
        auto t0 = std::chrono::steady_clock::now();
        if (!check(s_.connect()))
            return false;
        printf("the server answers (%.1f ms)\n",
               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        return true;
    }
    if (c == "bye") {
        if (ed_.interactive()) {
            std::string answer;
            if (!ed_.read_line("End the server? [y/N] ", &answer) || (answer != "y" && answer != "Y"))
                return true;
        }
        leave_ = true;
        return check(s_.abort_server());
    }
    return fail("unknown command '" + c + "' (help lists them)");
}

const std::vector<Entry>* Shell::listing(const std::string& dir)
{
    auto it = cache_.find(dir);
    if (it != cache_.end())
        return &it->second;
    std::vector<Entry> entries;
    if (!s_.list(dir, &entries).ok())
        return nullptr;
    return &(cache_[dir] = std::move(entries));
}

std::vector<std::string> Shell::complete_local(const std::string& word)
{
    std::vector<std::string> out;
    size_t slash = word.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : word.substr(0, slash));
    std::string head = slash == std::string::npos ? "" : word.substr(0, slash + 1);
    std::string prefix = slash == std::string::npos ? word : word.substr(slash + 1);
    DIR* d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent* de = readdir(d)) {
        std::string n = de->d_name;
        if (n == "." || n == ".." || n.compare(0, prefix.size(), prefix) != 0)
            continue;
        if (prefix.empty() && n[0] == '.')
            continue;
        struct stat st;
        bool is_dir = stat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        out.push_back(head + n + (is_dir ? "/" : ""));
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> Shell::complete(const std::string& before, const std::string& word)
{
    auto words = split_words(before);
    if (words.empty()) {
        std::vector<std::string> out;
        for (const auto& k : kCmds)
            if (std::string(k.name).compare(0, word.size(), word) == 0)
                out.push_back(k.name);
        return out;
    }
    const std::string& c = words[0];
    size_t argn = 0;
    for (size_t i = 1; i < words.size(); ++i)
        if (words[i][0] != '-')
            ++argn;
    if (c == "lcd" || (c == "put" && argn == 0) || (c == "get" && argn == 1))
        return complete_local(word);
    // A remote name: the directory part as typed, the last part matched
    // without regard to letter case.
    size_t sep = word.find_last_of("\\/");
    std::string head = sep == std::string::npos ? "" : word.substr(0, sep + 1);
    std::string prefix = sep == std::string::npos ? word : word.substr(sep + 1);
    auto dir = normalize_remote(head, cwd_);
    if (!dir)
        return {};
    const std::vector<Entry>* entries = listing(*dir);
    if (!entries)
        return {};
    std::vector<std::string> out;
    for (const Entry& e : *entries) {
        if (e.name.size() < prefix.size() || strncasecmp(e.name.c_str(), prefix.c_str(), prefix.size()) != 0)
            continue;
        std::string name = e.drive ? e.name + "\\" : e.name + (e.directory ? "\\" : "");
        out.push_back(head + name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

int Shell::run()
{
    std::string hist;
    if (const char* home = getenv("HOME"))
        hist = std::string(home) + "/.comdrive_history";
    if (ed_.interactive()) {
        if (!hist.empty())
            ed_.load_history(hist);
        ed_.set_completer([this](const std::string& b, const std::string& w) { return complete(b, w); });
        printf("Connected to %s. Type help for the commands.\n", s_.line().describe().c_str());
    }
    bool last_ok = true;
    std::string line;
    while (!leave_) {
        fflush(stdout);
        std::string prompt = "comdrive " + wire_path(cwd_) + "> ";
        if (!ed_.read_line(prompt, &line))
            break;
        auto words = split_words(line);
        if (words.empty() || words[0][0] == '#')
            continue;
        ed_.add_history(line);
        reset_();
        last_ok = execute(words);
        fflush(stdout);
    }
    if (ed_.interactive() && !hist.empty())
        ed_.save_history(hist);
    return last_ok ? 0 : 1;
}

} // namespace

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
    if (in_word)
        out.push_back(cur);
    return out;
}

int run_shell(Session& session, bool progress, std::function<void()> reset_interrupt)
{
    Shell sh(session, progress, std::move(reset_interrupt));
    return sh.run();
}

} // namespace client
