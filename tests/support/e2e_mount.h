// e2e_mount: comdrive mount for end-to-end tests: whether FUSE can be used
// here, a mount in the foreground that is detached again however the test
// ends, and files to move through it.
#pragma once
#include <filesystem>
#include <random>
#include <string>
#include <vector>
#include <sys/types.h>

namespace e2e {

// Why the mount cannot be tested here, or "".
std::string fuse_missing();
// Whether a comdrive mount stands at path now.
bool in_mount_table(const std::string& path);
// Whether a program of that name is on PATH.
bool has_program(const char* name);
// Writes a file, making its directories first.
void write_file(const std::filesystem::path& p, const std::string& data);
// n bytes of any value.
std::string random_bytes(std::mt19937& rng, size_t n);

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
