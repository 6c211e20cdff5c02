// server_roundtrip: the time from sending one CONNECT block to receiving its
// reply byte, over a pseudo-terminal to the real server; median and spread.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/support/e2e_server.h"

int main(int argc, char* argv[])
{
    int count = argc > 1 ? atoi(argv[1]) : 3000;
    e2e::Server server;
    e2e::ServerOptions opt;
    opt.debug = 1;
    if (!server.start(opt)) {
        fprintf(stderr, "server_roundtrip: %s\n", server.error().c_str());
        return 1;
    }
    std::vector<double> us;
    us.reserve(size_t(count));
    // The block is built once, before the clock starts, so that the figures hold the sending, the
    // server's work and the reply, but not the encoding.
    auto block = e2e::Server::block('C', "");
    for (int i = 0; i < count; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        server.write_bytes(block.data(), block.size());
        // A time-out or a different byte ends the run with status 1 and no figures.
        if (server.read_byte(3000) != 27) {
            fprintf(stderr, "server_roundtrip: no reply to CONNECT %d\n", i);
            return 1;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    // Takes the sample at the rounded-down rank, without interpolation; us must be sorted first.
    // With 3000 samples the median is us[1499] and p99 is us[2969].
    auto at = [&](double q) { return us[size_t(q * double(us.size() - 1))]; };
    printf("server_roundtrip: CONNECT over a pty, %d round trips: median %.0f us, p10 %.0f us, p90 %.0f us, "
           "p99 %.0f us, max %.0f us\n",
           count, at(0.5), at(0.1), at(0.9), at(0.99), us.back());
    // The server is told to end after the figures are printed, so its shutdown is in none of them.
    server.command('1');
    server.wait_exit();
    return 0;
}
