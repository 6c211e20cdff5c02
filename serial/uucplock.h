// uucplock: the lock file other serial programs honour (minicom, picocom,
// screen, the UUCP tools): LCK..NAME in the lock directory, holding the
// owner's pid as ten digits and a newline. A lock whose process is gone is
// stale and taken over. The file goes when its owner closes the port, and at
// the program's exit however it ends normally (a signal that ends the
// program through exit() included).
//
// The directory is /run/lock, or the one named in COMDRIVE_LOCK_DIR (for
// tests). A pseudo-terminal gets a lock file only in a directory named so:
// its number is reused all the time, and a lock left behind would refuse an
// unrelated terminal later. Where it does not exist or may not be written, the port is used
// without a lock file, as other serial programs do; flock and TIOCEXCL
// still keep it for one user.
#pragma once
#include <string>

namespace serial {

class UucpLock {
public:
    UucpLock() = default;
    UucpLock(const UucpLock&) = delete;
    UucpLock& operator=(const UucpLock&) = delete;
    ~UucpLock() { release(); }

    // Locks the device at path (a link is followed to the device it names).
    // False with a one-line reason when another live process holds it.
    bool acquire(const std::string& path, std::string* error);
    void release();
    const std::string& file() const { return file_; }   // the lock file held, or empty

private:
    std::string file_;
};

// The lock file a device's lock would be: LCK.. and the device's name below
// /dev, a slash in it written as "_" (for messages and tests).
std::string uucp_lock_file(const std::string& path);

} // namespace serial
