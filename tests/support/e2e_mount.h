// e2e_mount: comdrive mount for end-to-end tests: whether FUSE can be used
// here, and a mount in the foreground that is detached again however the
// test ends.
#pragma once
#include <string>
#include <vector>
#include <sys/types.h>

namespace e2e {

// Why the mount cannot be tested here, or "".
std::string fuse_missing();
// Whether a comdrive mount stands at path now.
bool in_mount_table(const std::string& path);

class Mount {
public:
    Mount() = default;
    ~Mount() { stop(); }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    // Mounts the line on dir in the foreground (comdrive mount -l LINE -f
    // OPTIONS... DIR), its output in log_dir/mount.out and mount.err; waits
    // until the mount stands. "" then, else why it did not.
    std::string start(const std::string& line, const std::string& dir, const std::vector<std::string>& options,
                      const std::string& log_dir);
    // Unmounts and waits for the mount to end: its exit status, -1 when it
    // was not running or did not end by itself.
    int stop();
    // What it has written on standard error so far.
    std::string errors() const;

private:
    std::string dir_, log_dir_;
    pid_t pid_ = -1;
};

} // namespace e2e
