// cli: the definitions of the client's commands and what each one does.
//
// Divisions: helpers, definitions, the shell's own, parsing.
#include "client/cli.h"
#include "client/printable.h"
#include "client/transfer.h"
#include "client/words.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <glob.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace client {

// ---- helpers ----------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// Both helpers wrap ready-made text in a Status. The Fail class chosen here decides how the
// process ends: exit_status turns Usage into 2 and Local into 1.
Status usage(const std::string& message) { return in_words(Fail::Usage, message); }
Status local_error(const std::string& message) { return in_words(Fail::Local, message); }

// A mask's match left out, as it is met.
void tell_left_out(const Status& st) { fprintf(stderr, "comdrive: %s\n", printable(describe(st)).c_str()); }

// A remote path as the user typed it, taken from the working directory.
std::optional<std::string> resolve(const Context& c, const std::string& p)
{
    // Callers tell two results apart: no value means the words are no remote path, while an empty
    // string is a valid answer and stands for the top level, above the drives.
    return normalize_remote(p, c.cwd);
}

// The local words of the shell go through the local glob; the command line
// gets them from the user's own shell, already expanded.
std::vector<std::string> local_words(const Context& c, const std::vector<std::string>& words)
{
    if (!c.shell)
        return words;
    std::vector<std::string> out;
    for (const std::string& w : words) {
        // Zeroed because globfree below runs for every word, also for one without pattern
        // characters that never reached glob.
        glob_t g{};
        if (w.find_first_of("*?[") != std::string::npos && glob(w.c_str(), GLOB_TILDE, nullptr, &g) == 0) {
            for (size_t i = 0; i < g.gl_pathc; ++i)
                out.push_back(g.gl_pathv[i]);
        } else {
            // A pattern that matches nothing stays as typed, as in a POSIX shell, so the command
            // fails on the name the user wrote instead of silently losing a word.
            out.push_back(w);
        }
        globfree(&g);
    }
    return out;
}

std::string rate_text(double bytes, double secs)
{
    const char* units[] = {"B/s", "KiB/s", "MiB/s"};
    double r = secs > 0 ? bytes / secs : 0;
    int u = 0;
    while (r >= 1024 && u < 2) {
        r /= 1024;
        ++u;
    }
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f %s", r, units[u]);
    return buf;
}

// The closing line of a transfer on standard error: what moved and how fast.
void summary(const Context& c, const char* name, const TransferTotals& t, Clock::time_point start)
{
    // A run that moved nothing prints no closing line, so a command that failed outright shows
    // only its error.
    if (c.quiet || (t.files == 0 && t.directories == 0))
        return;
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::string what = std::to_string(t.files) + (t.files == 1 ? " file" : " files");
    if (t.directories)
        what += ", " + std::to_string(t.directories) + (t.directories == 1 ? " directory" : " directories");
    fprintf(stderr, "%s: %s, %llu bytes in %.1f s (%s)\n", name, what.c_str(), static_cast<unsigned long long>(t.bytes),
            secs, rate_text(static_cast<double>(t.bytes), secs).c_str());
}

// Runs f for each item. With several, every failure is reported as it
// comes, the rest still run, and the result is the first failure with its
// message already shown (empty); a stop by the user ends the run.
Status each(const std::vector<std::string>& items, const std::function<Status(const std::string&)>& f)
{
    // A single item's failure goes back whole and unprinted, so that the caller can show it once
    // with its own path and reason.
    if (items.size() == 1)
        return f(items[0]);
    Status first;
    for (const std::string& item : items) {
        Status st = f(item);
        if (st.ok())
            continue;
        // Checked before anything is printed: the stop goes back with its class intact, which
        // exit_status turns into 130, and the remaining items are not started.
        if (st.fail == Fail::Interrupted)
            return st;
        // An empty text means an inner run has shown its failures already. mget of two masks gets
        // here: get runs its own each over the matches, reports them, and returns a Status without
        // words.
        if (std::string text = describe(st); !text.empty())
            fprintf(stderr, "comdrive: %s\n", printable(text).c_str());
        if (first.ok())
            first = st;
    }
    // With no items at all the loop is skipped and the result is success. After a failure only the
    // class survives, which is enough for the exit status.
    return first.ok() ? first : in_words(first.fail, "");
}

// Either separator at the end marks a directory. The question is put to the word as typed, because
// callers add the backslash back or join a file name themselves after normalizing.
bool is_dir_word(const std::string& w)
{
    return !w.empty() && (w.back() == '\\' || w.back() == '/');
}

} // namespace

