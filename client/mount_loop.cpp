// mount: the loop of a FUSE mount over one session. Everything runs on one
// thread: the loop takes the kernel's requests one at a time and, between them,
// keeps an open download stream moving and retries uploads. It ends on unmount,
// on a signal, or when a lazy unmount has detached the mount.
//
// Divisions: the mount table, options, the loop, unmount.
#define FUSE_USE_VERSION 31
#include "client/mount.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <fuse.h>
#include <fuse_lowlevel.h>

#include "client/mount_ops.h"

extern char** environ;

namespace client {

namespace {

using mount::Clock;

std::atomic<bool> g_stop{false};

// At most this many descriptors for cache files nobody has open, however
// high the process's limit.
constexpr rlim_t kMostIdleFds = 4096;

void on_stop_signal(int) { g_stop = true; }

// ---- the mount table --------------------------------------------------------

bool mounted(const std::string& id)
{
    std::ifstream in("/proc/self/mountinfo");
    if (!in)
        return true;   // cannot tell (no descriptor to spare): no reason to end
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, id.size() + 1, id + " ") == 0)
            return true;
    return false;
}

} // namespace

std::string mount_id(std::istream& in, const std::string& mountpoint)
{
    std::string line, id;
    std::string escaped;
    for (char c : mountpoint) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char b[8];
            snprintf(b, sizeof b, "\\%03o", static_cast<unsigned char>(c));
            escaped += b;
        } else {
            escaped += c;
        }
    }
    while (std::getline(in, line)) {
        // id parent major:minor root mountpoint options ... - fstype source options
        std::vector<std::string> f;
        size_t i = 0;
        while (i < line.size() && f.size() < 5) {
            size_t j = line.find(' ', i);
            if (j == std::string::npos)
                j = line.size();
            f.push_back(line.substr(i, j - i));
            i = j + 1;
        }
        size_t dash = line.find(" - ");
        if (f.size() == 5 && f[4] == escaped && dash != std::string::npos &&
            line.compare(dash + 3, 13, "fuse.comdrive") == 0)
            id = f[0];
    }
    return id;
}

// ---- options ----------------------------------------------------------------

bool parse_mount_options(const std::string& text, MountOptions* o, std::string* error)
{
    size_t i = 0;
    while (i <= text.size()) {
        size_t j = text.find(',', i);
        if (j == std::string::npos)
            j = text.size();
        std::string opt = text.substr(i, j - i);
        i = j + 1;
        if (opt.empty())
            continue;
        if (opt == "ro") {
            o->read_only = true;
        } else if (opt == "rw") {
            o->read_only = false;
        } else if (opt == "verify") {
            o->verify = true;
        } else if (opt.rfind("cache=", 0) == 0) {
            char* end = nullptr;
            double v = strtod(opt.c_str() + 6, &end);
            if (opt.size() == 6 || *end || v < 0 || v > 86400) {
                *error = "-o cache=SECONDS takes a number of seconds from 0 to 86400, not '" + opt.substr(6) + "'";
                return false;
            }
            o->cache_seconds = v;
        } else {
            o->fuse_options.push_back(opt);
        }
    }
    return true;
}

// ---- the loop ---------------------------------------------------------------

