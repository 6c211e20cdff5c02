// commands: downloads and uploads of files and trees, listings, attributes.
// A download creates (or cuts) its local file only once the server has sent
// the stream's first block, so a refused GET leaves an existing local file
// as it was; a download that breaks off keeps what came, for get -c.
#include "client/commands.h"
#include "client/printable.h"
#include "client/transfer.h"
#include "client/words.h"
#include "hostio/hostio.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace client {

namespace {

using Clock = std::chrono::steady_clock;

// Divides by 1024 until the value is below 1024 or the unit is TiB. Whole bytes print without a
// decimal, larger units with one: 1536 gives "1.5 KiB".
std::string human(double bytes)
{
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (bytes >= 1024 && u < 4) {
        bytes /= 1024;
        ++u;
    }
    char buf[32];
    snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return buf;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so each character counts as
// one column however many bytes it takes.
size_t columns(const std::string& s)
{
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The end of text in at most n columns, "..." in front when cut.
std::string fit(const std::string& text, size_t n)
{
    if (columns(text) <= n)
        return text;
    // Three dots need at least one character after them, so a field under four columns shows
    // nothing.
    if (n < 4)
        return "";
    size_t i = text.size();
    size_t keep = n - 3;
    // Steps back byte by byte but counts lead bytes, so the cut never falls inside a UTF-8
    // character. With n = 8 the last five characters stay.
    while (i > 0 && keep > 0) {
        --i;
        if ((text[i] & 0xC0) != 0x80)
            --keep;
    }
    return "..." + text.substr(i);
}

size_t terminal_width()
{
    winsize ws{};
    // The ioctl fails when standard error is not a terminal; that case and widths under 20 are
    // treated as 80 columns.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20)
        return ws.ws_col;
    return 80;
}

// Progress on standard error: bytes, rate and time left, redrawn in place
// at most five times a second, on one line of the terminal.
class Meter {
public:
    // start_at is the offset where a resumed transfer begins. The clock starts here too, so the
    // meter is made just before the transfer it measures.
    Meter(bool on, std::string name, uint64_t start_at) : on_(on), name_(std::move(name)), base_(start_at) {}
    ~Meter() { finish(); }

    void update(uint64_t done, uint64_t total)
    {
        if (!on_)
            return;
        auto now = Clock::now();
        // The first update and the one that reaches the total are drawn whatever the time; those
        // between wait for 200 ms to pass.
        if (shown_ && now - last_ < std::chrono::milliseconds(200) && done < total)
            return;
        last_ = now;
        shown_ = true;
        double secs = std::chrono::duration<double>(now - start_).count();
        // Bytes that were there before the transfer do not count: base 600, done 1000 after 4 s is
        // 100 B/s. The min keeps the unsigned difference from wrapping, and the first 50 ms give
        // no rate because the divisor is too small.
        double rate = secs > 0.05 ? static_cast<double>(done - std::min(done, base_)) / secs : 0;
        char eta[32] = "--:--";
        if (rate > 0 && total > done) {
            long left = static_cast<long>(static_cast<double>(total - done) / rate);
            // Minutes are not split into hours: 3725 seconds left shows as "62:05".
            snprintf(eta, sizeof eta, "%ld:%02ld", left / 60, left % 60);
        } else if (total && done >= total) {
            snprintf(eta, sizeof eta, "0:00");
        }
        // A total of 0 would divide by zero, so it shows as 100%.
        int pct = total ? static_cast<int>(done * 100 / total) : 100;
        char stats[80];
        snprintf(stats, sizeof stats, " %10s %3d%% %11s/s %7s", human(static_cast<double>(done)).c_str(), pct,
                 human(rate).c_str(), eta);
        // One terminal line, never reaching its last column (which would
        // wrap): the name gives way first, then the figures.
        size_t width = terminal_width() - 1;
        // On an 80 column terminal width is 79. The figures normally take 38, which leaves room
        // for 41, of which the name gets at most 32.
        std::string line = std::string(stats).substr(0, width);
        size_t room = width - line.size();
        std::string shown = fit(name_, std::min<size_t>(room, 32));
        // resize counts bytes while the field is measured in columns, so the padding is worked out
        // in columns and added to the byte length. fit never returns more columns than asked, so
        // the difference cannot go below zero.
        shown.resize(shown.size() + (std::min<size_t>(room, 32) - columns(shown)), ' ');
        // The escape at the end erases what a longer earlier line left behind.
        fprintf(stderr, "\r%s%s\x1b[K", shown.c_str(), line.c_str());
        fflush(stderr);
    }
    void finish()
    {
        if (on_ && shown_) {
            fprintf(stderr, "\r\x1b[K");
            fflush(stderr);
        }
        // Makes a second call do nothing, so an explicit finish and the destructor can both run.
        shown_ = false;
    }

private:
    bool on_;
    std::string name_;
    uint64_t base_;
    bool shown_ = false;
    Clock::time_point start_ = Clock::now();
    Clock::time_point last_;
};

// A failure of op on shown, told by why (a local file's error, or the
// command line's own finding).
Status local_failure(Op op, const std::string& shown, Why why, const std::string& text = "")
{
    Status st;
    st.fail = Fail::Local;
    st.op = op;
    st.path = shown;
    st.why = why;
    st.text = text;
    return st;
}

Status local_failure(Op op, const std::string& shown, const std::string& why)
{
    return local_failure(op, shown, Why::Local, why);
}

// A local file's failure: which file, and the errno value of it.
Status file_failure(Op op, const std::string& shown, Why why, const std::string& file, int err = 0)
{
    Status st = local_failure(op, shown, why, file);
    st.number = static_cast<uint64_t>(err);
    return st;
}

std::string join_local(const std::string& dir, const std::string& name)
{
    if (dir.empty())
        return name;
    if (dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

// Trailing slashes go first, so "/home/a/" gives "a". For "/" itself the result is empty.
std::string local_basename(std::string p)
{
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    size_t k = p.rfind('/');
    return k == std::string::npos ? p : p.substr(k + 1);
}

// stat follows links, so a link to a directory counts as one.
bool is_local_dir(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An mtime of 0 stands for no known time and leaves the file as it is. The result of utimensat is
// ignored: a time that cannot be set does not fail the transfer.
void set_local_mtime(const std::string& path, time_t mtime)
{
    if (mtime == 0)
        return;
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1].tv_sec = mtime;
    times[1].tv_nsec = 0;
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A broken line or the user's stop ends a tree transfer; a file the server
// refuses does not.
bool ends_tree(const Status& st)
{
    return line_broke(st) || st.fail == Fail::Interrupted;
}

struct Tree {
    Session& s;
    const TransferOptions& o;
    TransferTotals* totals;
    Status first;        // the first failure of a file
    unsigned failed = 0;

    void note(const Status& st)
    {
        ++failed;
        if (first.ok())
            first = st;
        fprintf(stderr, "comdrive: %s\n", printable(describe(st)).c_str());
    }
    // Takes the result of a file or a directory: a failure that ends the
    // tree goes into *fatal, any other is noted. False once the tree ends.
    bool take(const Status& st, Status* fatal)
    {
        if (st.ok())
            return true;
        if (ends_tree(st)) {
            *fatal = st;
            return false;
        }
        note(st);
        return true;
    }
};

// Once a session: the server gives no checksums, and why.
void say_unchecked(Session& s, const Status& why)
{
    if (s.first_unchecked())
        fprintf(stderr, "comdrive: the server cannot check files; going on without checking (%s)\n",
                printable(describe(why)).c_str());
}

// What a comparison of checksums found.
enum class Match { Same, Differs, Unknown };

// Compares the first length bytes of the local file fd with the server's
// file. A server that cannot check files is said once, and the answer is
// Unknown; a failure of the line or of the local file is returned. With
// whole, the server's file must be just as long; otherwise a server's file
// shorter than length is Unknown too (the transfer says what is wrong then).
Status compare_with_server(Session& s, Op name, const std::string& remote, int fd, uint64_t length,
                           bool whole, Match* match)
{
    *match = Match::Unknown;
    uint32_t local = 0;
    std::string error;
    if (!s.checksums_missing() && !local_crc32(fd, 0, length, &local, &error))
        return local_failure(name, remote, error);
    ChecksumInfo ci;
    Status st = s.checksum(remote, 0, length, &ci);
    if (!st.ok()) {
        if (ends_tree(st))
            return st;
        say_unchecked(s, st);
        return {};
    }
    if (ci.length == length && (!whole || ci.size == length))
        *match = ci.crc == local ? Match::Same : Match::Differs;
    else if (whole)
        *match = Match::Differs;
    return {};
}

Status get_once(Session& s, const std::string& remote, const std::string& local, const TransferOptions& o,
                TransferTotals* totals, uint32_t* streamed_crc)
{
    uint64_t offset = 0;
    const bool to_stdout = local == "-";
    if (o.resume && !to_stdout) {
        struct stat st;
        if (stat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            offset = static_cast<uint64_t>(st.st_size);
    }
    if (offset > 0) {
        // What came before must still be the start of the server's file, or
        // the rest would be glued to another version of it.
        int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return file_failure(Op::Get, remote, Why::CannotRead, local, errno);
        Match m;
        Status cs = compare_with_server(s, Op::Get, remote, fd, offset, false, &m);
        close(fd);
        if (!cs.ok())
            return cs;
        if (m == Match::Differs) {
            fprintf(stderr, "comdrive: get %s: the part already here differs from the server's file; "
                            "downloading it again from the start\n", printable(remote).c_str());
            offset = 0;
        }
    }
    int fd = -1;
    std::string open_error;
    auto open_local = [&]() -> bool {
        if (fd >= 0)
            return true;
        if (to_stdout) {
            fd = STDOUT_FILENO;
            return true;
        }
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (offset ? 0 : O_TRUNC);
        fd = hostio::open(local.c_str(), flags, 0666);
        if (fd < 0) {
            open_error = "cannot write " + local + ": " + strerror(errno);
            return false;
        }
        if (offset && lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
            open_error = "cannot position " + local + ": " + strerror(errno);
            return false;
        }
        return true;
    };
    uint64_t written = 0;
    Sink sink = [&](const uint8_t* d, size_t n, std::string* err) {
        if (!open_local()) {
            *err = open_error;
            return false;
        }
        while (n > 0) {
            ssize_t w = hostio::write(fd, d, n);
            if (w <= 0) {
                *err = "cannot write " + local + ": " + strerror(w < 0 ? errno : ENOSPC);
                return false;
            }
            if (streamed_crc)
                *streamed_crc = crc32_of(d, static_cast<size_t>(w), *streamed_crc);
            d += w;
            n -= static_cast<size_t>(w);
            written += static_cast<uint64_t>(w);
        }
        return true;
    };
    Meter meter(o.progress, remote_basename(remote), offset);
    SizeInfo info;
    // A noisy line can beat the server's repetitions of one block; what came
    // is kept, so the download goes on from there.
    Status st = get_resuming(s, remote, offset, sink, &info,
                             [&](uint64_t done, uint64_t total) { meter.update(done, total); });
    meter.finish();
    if (st.ok() && !open_local())
        st = local_failure(Op::Get, remote, open_error);
    if (fd >= 0 && !to_stdout && hostio::close(fd) != 0 && st.ok())
        st = file_failure(Op::Get, remote, Why::CannotWrite, local, errno);
    if (!st.ok()) {
        if (st.fail == Fail::Failed) {
            // Say so when it is a directory: GET only takes files.
            bool dir = false;
            if (s.is_directory(remote, &dir).ok() && dir) {
                st.op = Op::Get;
                st.path = remote;
                st.why = Why::IsDirectoryUseR;
            }
        }
        return st;
    }
    if (!to_stdout)
        set_local_mtime(local, info.mtime);
    if (totals) {
        ++totals->files;
        totals->bytes += written;
    }
    return {};
}

// A download, and with verify its check: a copy that differs is fetched
// once more from the start, and one that differs again is a failure.
// Standard output cannot be fetched again: what went there is only checked.
Status get_file(Session& s, const std::string& remote, const std::string& local, const TransferOptions& o,
                TransferTotals* totals)
{
    uint32_t streamed = 0;
    Status st = get_once(s, remote, local, o, totals, &streamed);
    const bool to_stdout = local == "-";
    for (int round = 0; st.ok() && o.verify; ++round) {
        Match m = Match::Unknown;
        if (to_stdout) {
            ChecksumInfo ci;
            Status cs = s.checksum(remote, 0, UINT64_MAX, &ci);
            if (!cs.ok() && ends_tree(cs))
                return cs;
            if (!cs.ok())
                say_unchecked(s, cs);
            if (cs.ok())
                m = ci.crc == streamed ? Match::Same : Match::Differs;
        } else {
            int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat sb;
            if (fd < 0 || fstat(fd, &sb) != 0) {
                if (fd >= 0)
                    close(fd);
                return file_failure(Op::Get, remote, Why::CannotRead, local, errno);
            }
            Status cs = compare_with_server(s, Op::Get, remote, fd, static_cast<uint64_t>(sb.st_size), true, &m);
            close(fd);
            if (!cs.ok())
                return cs;
        }
        if (m != Match::Differs)
            return st;
        if (round > 0 || to_stdout) {
            Status bad = local_failure(Op::Get, remote, Why::CopyDiffers);
            bad.fail = Fail::Damaged;
            bad.number = to_stdout ? 0 : 1;
            return bad;
        }
        fprintf(stderr, "comdrive: get %s: the copy differs from the server's file; downloading it again\n",
                printable(remote).c_str());
        TransferOptions again = o;
        again.resume = false;
        st = get_once(s, remote, local, again, totals, nullptr);
    }
    return st;
}

void get_tree(Tree& t, const std::string& remote, const std::string& local, time_t mtime, Status* fatal)
{
    if (mkdir(local.c_str(), 0777) != 0 && errno != EEXIST) {
        t.note(file_failure(Op::Get, remote, Why::CannotMake, local, errno));
        return;
    }
    std::vector<Entry> entries;
    Status st = t.s.list(remote, &entries);
    if (!st.ok()) {
        t.take(st, fatal);
        return;
    }
    if (t.totals)
        ++t.totals->directories;
    for (const Entry& e : entries) {
        if (!fatal->ok())
            return;
        if (e.name == "." || e.name == ".." || e.name.find('/') != std::string::npos ||
            (e.attributes & attr::Label)) {
            continue;
        }
        std::string r = remote_join(remote, e.name);
        if (e.unconverted) {
            // Written under a name of the wrong characters it could not be found again.
            t.note(left_out_name(Op::Get, remote, e, t.s));
            continue;
        }
        std::string l = join_local(local, e.name);
        if (e.directory) {
            get_tree(t, r, l, e.mtime, fatal);
            continue;
        }
        if (!t.take(get_file(t.s, r, l, t.o, t.totals), fatal))
            return;
    }
    set_local_mtime(local, mtime);
}

Status put_file(Session& s, const std::string& local, const std::string& remote, const TransferOptions& o,
                TransferTotals* totals)
{
    int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return file_failure(Op::Put, remote, Why::CannotRead, local, errno);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return file_failure(Op::Put, remote, Why::NotRegular, local);
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > 0xFFFFFFFFull) {
        close(fd);
        return file_failure(Op::Put, remote, Why::LocalTooLarge, local);
    }
    uint64_t offset = 0;
    bool overwrite = o.overwrite;
    if (o.resume) {
        SizeInfo info;
        Status gs = s.get_size(remote, &info);
        if (gs.ok()) {
            if (info.size > static_cast<int64_t>(size)) {
                Status longer = local_failure(Op::Put, remote, Why::RemoteLonger);
                longer.number = static_cast<uint64_t>(info.size);
                longer.number2 = size;
                close(fd);
                return longer;
            }
            offset = static_cast<uint64_t>(info.size);
            if (offset == 0)
                overwrite = true;   // RESTART 0 would not let SEND replace it
        } else if (gs.fail != Fail::Failed) {
            close(fd);
            return gs;
        }
        if (offset > 0) {
            // The server's part must still be the start of this file.
            Match m;
            Status cs = compare_with_server(s, Op::Put, remote, fd, offset, false, &m);
            if (!cs.ok()) {
                close(fd);
                return cs;
            }
            if (m == Match::Differs) {
                fprintf(stderr, "comdrive: put %s: the part already on the server differs from the local file; "
                                "uploading it again from the start\n", printable(remote).c_str());
                offset = 0;
                overwrite = true;
            }
        }
    }
    // The source reads from pos, so that a continuation puts it anywhere.
    uint64_t pos = offset;
    Source source = [&](uint8_t* d, size_t max, std::string* err) -> long {
        ssize_t n = hostio::pread(fd, d, max, static_cast<off_t>(pos));
        if (n < 0)
            *err = "cannot read " + local + ": " + strerror(errno);
        else
            pos += static_cast<uint64_t>(n);
        return static_cast<long>(n);
    };
    PutHooks hooks;
    hooks.seek = [&](uint64_t at) {
        pos = at;
        return true;
    };
    Meter meter(o.progress, local_basename(local), offset);
    Progress progress = [&](uint64_t done, uint64_t total) { meter.update(done, total); };
    const std::string date = date_from_time(st.st_mtime);
    uint64_t first_offset = offset;
    // After a line failure the server keeps what it stored: the upload goes
    // on from its size. A server that will not continue its copy there ('U':
    // it is not what we took it for) gets the whole file instead.
    Status r = put_resuming(s, remote, offset, overwrite, size, date, source, hooks, progress, &first_offset);
    meter.finish();
    if (r.ok() && totals) {
        ++totals->files;
        totals->bytes += size - first_offset;
    }
    // With verify: a copy that differs goes once more, whole.
    for (int round = 0; r.ok() && o.verify; ++round) {
        Match m;
        r = compare_with_server(s, Op::Put, remote, fd, size, true, &m);
        if (!r.ok() || m != Match::Differs)
            break;
        if (round > 0) {
            r = local_failure(Op::Put, remote, Why::ServerCopyDiffers);
            r.fail = Fail::Damaged;
            break;
        }
        fprintf(stderr, "comdrive: put %s: the server's copy differs from the local file; uploading it again\n",
                printable(remote).c_str());
        pos = 0;
        r = s.put(remote, 0, true, size, date, source, progress);
        meter.finish();
        if (r.ok() && totals)
            totals->bytes += size;
    }
    return r;
}

// Makes the remote directory unless it is there already.
Status ensure_remote_dir(Session& s, const std::string& remote)
{
    bool dir = remote.size() <= 3;
    Status st = dir ? Status{} : s.is_directory(remote, &dir);
    if (ends_tree(st))
        return st;
    return dir ? Status{} : s.mkdir(remote);
}

void put_tree(Tree& t, const std::string& local, const std::string& remote, Status* fatal)
{
    Status st = ensure_remote_dir(t.s, remote);
    if (!st.ok()) {
        t.take(st, fatal);
        return;
    }
    if (t.totals)
        ++t.totals->directories;
    DIR* d = opendir(local.c_str());
    if (!d) {
        t.note(file_failure(Op::Put, remote, Why::CannotRead, local, errno));
        return;
    }
    std::vector<std::string> names;
    while (dirent* de = readdir(d)) {
        std::string n = de->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        if (!fatal->ok())
            return;
        std::string l = join_local(local, n);
        std::string r = remote_join(remote, n);
        struct stat ls;
        if (lstat(l.c_str(), &ls) != 0)
            continue;
        if (S_ISLNK(ls.st_mode)) {
            // Follow links to files; a link to a directory could loop.
            if (stat(l.c_str(), &ls) != 0 || !S_ISREG(ls.st_mode)) {
                fprintf(stderr, "comdrive: put: skipping %s (a link that is not to a file)\n", printable(l).c_str());
                continue;
            }
        }
        if (S_ISDIR(ls.st_mode)) {
            put_tree(t, l, r, fatal);
            continue;
        }
        if (!S_ISREG(ls.st_mode)) {
            fprintf(stderr, "comdrive: put: skipping %s (not a regular file)\n", printable(l).c_str());
            continue;
        }
        if (!t.take(put_file(t.s, l, r, t.o, t.totals), fatal))
            return;
    }
}

Status tree_result(Op op, Tree& t, const Status& fatal)
{
    if (!fatal.ok())
        return fatal;
    if (t.failed == 0)
        return {};
    Status st = t.first;
    st.op = op;
    st.path.clear();
    st.target.clear();
    st.why = Why::ItemsFailed;
    st.number = t.failed;
    st.cause = std::make_shared<const Status>(t.first);
    return st;
}

} // namespace

bool local_crc32(int fd, uint64_t offset, uint64_t length, uint32_t* crc, std::string* error)
{
    std::vector<uint8_t> buf(std::min<uint64_t>(length, 1 << 20));
    uint32_t c = 0;
    while (length > 0) {
        ssize_t n = hostio::pread(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(length, buf.size())),
                                  static_cast<off_t>(offset));
        if (n <= 0) {
            *error = n < 0 ? std::string("cannot read the local file: ") + strerror(errno)
                           : "the local file is shorter than expected";
            return false;
        }
        c = crc32_of(buf.data(), static_cast<size_t>(n), c);
        offset += static_cast<uint64_t>(n);
        length -= static_cast<uint64_t>(n);
    }
    *crc = c;
    return true;
}

Status sum_command(Session& s, const std::string& path, FILE* out)
{
    ChecksumInfo ci;
    Status st = s.checksum(path, 0, UINT64_MAX, &ci);
    if (st.ok())
        fprintf(out, "%u %llu %s\n", ci.crc, static_cast<unsigned long long>(ci.size), printable(path).c_str());
    return st;
}

Status get_command(Session& s, const std::string& remote_in, const std::string& local_in, const TransferOptions& o,
                   TransferTotals* totals)
{
    auto remote = normalize_remote(remote_in);
    if (!remote || remote->empty())
        return local_failure(Op::Get, remote_in, Why::NotRemoteEntry);
    std::string local = local_in.empty() ? "." : local_in;
    std::string name = remote_basename(*remote);
    if (name.size() == 2 && name[1] == ':')
        name = name.substr(0, 1);
    if (is_local_dir(local) || local.back() == '/')
        local = join_local(local, name);
    if (!o.recursive)
        return get_file(s, *remote, local, o, totals);
    Tree t{s, o, totals, {}, 0};
    Status fatal;
    // Only the parent's listing would give the directory's date, and that
    // may be far longer than the tree: the top folder keeps the time of
    // the copy, everything in it the server's dates.
    bool dir = false;
    if (s.is_directory(*remote, &dir).ok() && !dir)
        return get_file(s, *remote, local, o, totals);
    get_tree(t, *remote, local, 0, &fatal);
    return tree_result(Op::Get, t, fatal);
}

namespace {

// Standard input copied into a temporary file, so that an upload of it
// announces its true size and can be continued after a broken line. The
// file's path; "" with *error on failure.
std::string spool_stdin(std::string* error)
{
    const char* tmp = getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/comdrive-stdin-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) {
        *error = "cannot make a temporary file for standard input in " + path + ": " + strerror(errno);
        return "";
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            break;
        ssize_t w = n > 0 ? ::write(fd, buf, static_cast<size_t>(n)) : -1;
        if (w != n) {
            *error = std::string("cannot keep standard input in ") + path + ": " +
                     strerror(n < 0 || w < 0 ? errno : ENOSPC);
            close(fd);
            ::unlink(path.c_str());
            return "";
        }
    }
    close(fd);
    return path;
}

} // namespace

Status put_command(Session& s, const std::string& local_in, const std::string& remote_in, const TransferOptions& o,
                   TransferTotals* totals)
{
    if (local_in == "-") {
        auto remote = normalize_remote(remote_in);
        if (!remote || !names_entry(*remote) || remote_in.back() == '/' || remote_in.back() == '\\')
            return local_failure(Op::Put, remote_in, Why::StdinNeedsFile);
        bool dir = false;
        if (s.is_directory(*remote, &dir).ok() && dir)
            return local_failure(Op::Put, *remote, Why::StdinToDirectory);
        std::string error;
        std::string spool = spool_stdin(&error);
        if (spool.empty())
            return local_failure(Op::Put, "-", error);
        Status st = put_file(s, spool, *remote, o, totals);
        ::unlink(spool.c_str());
        return st;
    }
    std::string local = local_in;
    struct stat st;
    if (stat(local.c_str(), &st) != 0)
        return file_failure(Op::Put, local, Why::SystemError, "", errno);
    bool dir = S_ISDIR(st.st_mode);
    if (dir && !o.recursive)
        return local_failure(Op::Put, local, Why::IsDirectoryUseR);
    auto remote = normalize_remote(remote_in);
    if (!remote)
        return local_failure(Op::Put, remote_in, Why::NotRemotePath);
    bool into = remote->empty() || remote->back() == '\\' || remote_in.back() == '/' || remote_in.back() == '\\';
    if (!into)
        into = s.is_directory(*remote, &into).ok() && into;
    std::string target = into ? remote_join(*remote, local_basename(local)) : *remote;
    if (!names_entry(target))
        return local_failure(Op::Put, remote_in.empty() ? local : remote_in, Why::RemoteNeedsEntry);
    if (!dir)
        return put_file(s, local, target, o, totals);
    Tree t{s, o, totals, {}, 0};
    Status fatal;
    put_tree(t, local, target, &fatal);
    return tree_result(Op::Put, t, fatal);
}

// Splits 14 characters by position: "20240131120500" becomes "2024-01-31 12:05:00". Other lengths
// are shown unchanged, and an empty date as "-".
std::string pretty_date(const std::string& d)
{
    if (d.size() != 14)
        return d.empty() ? "-" : d;
    return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + " " + d.substr(8, 2) + ":" + d.substr(10, 2) +
           ":" + d.substr(12, 2);
}

void print_listing(FILE* out, const std::vector<Entry>& listed, bool long_form)
{
    // Directory listings come in the order of the server's directory; the
    // top level keeps its order (drives, then services).
    std::vector<Entry> entries = listed;
    bool top = !entries.empty() && (entries[0].drive || entries[0].service);
    if (!top) {
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            return strcasecmp(a.name.c_str(), b.name.c_str()) < 0;
        });
    }
    for (const Entry& e : entries) {
        std::string name = (e.unconverted ? printable_bytes(e.name) : printable(e.name)) + (e.directory ? "\\" : "");
        if (!long_form || e.drive || e.service) {
            if (long_form && e.drive)
                fprintf(out, "drive   %s %s\n", attribute_letters(e.attributes).c_str(), name.c_str());
            else if (long_form)
                fprintf(out, "service %s\n", name.c_str());
            else
                fprintf(out, "%s\n", name.c_str());
            continue;
        }
        std::string size = !e.directory && e.size == kTooLarge ? "too large for the protocol" : std::to_string(e.size);
        fprintf(out, "%c%s %12s %s %s\n", e.directory ? 'd' : '-', attribute_letters(e.attributes).c_str(),
                size.c_str(), pretty_date(e.date).c_str(), name.c_str());
    }
}

Status ls_command(Session& s, const std::string& path, bool long_form, FILE* out, std::vector<Entry>* cache)
{
    std::vector<Entry> entries;
    std::string base = remote_basename(path);
    if (!path.empty() && is_mask(base)) {
        Status st = s.list(remote_parent(path), &entries);
        if (!st.ok())
            return st;
        std::vector<Entry> hits;
        for (const Entry& e : entries)
            if (e.name != "." && e.name != ".." && mask_match(base, e.name))
                hits.push_back(e);
        if (hits.empty())
            return local_failure(Op::List, path, Why::NoMatch);
        print_listing(out, hits, long_form);
        return {};
    }
    Status st = s.list(path, &entries);
    // A drive the server does not have lists as empty or fails: only the
    // top level tells whether it is there.
    bool drive_root = path.size() == 3 && path[1] == ':';
    if (drive_root && (st.fail == Fail::Failed || (st.ok() && entries.empty()))) {
        std::vector<Entry> top;
        Status ts = s.list("", &top);
        if (!ts.ok())
            return ts;
        if (std::none_of(top.begin(), top.end(), [&](const Entry& e) { return e.drive && e.name == path.substr(0, 2); })) {
            Status f = local_failure(Op::List, path, Why::NoSuchDrive, path.substr(0, 2));
            f.fail = Fail::Failed;
            return f;
        }
    }
    if (st.ok()) {
        print_listing(out, entries, long_form);
        if (cache)
            *cache = std::move(entries);
        return st;
    }
    if (st.fail != Fail::Failed)
        return st;
    // LIST takes only directories; show a file as its parent lists it.
    Entry e;
    if (!find_entry(s, path, &e).ok() || e.directory)
        return st;
    print_listing(out, {e}, long_form);
    return {};
}

bool apply_attribute_changes(unsigned current, const std::vector<std::string>& changes, unsigned* result)
{
    // Drops bits that cannot be changed, such as the label. Words then apply from left to right:
    // "+rh" and "-r" on 0 leave Hidden. *result is written only when all words are valid.
    unsigned a = current & (attr::ReadOnly | attr::Hidden | attr::System | attr::Archive);
    for (const std::string& c : changes) {
        if (c.size() < 2 || (c[0] != '+' && c[0] != '-'))
            return false;
        for (size_t i = 1; i < c.size(); ++i) {
            unsigned bit;
            // Setting bit 0x20 turns an upper case ASCII letter into lower case, so 'R' and 'r'
            // are the same.
            switch (c[i] | 0x20) {
            case 'r': bit = attr::ReadOnly; break;
            case 'h': bit = attr::Hidden; break;
            case 's': bit = attr::System; break;
            case 'a': bit = attr::Archive; break;
            default: return false;
            }
            if (c[0] == '+')
                a |= bit;
            else
                a &= ~bit;
        }
    }
    *result = a;
    return true;
}

Status explain_failure(Session& s, const std::string& path, Status st, const std::string& target)
{
    if ((st.fail != Fail::Failed && st.fail != Fail::Refused) || path.empty() || !has_drive(path))
        return st;
    const Op op = st.op;
    // Only a command's own failure (not the sum of a tree's, "get: 2 items failed").
    auto among = [op](std::initializer_list<Op> ops) { return std::find(ops.begin(), ops.end(), op) != ops.end(); };
    bool change = among({Op::Rm, Op::Mkdir, Op::Put, Op::Mv, Op::Cp, Op::Attrib, Op::Touch});
    if (st.why == Why::ItemsFailed || (!change && !among({Op::Get, Op::Stat, Op::List, Op::Cd, Op::Sum})))
        return st;
    auto say = [&](Why why, const std::string& text = "") {
        st.path = path;
        st.target.clear();
        st.why = why;
        st.text = text;
        st.cause.reset();
        st.show_reply = true;
        return st;
    };
    // The top level marks a read-only drive with the read-only attribute;
    // a top level that cannot be listed means LIST itself is refused.
    std::vector<Entry> top;
    Status tl = s.list("", &top);
    if (tl.fail == Fail::Failed)
        return say(Why::CommandRefused);
    const std::string& landing = target.empty() ? path : target;
    const Entry* drive = tl.ok() ? entry_named(top, landing.substr(0, 2)) : nullptr;
    if (change && drive && (drive->attributes & attr::ReadOnly))
        return say(Why::DriveReadOnly, drive->name);
    std::string parent = remote_parent(path);
    Entry found;
    Status ls = find_entry(s, path, &found);
    const Entry* e = ls.ok() ? &found : nullptr;
    if (!ls.ok() && ls.why != Why::NotFound)
        return ls.fail == Fail::Failed ? say(Why::NoSuchFolder, parent) : st;
    if (!e) {
        // A new name in a folder that is there, on a writable drive, and still 'U'.
        if (op == Op::Put || op == Op::Mkdir)
            return st.reply == ans::Failed ? say(Why::CommandRefused) : st;
        return say(op == Op::List || op == Op::Cd ? Why::NoSuchFolder : Why::NoSuchFile);
    }
    bool read_only = e->attributes & attr::ReadOnly;
    if (op == Op::Mkdir)
        return say(Why::AlreadyThere);
    if (op == Op::Get && e->directory)
        return say(Why::IsDirectoryUseR);
    if (op == Op::Sum && e->directory)
        return say(Why::IsDirectory);
    if ((op == Op::Get || op == Op::Stat) && !e->directory && e->size == kTooLarge)
        return say(Why::TooLarge);
    if (op == Op::Rm && e->directory) {
        std::vector<Entry> inside;
        if (s.list(path, &inside).ok() &&
            std::any_of(inside.begin(), inside.end(), [](const Entry& i) { return i.name != "." && i.name != ".."; }))
            return say(Why::NotEmpty);
    }
    if (read_only && among({Op::Rm, Op::Put, Op::Touch, Op::Mv}))
        return say(e->directory ? Why::ReadOnlyFolder : Why::ReadOnlyFile);
    // Present, writable, and still 'U': the command itself is refused.
    return st.reply == ans::Failed ? say(Why::CommandRefused) : st;
}

} // namespace client
