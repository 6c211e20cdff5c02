// uucplock: LCK..NAME files.
//
// Divisions: names, the registry of held locks, taking and giving back.
#include "serial/uucplock.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <mutex>
#include <set>
#include <unistd.h>

namespace serial {
namespace {

// ---- names ------------------------------------------------------------------

const char* named_lock_dir()
{
    const char* d = getenv("COMDRIVE_LOCK_DIR");
    return d && *d ? d : nullptr;
}

std::string lock_dir()
{
    const char* d = named_lock_dir();
    return d ? d : "/run/lock";
}

// A pseudo-terminal's slave (Unix 98 majors 136 to 143). Its number is handed
// out anew all the time, so a lock file that a killed program left (or one
// whose pid has been given to another process since) would refuse a later,
// unrelated terminal; no other program finds a pty by a fixed name either.
// Such lines get a lock file only in a lock directory named for the purpose
// (tests let a pseudo-terminal stand in for a serial device).
bool pty_slave(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 &&
           major(st.st_rdev) <= 143;
}

// ---- the registry of held locks ---------------------------------------------

// Lock files this process holds, removed at exit in case no destructor runs
// (a program that ends through exit() from a signal's path).
std::mutex g_mutex;
std::set<std::string>* g_held = nullptr;

void remove_held()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_held)
        for (const std::string& f : *g_held)
            unlink(f.c_str());
}

void hold(const std::string& f)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_held) {
        g_held = new std::set<std::string>;
        atexit(remove_held);
    }
    g_held->insert(f);
}

void unhold(const std::string& f)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_held)
        g_held->erase(f);
}

bool held(const std::string& f)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_held && g_held->count(f);
}

// The pid a lock file names; 0 when it names none.
long owner_of(const std::string& f)
{
    int fd = open(f.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[32] = {};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return 0;
    long pid = strtol(buf, nullptr, 10);
    return pid > 0 && pid <= INT_MAX ? pid : 0;
}

bool alive(long pid)
{
    return kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

} // namespace

std::string uucp_lock_file(const std::string& path)
{
    char real[PATH_MAX];
    std::string dev = realpath(path.c_str(), real) ? real : path;
    // The name below /dev, a slash in it written as "_" (LCK..pts_3).
    size_t from = dev.rfind("/dev/", 0) == 0 ? 5 : dev.rfind('/') + 1;
    std::string name = dev.substr(from);
    for (char& c : name)
        if (c == '/')
            c = '_';
    return lock_dir() + "/LCK.." + name;
}

// ---- taking and giving back -------------------------------------------------

bool UucpLock::acquire(const std::string& path, std::string* error)
{
    release();
    if (!named_lock_dir() && pty_slave(path))
        return true;
    std::string f = uucp_lock_file(path);
    char pid[16];
    int len = snprintf(pid, sizeof pid, "%10ld\n", long(getpid()));
    for (int attempt = 0; attempt < 2; attempt++) {
        int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            bool ok = write(fd, pid, size_t(len)) == len;
            close(fd);
            if (!ok) {
                unlink(f.c_str());
                return true;                 // a full disk: no lock file, as without a directory
            }
            file_ = f;
            hold(f);
            return true;
        }
        if (errno != EEXIST)
            return true;                     // no directory, or not ours to write: no lock file
        long owner = owner_of(f);
        if (owner == getpid() && held(f))
            return true;                     // ours already: the device's own lock decides
        if (owner > 0 && owner != getpid() && alive(owner)) {
            *error = path + " is in use by process " + std::to_string(owner) + " (its lock file " + f + ")";
            return false;
        }
        // Stale (its process is gone), empty or unreadable: taken over.
        if (unlink(f.c_str()) != 0 && errno != ENOENT) {
            *error = "cannot remove the stale lock file " + f + ": " + strerror(errno);
            return false;
        }
    }
    *error = path + " is being locked by another program at the same moment (" + f + ")";
    return false;
}

void UucpLock::release()
{
    if (file_.empty())
        return;
    // Only a file that still names us: never another program's.
    if (owner_of(file_) == getpid())
        unlink(file_.c_str());
    unhold(file_);
    file_.clear();
}

} // namespace serial