// Leaves *value alone when the text is not one of the eight words, so a caller's setting survives
// a typing error. Letter case does not matter; an empty text is refused.
bool parse_yes_no(const std::string& text, bool* value)
{
    std::string t;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 0x7F can be.
    for (char ch : text)
        t += static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    if (t == "yes" || t == "on" || t == "true" || t == "1")
        *value = true;
    else if (t == "no" || t == "off" || t == "false" || t == "0")
        *value = false;
    else
        return false;
    return true;
}

// An unset variable leaves *verify as the caller had it. A variable that is set but empty is a
// usage error, since parse_yes_no refuses an empty text.
Status verify_from_environment(bool* verify)
{
    const char* env = getenv("COMDRIVE_VERIFY");
    if (env && !parse_yes_no(env, verify))
        return usage(std::string("COMDRIVE_VERIFY=") + env + ": not yes or no");
    return {};
}

// 130 is the shell convention for a program ended by Ctrl-C: 128 plus 2, the number of SIGINT.
// Every class without a case of its own ends as 1.
int exit_status(const Status& st)
{
    switch (st.fail) {
    case Fail::None:
        return 0;
    case Fail::Usage:
        return 2;
    case Fail::Interrupted:
        return 130;
    default:
        return 1;
    }
}

// ---- definitions ------------------------------------------------------------

CommandSet::CommandSet(CLI::App& app, bool shell) : app_(app), shell_(shell)
{
    // Runs in both modes, so get and put exist before the shell's mget and mput, which look them
    // up in commands_ when they run. The order of definition is also the order in names() and in
    // the shell's help.
    define_common();
    if (shell_)
        define_shell();
}

// Registers one command with the parser and keeps its handler beside it. The CLI::App belongs to
// app_, so the pointer kept in commands_ is good only as long as app_ lives. define may be null
// for a command without options. The handlers hold references to args_ or this, so a CommandSet
// must stay at one address once built.
void CommandSet::add(const char* name, const char* help, std::function<void(CLI::App&)> define, bool needs_server,
                     std::function<Status(Context&)> run)
{
    CLI::App* sub = app_.add_subcommand(name, help);
    if (define)
        define(*sub);
    commands_.push_back(Command{sub, needs_server, std::move(run)});
}

