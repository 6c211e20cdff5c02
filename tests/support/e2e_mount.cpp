#include "tests/support/e2e_mount.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/e2e_process.h"
#include "tests/support/e2e_server.h"

namespace e2e {

bool has_program(const char* name)
{
    const char* path = getenv("PATH");
    std::stringstream ss(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(ss, dir, ':'))
        if (access((dir + "/" + name).c_str(), X_OK) == 0)
            return true;
    return false;
}

void write_file(const std::filesystem::path& p, const std::string& data)
{
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

std::string random_bytes(std::mt19937& rng, size_t n)
{
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng() & 0xFF);
    return s;
}

std::string fuse_missing()
{
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return std::string("/dev/fuse cannot be opened (") + strerror(errno) + ")";
    close(fd);
    return has_program("fusermount3") ? "" : "fusermount3 is not installed (package fuse3)";
}

bool in_mount_table(const std::string& path)
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.find(" " + path + " ") != std::string::npos && line.find("fuse.comdrive") != std::string::npos)
            return true;
    return false;
}

std::string Mount::start(const std::string& line, const std::string& dir, const std::vector<std::string>& options,
                         const std::string& log_dir)
{
    stop();
    dir_ = dir;
    log_dir_ = log_dir;
    std::vector<std::string> args = {COMDRIVE_PATH, "mount", "-l", line, "-f"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(dir);
    pid_ = spawn(args, "", log_dir + "/mount.out", log_dir + "/mount.err");
    if (pid_ <= 0)
        return "comdrive mount could not be started";
    // Generous: the mount first connects over the line.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!in_mount_table(dir)) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return "comdrive mount ended: " + errors();
        }
        if (std::chrono::steady_clock::now() > end)
            return "comdrive mount did not stand within 60 s: " + errors();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
}

int Mount::stop()
{
    if (pid_ <= 0)
        return -1;
    pid_t p = spawn({"/bin/sh", "-c", "fusermount3 -u -z '" + dir_ + "'"}, "", "/dev/null", "/dev/null");
    if (p > 0)
        wait_for(p, 30000);
    // An unmount ends the mount by itself, after its last uploads.
    int status = wait_for(pid_, 60000);
    pid_ = -1;
    return status;
}

std::string Mount::errors() const { return read_file(log_dir_ + "/mount.err"); }

} // namespace e2e
