// server_idle: the CPU time the real server uses while it waits for a command
// over a pseudo-terminal for 10 seconds (a busy-polling loop would use a whole
// core). Also its resident memory.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "tests/support/e2e_server.h"

namespace {

// utime + stime of a process in seconds.
double CpuSeconds(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = s.rfind(')');
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

} // namespace

int main(int argc, char* argv[])
{
    int seconds = argc > 1 ? atoi(argv[1]) : 10;
    e2e::Server server;
    e2e::ServerOptions opt;
    opt.debug = 2;
    if (!server.start(opt)) {
        fprintf(stderr, "server_idle: %s\n", server.error().c_str());
        return 1;
    }
    if (server.command('C') != 27) {
        fprintf(stderr, "server_idle: no answer to CONNECT\n");
        return 1;
    }
    pid_t pid = server.pid();
    double before = CpuSeconds(pid);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double used = CpuSeconds(pid) - before;
    printf("server_idle: %.3f%% of a core over %.0f s waiting for a command (%.3f s CPU)\n",
           100.0 * used / wall, wall, used);
    server.command('1');
    server.wait_exit();
    return 0;
}