void CommandSet::define_common()
{
    // One Args serves all commands: the options of ls, get, put and the rest write into the same
    // fields, and the handlers read them later through this reference. Only one command is parsed
    // at a time, and parse_words empties the fields before each shell line.
    Args& a = args_;
    add("ls", "list a directory or the names a mask (*.TXT) matches; no path or \\ lists the drives and services",
        [&a](CLI::App& c) {
            c.add_flag("-l", a.long_form, "attributes, size and date");
            c.add_option("PATH", a.paths, "remote directory, file or mask");
        },
        true, [&a](Context& c) {
            // Without a path the working directory is listed; at the top level that is the empty
            // string, which lists the drives and services.
            std::vector<std::string> paths = a.paths.empty() ? std::vector<std::string>{c.cwd} : a.paths;
            return each(paths, [&](const std::string& p) -> Status {
                auto n = resolve(c, p);
                if (!n)
                    return usage("ls " + p + ": not a remote path");
                if (paths.size() > 1)
                    printf("%s:\n", n->empty() ? "\\" : printable(*n).c_str());
                std::vector<Entry> entries;
                Status st = ls_command(*c.session, *n, a.long_form, stdout, &entries);
                // The listing is kept under the normalized path, the key cd uses too. A failed or
                // empty result does not replace what is stored there.
                if (st.ok() && !entries.empty())
                    c.listings[*n] = std::move(entries);
                // Called for a good status as well as a bad one, here and in most handlers, so
                // explain_failure has to hand success back unchanged.
                return explain_failure(*c.session, *n, st);
            });
        });

    add("get", "download a file, the files a mask matches, or with -r a directory tree",
        [&a](CLI::App& c) {
            c.add_flag("-c,--continue", a.transfer.resume, "continue a partial local file");
            c.add_flag("-r,--recursive", a.transfer.recursive, "whole directory trees");
            c.add_flag("--verify", a.transfer.verify, "compare each file's checksum with the server's afterwards");
            c.add_option("REMOTE", a.path, "remote file, mask (C:\\DOCS\\*.TXT) or directory")
                ->required();
            c.add_option("LOCAL", a.to, "local file or directory (default: the current directory; - for standard output)");
        },
        true, [&a](Context& c) {
            auto n = resolve(c, a.path);
            // The top level is refused too: it is a list of drives and services, not something
            // with one local counterpart.
            if (!n || n->empty())
                return usage("get " + a.path + ": not a remote file or directory");
            std::string local = a.to;
            std::vector<std::string> remotes;
            unsigned left_out = 0;
            // Turns the word into the list of paths to fetch. Names of a match that cannot be
            // taken are printed by tell_left_out as they are met and counted in left_out, which is
            // looked at again after the transfers.
            Status st = expand_mask(*c.session, Op::Get, *n, a.transfer.recursive, &remotes, tell_left_out, &left_out);
            if (!st.ok())
                return explain_failure(*c.session, *n, st);
            // Standard output is one stream without names or a position to continue from, so
            // anything that could yield several files, or a resume, is refused. This stands before
            // the directory check below, which would otherwise look for a directory named "-".
            if (local == "-" && (is_mask(remote_basename(*n)) || a.transfer.recursive || a.transfer.resume))
                return usage("get " + *n + ": standard output (-) takes one file, without -r or -c");
            // A mask needs an existing directory even if it matches one file, because several
            // matches written to one local name would replace each other. Only a mask gets "."
            // filled in here; for a plain path an empty local name goes on to get_command.
            if (is_mask(remote_basename(*n))) {
                struct stat sb;
                if (local.empty())
                    local = ".";
                if (stat(local.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
                    return usage("get " + *n + ": several files go into a local directory; " + local + " is none");
            }
            // A copy, so that the session's settings do not flow back into the parsed options.
            // Verification is on if either the option or the setting asks for it; --verify can add
            // it for one command but nothing on the command takes it away.
            TransferOptions o = a.transfer;
            o.progress = c.progress;
            o.verify = o.verify || c.verify;
            TransferTotals t;
            auto start = Clock::now();
            // Each transfer adds to the same totals, so the closing line covers the whole run,
            // including files that came before or after a failed one.
            st = each(remotes, [&](const std::string& r) {
                return explain_failure(*c.session, r, get_command(*c.session, r, local, o, &t));
            });
            summary(c, "get", t, start);
            // Files that came down well do not make the run a success if names were left out: the
            // user would believe the set complete. The fields give describe the reason and the
            // count, and the Local class makes the exit status 1. A real transfer failure takes
            // precedence and keeps its own status.
            if (st.ok() && left_out) {
                st = in_words(Fail::Local, "");
                st.op = Op::Get;
                st.path = *n;
                st.why = Why::NamesLeftOut;
                st.number = left_out;
            }
            return st;
        });

    add("put", "upload files, or with -r directory trees",
        [&a](CLI::App& c) {
            c.add_flag("-c,--continue", a.transfer.resume, "continue a partial remote file");
            c.add_flag("-f,--force", a.transfer.overwrite, "overwrite an existing remote file");
            c.add_flag("-r,--recursive", a.transfer.recursive, "whole directory trees");
            c.add_flag("--verify", a.transfer.verify, "compare each file's checksum with the server's afterwards");
            c.add_option("FILES", a.paths, "local files or directories (- for standard input), and last the remote file or directory "
                                           "(default: C:\\, in the shell the working directory)")
                ->required();
        },
        true, [&a](Context& c) {
            // With two or more words the last is the remote target; a single word is a local file
            // that goes to the default place. "put a.txt b.txt C:\IN" leaves a.txt and b.txt here
            // and C:\IN as remote. The target is taken off before the local glob, which must not
            // expand it.
            std::vector<std::string> words = a.paths;
            std::string remote;
            if (words.size() > 1) {
                remote = words.back();
                words.pop_back();
            }
            words = local_words(c, words);
            bool from_stdin = std::find(words.begin(), words.end(), "-") != words.end();
            // Standard input has no name of its own, so the target must name the file. The test
            // follows the glob, so words.size() counts the expanded files and not the patterns
            // typed.
            if (from_stdin && (words.size() > 1 || remote.empty() || is_dir_word(remote) || a.transfer.recursive))
                return usage("put -: standard input goes to one remote file named last (put - C:\\NAME), without -r");
            std::string target;
            if (remote.empty()) {
                // In the shell the default is the working directory with a closing backslash, or
                // an empty target at the top level. The command line has no working directory and
                // uses C:\.
                target = c.shell ? (c.cwd.empty() ? "" : c.cwd + "\\") : "C:\\";
            } else {
                auto n = resolve(c, remote);
                if (!n)
                    return usage("put " + remote + ": not a remote path");
                // The || binds tighter than the ?:, so the whole condition picks the ending. Two
                // files to C:\IN give C:\IN\, which forces a directory; one file to C:\IN stays
                // C:\IN and may name the file itself. Several files to the top level add no
                // backslash to the empty path.
                target = *n + (is_dir_word(remote) || (words.size() > 1 && !n->empty()) ? "\\" : "");
            }
            TransferOptions o = a.transfer;
            o.progress = c.progress;
            o.verify = o.verify || c.verify;
            TransferTotals t;
            auto start = Clock::now();
            // Set before the first upload, because a run that fails halfway may already have
            // altered the server. The other changing commands do the same before their request.
            c.changed = true;
            Status st = each(words, [&](const std::string& l) {
                Status r = put_command(*c.session, l, target, o, &t);
                // The part after the last slash, or the whole word when there is none: "out/a.txt"
                // gives a.txt.
                std::string name = l.substr(l.find_last_of('/') == std::string::npos ? 0 : l.find_last_of('/') + 1);
                // The full remote path is worked out here only to explain a failure; put_command
                // gets the target itself. If the path cannot be normalized, the plain status is
                // returned without further explanation.
                std::string to = target.empty() || is_dir_word(target) ? remote_join(target, name) : target;
                auto n = normalize_remote(to);
                return n ? explain_failure(*c.session, *n, r) : r;
            });
            summary(c, "put", t, start);
            return st;
        });

    add("stat", "size and date of a remote file",
        [&a](CLI::App& c) { c.add_option("PATH", a.path, "remote file")->required(); }, true,
        [&a](Context& c) {
            auto n = resolve(c, a.path);
            if (!n)
                return usage("stat " + a.path + ": not a remote path");
            SizeInfo info;
            Status st = c.session->get_size(*n, &info);
            // A size request that failed may have met a directory, so the entry is looked up
            // before the failure is reported. A directory counts as success and prints the word
            // "directory" where a file has its size. If the lookup finds none, st still holds the
            // first failure, and that is the one explained.
            if (!st.ok() && st.fail == Fail::Failed) {
                Entry e;
                if (find_entry(*c.session, *n, &e).ok() && e.directory) {
                    printf("%s\tdirectory\t%s\t%s\n", printable(*n).c_str(), pretty_date(e.date).c_str(),
                           attribute_letters(e.attributes).c_str());
                    return Status{};
                }
            }
            if (st.ok())
                printf("%s\t%lld\t%s\n", printable(*n).c_str(), static_cast<long long>(info.size), pretty_date(info.date).c_str());
            return explain_failure(*c.session, *n, st);
        });

    add("sum", "the CRC-32 and size of remote files, as cksum -a crc32b prints them",
        [&a](CLI::App& c) { c.add_option("PATH", a.paths, "remote files")->required(); }, true,
        [&a](Context& c) {
            return each(a.paths, [&](const std::string& p) -> Status {
                auto n = resolve(c, p);
                // normalize_remote accepts the top level as an empty path, but it has no contents
                // to sum, so it is refused here.
                if (!n || n->empty())
                    return usage("sum " + p + ": not a remote file");
                Status st = sum_command(*c.session, *n, stdout);
                // 'I': the server has no CHECKSUM, which the listings cannot explain.
                return st.fail == Fail::Refused ? st : explain_failure(*c.session, *n, st);
            });
        });

    add("rm", "delete remote files (masks such as *.BAK too) or empty directories",
        [&a](CLI::App& c) { c.add_option("PATH", a.paths, "remote paths or masks")->required(); }, true,
        [&a](Context& c) {
            c.changed = true;
            // Every word is checked and expanded before the first removal. In "rm *.BAK" followed
            // by a bad path, the bad path ends the command with nothing deleted. Once removal has
            // started, each carries on past single failures.
            std::vector<std::string> targets;
            for (const std::string& p : a.paths) {
                auto n = resolve(c, p);
                if (!n || n->empty())
                    return usage("rm " + p + ": not a remote path");
                Status st = expand_mask(*c.session, Op::Rm, *n, false, &targets, tell_left_out);
                if (!st.ok())
                    return explain_failure(*c.session, *n, st);
            }
            return each(targets,
                        [&](const std::string& t) { return explain_failure(*c.session, t, c.session->remove(t)); });
        });

    add("mkdir", "make a remote directory",
        [&a](CLI::App& c) { c.add_option("PATH", a.path, "remote directory")->required(); }, true,
        [&a](Context& c) {
            auto n = resolve(c, a.path);
            if (!n)
                return usage("mkdir " + a.path + ": not a remote path");
            c.changed = true;
            return explain_failure(*c.session, *n, c.session->mkdir(*n));
        });

    // One definition makes both commands, as they differ only in the request sent. The handler
    // captures rename by value because the loop variable is gone when it runs.
    for (bool rename : {true, false}) {
        add(rename ? "mv" : "cp", rename ? "rename or move a remote file on its drive" : "copy a remote file on the server",
            [&a](CLI::App& c) {
                c.add_option("FROM", a.path, "remote file")->required();
                c.add_option("TO", a.to, "the new remote path, or a directory (ending in \\)")->required();
            },
            true, [&a, rename](Context& c) {
                auto from = resolve(c, a.path);
                auto to = resolve(c, a.to);
                if (!from || !to)
                    return usage(std::string(rename ? "mv" : "cp") + ": not a remote path");
                std::string target = *to;
                // Asked of the word as typed, where the closing separator still shows. "mv
                // C:\A.TXT C:\OLD\" gives the target C:\OLD\A.TXT.
                if (is_dir_word(a.to))
                    target = remote_join(target, remote_basename(*from));
                c.changed = true;
                Status st = rename ? c.session->rename(*from, target) : c.session->copy(*from, target);
                // A copy changes its target's drive, a rename its source's.
                return explain_failure(*c.session, *from, st, rename ? "" : target);
            });
    }

    add("attrib", "show or change attributes: attrib [+-][rhsa]... PATH",
        [](CLI::App& c) {
            // The changes look like options (-h, -r): the words are taken as
            // they stand, and help is only --help.
            c.set_help_flag("--help", "this help");
            // Makes CLI11 stop at the first word it does not know and leave the rest unparsed in
            // remaining(), where the handler picks them up.
            c.prefix_command();
        },
        true, [this](Context& c) {
            // The last word is the path and all before it are changes: "+r -h C:\A.TXT" gives the
            // changes +r and -h. With a path alone the attributes are only shown.
            std::vector<std::string> words = app_.get_subcommand("attrib")->remaining();
            if (words.empty())
                return usage("attrib: give the remote path (attrib [+-][rhsa]... PATH)");
            auto n = resolve(c, words.back());
            if (!n)
                return usage("attrib " + words.back() + ": not a remote path");
            std::vector<std::string> changes(words.begin(), words.end() - 1);
            Entry e;
            // The entry is fetched even when attributes are to be changed: the changes are
            // relative, while set_attributes sends a full set. The current bits are therefore the
            // base that letters not mentioned keep.
            Status st = find_entry(*c.session, *n, &e);
            if (!st.ok())
                return explain_failure(*c.session, *n, st);
            if (changes.empty()) {
                printf("%s %s\n", attribute_letters(e.attributes).c_str(), printable(*n).c_str());
                return Status{};
            }
            // Has no starting value; it is read only after apply_attribute_changes has returned
            // true.
            unsigned bits;
            if (!apply_attribute_changes(e.attributes, changes, &bits))
                return usage("attrib: changes are written +r, -h, +sa and the like (r h s a)");
            c.changed = true;
            return explain_failure(*c.session, *n, c.session->set_attributes(*n, bits));
        });

    add("touch", "set the date of a remote file",
        [&a](CLI::App& c) {
            c.add_option("-d,--date", a.date, "YYYYMMDDhhmmss (default: now)");
            c.add_option("PATH", a.path, "remote file")->required();
        },
        true, [&a](Context& c) {
            auto n = resolve(c, a.path);
            if (!n)
                return usage("touch " + a.path + ": not a remote path");
            c.changed = true;
            // "Now" is this machine's clock at the moment the command runs, not the server's.
            std::string d = a.date.empty() ? date_from_time(time(nullptr)) : a.date;
            return explain_failure(*c.session, *n, c.session->set_date(*n, d));
        });

    // main connects first, under its notice and limit; this is a second,
    // clean round trip.
    add("ping", "check that the server answers (CONNECT round trip)", nullptr, true, [](Context& c) {
        auto t0 = Clock::now();
        Status st = c.session->connect();
        if (!st.ok())
            return st;
        printf("%s: the server answers (%.1f ms)\n", c.session->line().describe().c_str(),
               std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        return Status{};
    });

    add("bye", "end the server (ABORT)", nullptr, true, [](Context& c) {
        // The question is asked only in an interactive session that supplies a way to ask; a
        // script or the command line ends the server at once. A "no" counts as success and leaves
        // the session as it was.
        if (c.interactive && c.confirm && !c.confirm("End the server? [y/N] "))
            return Status{};
        // Set before the request, so the session is left even if the server's answer to the abort
        // is lost.
        c.leave = true;
        return c.session->abort_server();
    });

    add("help", "the commands, or the help of one", [&a](CLI::App& c) {
        c.add_option("COMMAND", a.path, "a command");
    },
        false, [this, &a](Context&) {
            const std::string& name = a.path;
            if (!print_help(name, stdout))
                return usage("help: no command '" + name + "'");
            return Status{};
        });

    // These exist on the command line only; inside the shell their names are unknown words.
    if (!shell_) {
        // The handler is empty, and calling an empty std::function throws, so whoever runs the
        // selected command has to treat shell apart.
        add("shell", "an interactive session; reads a script from standard input when it is not a terminal",
            [&a](CLI::App& c) {
                c.add_flag("-k,--keep-going", a.keep_going, "a script goes on after a failed command");
            },
            true, nullptr);   // main runs the shell

        // The server's drives as a local file system; main opens the line
        // that -l names and connects first.
        add("mount", "mount the server's drives on a local directory (FUSE); unmount with comdrive umount",
            [&a](CLI::App& c) {
                c.add_option("-l,--line", a.line, "the line to the server (default: $COMDRIVE_LINE)");
                c.add_option("-b,--baud", a.baud, "speed of a serial device");
                c.add_option("--charset", a.charset, "the character set of names on the line (default: $COMDRIVE_CHARSET, else UTF-8)");
                c.add_option("-t,--timeout", a.timeout, "seconds connecting may take in all (default 30; 0: no limit)")
                    ->check(CLI::Range(0.0, 86400.0));
                // The option may be repeated, each time adding to the list.
                // allow_extra_args(false) limits each -o to one value; as a list option it would
                // otherwise take the following words too, among them the mount point.
                c.add_option("-o", a.mount_options,
                             "ro (no changes), cache=SECONDS (the longest a listing is trusted, default 600), "
                             "verify (check a cached file against the server's checksum on open), "
                             "or an option of FUSE such as allow_other")
                    ->allow_extra_args(false)
                    ->check(CLI::Validator(
                        [](std::string& text) {
                            // Parses into a throwaway value just to find errors, so a wrong option
                            // is refused during parsing, before the handler runs. An empty string
                            // is how a CLI11 validator says the text is good.
                            MountOptions unused;
                            std::string error;
                            return parse_mount_options(text, &unused, &error) ? std::string() : error;
                        },
                        "OPTIONS"));
                c.add_flag("-f,--foreground", a.mount.foreground, "stay in the foreground; Ctrl-C unmounts");
                c.add_flag("-d,--debug", a.mount.debug, "show FUSE's requests (stays in the foreground)");
                c.add_option("MOUNTPOINT", a.mount.mountpoint, "an empty local directory")->required();
            },
            true, [&a](Context& c) {
                // The options are parsed a second time, now into the real a.mount, in the order
                // given.
                for (const std::string& o : a.mount_options) {
                    std::string error;
                    if (!parse_mount_options(o, &a.mount, &error))
                        return usage("mount: " + error);
                }
                a.mount.line = c.session->line().describe();
                int r = run_mount(*c.session, a.mount);
                // A Status has no way to carry this value, since exit_status gives 0, 1, 2 or 130,
                // so the process ends right here. std::exit does not run the destructors of
                // objects on the stack.
                if (r == kMountUndelivered)
                    std::exit(r);   // its own status: the data that stayed here is named already
                // The empty message gives exit status 1 without adding words of its own.
                if (r != 0)
                    return local_error("");
                return Status{};
            });
        // Marked as needing no server, so a mount can be taken down after the line or the server
        // has gone.
        add("umount", "unmount the server's drives, also while files are open",
            [&a](CLI::App& c) { c.add_option("MOUNTPOINT", a.mount.mountpoint, "where they are mounted")->required(); },
            false, [&a](Context&) { return run_umount(a.mount.mountpoint) == 0 ? Status{} : local_error(""); });
    }
}

// ---- the shell's own --------------------------------------------------------

void CommandSet::define_shell()
{
    Args& a = args_;
    add("cd", "change the remote directory (no path: the top level)",
        [&a](CLI::App& c) { c.add_option("PATH", a.path, "remote directory"); }, true,
        [&a](Context& c) {
            std::string target = a.path.empty() ? "\\" : a.path;
            auto n = resolve(c, target);
            if (!n)
                return usage("cd " + target + ": not a remote directory");
            // The top level is always there, so it is entered without asking the server.
            if (n->empty()) {
                c.cwd.clear();
                return Status{};
            }
            // The directory is proved by listing it. The entries are then stored for the session,
            // so the round trip also serves later lookups.
            std::vector<Entry> entries;
            Status st = c.session->list(*n, &entries);
            if (!st.ok()) {
                Entry e;
                // The listing failed, yet the name is found in its parent: it exists and cannot be
                // listed as a directory, which is a clearer reason than the bare failure.
                if (st.fail == Fail::Failed && find_entry(*c.session, *n, &e).ok()) {
                    st.path = *n;
                    st.why = Why::NotADirectory;
                } else {
                    st = explain_failure(*c.session, *n, st);
                }
                // The listing was only the means; the message should name cd, which is what the
                // user typed. Any other operation is kept as it is.
                if (st.op == Op::List)
                    st.op = Op::Cd;
                return st;
            }
            c.listings[*n] = std::move(entries);
            // Reached only after a good listing, so a failed cd leaves the working directory where
            // it was.
            c.cwd = *n;
            return Status{};
        });
    add("pwd", "show the remote directory", nullptr, false, [](Context& c) {
        printf("%s\n", c.cwd.empty() ? "\\" : c.cwd.c_str());
        return Status{};
    });
    add("lcd", "change the local directory (no path: home)",
        [&a](CLI::App& c) { c.add_option("DIR", a.path, "local directory"); }, false,
        [&a](Context&) {
            const char* home = getenv("HOME");
            std::string dir = a.path.empty() ? (home ? home : "/") : a.path;
            // Changes the directory of the whole process, so later local names, patterns,
            // downloads and lls all start from there. Without a path and without HOME it goes to
            // the root.
            if (chdir(dir.c_str()) != 0)
                return local_error("lcd " + dir + ": " + strerror(errno));
            return Status{};
        });
    add("lpwd", "show the local directory", nullptr, false, [](Context&) {
        char buf[4096];
        if (!getcwd(buf, sizeof buf))
            return local_error(std::string("lpwd: ") + strerror(errno));
        printf("%s\n", buf);
        return Status{};
    });
    add("lls", "list local files (ls with its options)",
        [](CLI::App& c) {
            // Frees -h for ls itself; the words after lls are passed on as they stand.
            c.set_help_flag("--help", "this help");
            c.prefix_command();
        },
        false, [this](Context& c) {
            // The patterns are expanded here because execvp starts ls directly, with no shell
            // between to do it.
            std::vector<std::string> words = local_words(c, app_.get_subcommand("lls")->remaining());
            words.insert(words.begin(), "ls");
            // ls writes straight to the descriptor. Text still in this process's buffer would
            // appear after the listing unless it is written first.
            fflush(stdout);
            pid_t pid = fork();
            if (pid == 0) {
                // The pointers refer to the strings in words, which stay alive until exec replaces
                // the process. The closing null pointer is what execvp needs to find the end.
                std::vector<char*> argv;
                for (auto& w : words)
                    argv.push_back(w.data());
                argv.push_back(nullptr);
                execvp("ls", argv.data());
                // Reached only if ls could not be started. _exit leaves out the exit handlers and
                // stdio buffers copied from the parent, which must not run or be written twice;
                // 127 is the shells' status for a command not found.
                _exit(127);
            }
            int status = 0;
            // Covers a failed fork and a failed wait; errno holds the reason for either.
            if (pid < 0 || waitpid(pid, &status, 0) < 0)
                return local_error(std::string("lls: ") + strerror(errno));
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                return local_error("lls: ls failed");
            return Status{};
        });
    for (bool get : {true, false}) {
        add(get ? "mget" : "mput",
            get ? "download the remote files or masks into the local directory"
                : "upload the local files or patterns into the remote directory",
            [&a, get](CLI::App& c) {
                c.add_flag("-c,--continue", a.transfer.resume, "continue partial files");
                c.add_flag("--verify", a.transfer.verify, "compare each file's checksum with the server's afterwards");
                if (!get)
                    c.add_flag("-f,--force", a.transfer.overwrite, "overwrite existing remote files");
                c.add_flag("-r,--recursive", a.transfer.recursive, "whole directory trees");
                c.add_option(get ? "REMOTE" : "LOCAL", a.paths, get ? "remote files or masks" : "local files or patterns")
                    ->required();
            },
            true, [this, &a, get](Context& c) {
                // mget and mput have no transfer code of their own: they find the handler of get
                // or put and run it once for each word. The search succeeds because define_common
                // adds both in either mode.
                const Command* one = nullptr;
                for (const Command& k : commands_)
                    if (k.app->get_name() == (get ? "get" : "put"))
                        one = &k;
                // Each word on its own: a remote mask, or a local pattern,
                // goes into the working directory of the other side.
                std::vector<std::string> words = get ? a.paths : local_words(c, a.paths);
                // words is a copy, which matters because a.paths is overwritten inside the loop.
                // Each round sets path for get and paths for put and clears the target, so each
                // falls back to its default place, while -c, -f, -r and --verify stay in force for
                // all rounds.
                return each(words, [&](const std::string& w) {
                    a.path = w;
                    a.to.clear();
                    a.paths = {w};
                    return one->run(c);
                });
            });
    }
    add("set", "show or change a setting: set verify = yes (verify: get and put check every file)",
        [&a](CLI::App& c) { c.add_option("SETTING", a.paths, "NAME = VALUE, or nothing to show them"); }, false,
        [&a](Context& c) {
            // The words are joined without spaces, so "verify = yes", "verify= yes" and
            // "verify=yes" all become verify=yes before they are split at the sign.
            std::string text;
            for (const std::string& w : a.paths)
                text += w;
            if (text.empty()) {
                printf("verify = %s\n", c.verify ? "yes" : "no");
                return Status{};
            }
            size_t eq = text.find('=');
            // Without an equals sign eq is npos and name is the whole text; the next line refuses
            // that case before eq + 1 is used.
            std::string name = text.substr(0, eq);
            if (eq == std::string::npos || name != "verify")
                return usage("set " + text + ": the setting is verify = yes or no");
            // A value that is not yes or no leaves the setting as it was.
            if (!parse_yes_no(text.substr(eq + 1), &c.verify))
                return usage("set " + text + ": verify is yes or no");
            return Status{};
        });
    add("quit", "leave the shell (also exit, Ctrl-D)", nullptr, false, [](Context& c) {
        c.leave = true;
        return Status{};
    });
    // The alias lets the parser accept exit as quit. names() has to list it separately, because
    // get_name returns only "quit".
    app_.get_subcommand("quit")->alias("exit");
}

// ---- parsing ----------------------------------------------------------------

std::vector<std::string> CommandSet::names() const
{
    std::vector<std::string> out;
    for (const Command& c : commands_)
        out.push_back(c.app->get_name());
    // parse_words checks the first word against this list, so without this entry exit would be
    // called unknown before the parser saw its alias.
    if (shell_)
        out.push_back("exit");
    return out;
}

// Reads the result of the last parse from the parser itself. Null means no command was given, for
// example when only options of the program were.
const CommandSet::Command* CommandSet::selected() const
{
    for (const Command& c : commands_)
        if (c.app->parsed())
            return &c;
    return nullptr;
}

// An empty name prints the list of all commands. Returns false for an unknown name without
// printing, so the caller words the error.
bool CommandSet::print_help(const std::string& name, FILE* out) const
{
    if (name.empty()) {
        if (shell_) {
            fprintf(out, "Commands (COMMAND --help for its options; !COMMAND runs a local one):\n");
            for (const Command& c : commands_)
                fprintf(out, "  %-8s %s\n", c.app->get_name().c_str(), c.app->get_description().c_str());
        } else {
            // Not app_.help(), which would show the help of the selected
            // command (help itself).
            fputs(app_.get_formatter()->make_help(&app_, app_.get_name(), CLI::AppFormatMode::Normal).c_str(), out);
        }
        return true;
    }
    for (const Command& c : commands_) {
        // check_name also matches aliases, so "help exit" shows the help of quit.
        if (c.app->check_name(name)) {
            fputs(c.app->help().c_str(), out);
            return true;
        }
    }
    return false;
}

// The two results belong together. A command with status 0 is ready to run; null with 0 means help
// was printed and nothing is to be done; null with 2 means the line was wrong and the error has
// been shown.
const CommandSet::Command* CommandSet::parse_words(const std::vector<std::string>& words, int* status)
{
    // Clears what the last line left, or a -r given once would apply to every later command.
    // Assigning in place keeps the addresses that the options and handlers are bound to.
    args_ = Args{};
    *status = 0;
    std::vector<std::string> known = names();
    // The first word is checked here rather than by the parser, so an unknown command gets a short
    // message and an option cannot stand first. The test for an empty list comes first because
    // words[0] would not exist.
    if (words.empty() || std::find(known.begin(), known.end(), words[0]) == known.end()) {
        fprintf(stderr, "comdrive: unknown command '%s' (help lists them)\n", words.empty() ? "" : words[0].c_str());
        *status = 2;
        return nullptr;
    }
    // CLI11 takes a vector of arguments from its back, so the words go in reversed: get A B is
    // passed as B, A, get.
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    try {
        app_.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // After a command's --help this shows the help of that command, not of the whole program,
        // because the parser has already selected it. *status stays 0.
        fputs(app_.help().c_str(), stdout);
        return nullptr;
    } catch (const CLI::ParseError& e) {
        // CLI11 also reports some requests that are not errors as a ParseError with exit code 0;
        // they are answered with help like the case above.
        if (e.get_exit_code() == 0) {
            fputs(app_.help().c_str(), stdout);
            return nullptr;
        }
        fprintf(stderr, "comdrive: %s: %s (%s --help)\n", words[0].c_str(), e.what(), words[0].c_str());
        *status = 2;
        return nullptr;
    }
    return selected();
}

} // namespace client