int run_mount(Session& s, const MountOptions& o_in)
{
    MountOptions o = o_in;
    if (o.debug)
        o.foreground = true;
    char* real = realpath(o.mountpoint.c_str(), nullptr);
    if (!real) {
        fprintf(stderr, "comdrive: mount: %s: %s\n", o.mountpoint.c_str(), strerror(errno));
        return 1;
    }
    std::string mountpoint = real;
    free(real);
    mount::Fs fsys(s, o);
    std::string error;
    if (!fsys.make_cache_dir(&error)) {
        fprintf(stderr, "comdrive: mount: %s\n", error.c_str());
        return 1;
    }
    // A cached file holds a descriptor: take all the process may have, and
    // keep a quarter of it for files nobody has open.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        if (rl.rlim_cur < rl.rlim_max) {
            rl.rlim_cur = rl.rlim_max;
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
                getrlimit(RLIMIT_NOFILE, &rl);
        }
        fsys.set_idle_fds(static_cast<size_t>(std::clamp<rlim_t>(rl.rlim_cur / 4, 4, kMostIdleFds)));
    }
    std::string source = o.line;
    std::replace(source.begin(), source.end(), ',', '_');
    std::string opts = "fsname=comdrive:" + source + ",subtype=comdrive,default_permissions";
    if (o.read_only)
        opts += ",ro";
    for (const std::string& x : o.fuse_options)
        opts += "," + x;
    std::vector<std::string> args = {"comdrive", "-o", opts};
    if (o.debug)
        args.push_back("-d");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    fuse_args fa = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    fuse_operations ops = mount::make_ops();
    fuse* f = fuse_new(&fa, &ops, sizeof ops, &fsys);
    fuse_opt_free_args(&fa);
    if (!f) {
        fsys.finish();
        return 1;
    }
    if (fuse_mount(f, mountpoint.c_str()) != 0) {
        fuse_destroy(f);
        fsys.finish();
        return 1;
    }
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::string id = mount_id(mountinfo, mountpoint);
    if (fuse_daemonize(o.foreground) != 0) {
        fuse_unmount(f);
        fuse_destroy(f);
        fsys.finish();
        return 1;
    }
    if (!o.foreground)
        openlog("comdrive", LOG_PID, LOG_USER);
    // Our own handlers: a signal also cuts short a wait on the line.
    g_stop = false;
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    s.line().set_interrupt_flag(&g_stop);

    fuse_session* se = fuse_get_session(f);
    int ffd = fuse_session_fd(se);
    fuse_buf buf{};
    auto last_check = Clock::now();
    bool detached = false;
    std::string why;   // set when the mount ends other than by an unmount or a signal
    while (!fuse_session_exited(se) && !g_stop) {
        pollfd p[2] = {{ffd, POLLIN, 0}, {fsys.line_fd(), POLLIN, 0}};
        bool watch_line = fsys.streaming() && !fsys.held();
        int r = poll(p, watch_line ? 2 : 1, fsys.streaming() && fsys.held() ? 250 : 1000);
        if (r < 0 && errno != EINTR) {
            why = std::string("cannot wait for requests: ") + strerror(errno);
            break;
        }
        if (watch_line && (p[1].revents & (POLLIN | POLLHUP | POLLERR)))
            fsys.pump();
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            int res = fuse_session_receive_buf(se, &buf);
            if (res == -EINTR || res == -EAGAIN)
                continue;
            if (res < 0)
                why = std::string("cannot read the kernel's requests: ") + strerror(-res);
            if (res <= 0)
                break;   // 0: unmounted
            fuse_session_process_buf(se, &buf);
        }
        fsys.tick();
        if (Clock::now() - last_check >= std::chrono::seconds(1)) {
            last_check = Clock::now();
            if (!id.empty() && !mounted(id)) {
                detached = true;   // a lazy unmount with files still open
                break;
            }
        }
    }
    free(buf.mem);
    s.line().set_interrupt_flag(nullptr);
    g_stop = false;
    if (!why.empty())
        fsys.say("mount of " + mountpoint + " ends: " + why);
    int status = why.empty() ? 0 : 1;
    if (fsys.finish() > 0)
        status = kMountUndelivered;
    if (detached) {
        // It is unmounted already: FUSE's complaint that it cannot is noise.
        mount::Fd saved(dup(STDERR_FILENO));
        mount::Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (null)
            dup2(null.get(), STDERR_FILENO);
        fuse_unmount(f);
        if (saved)
            dup2(saved.get(), STDERR_FILENO);
    } else {
        fuse_unmount(f);
    }
    fuse_destroy(f);
    return status;
}

// ---- unmount ----------------------------------------------------------------

int run_umount(const std::string& mountpoint)
{
    auto run = [&](std::vector<std::string> args) {
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid;
        if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            return -1;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    int r = run({"fusermount3", "-u", "-q", mountpoint});
    if (r == 0)
        return 0;
    if (r < 0) {
        fprintf(stderr, "comdrive: umount: cannot run fusermount3 (is the fuse3 package installed?)\n");
        return 1;
    }
    // Busy (a file is open, or a shell stands in it): detach it now; the
    // mount's process sees that and ends.
    r = run({"fusermount3", "-u", "-z", mountpoint});
    return r == 0 ? 0 : 1;
}

} // namespace client
