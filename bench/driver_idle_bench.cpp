// driver_idle: the CPU time a process spends while it waits in the driver
// for bytes that do not come (ReadComm with a time-out, which waits in 1 ms
// steps through the stand-in PC's idle wait). Reports; asserts nothing.
//   driver_idle_bench [--smoke] [SECONDS]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>

#include "pc/bus.h"
#include "pc/line_pair.h"
#include "pc/machine.h"
#include "src/hdl/ser_itf.h"

static double CpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int main(int argc, char** argv)
{
    unsigned seconds = 10;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--smoke") == 0)
            seconds = 1;
        else
            seconds = unsigned(std::strtoul(argv[i], nullptr, 10));
    }

    // A port set up as the link sets it up, its far end an idle UART.
    pc::machine_init();
    auto cable = pc::connect_com_pair(0, 1);
    HCOMM h = OpenComm(0x3F8, nullptr);
    if (!h)
        return 1;
    RS_Setup s{};
    s.version = RS_SETUP_VERSION;
    s.size = RS_SETUP_SIZE;
    s.mask = 0xBF;
    s.speed = 1152;
    s.dataBits = 3;
    s.hsMode = 5;
    s.txSize = 2048;
    s.rxSize = 2048;
    if (SetupComm(h, &s) != RS_OK)
        return 1;

    uint8_t buf[16];
    double cpu0 = CpuSeconds();
    int64_t t0 = pc::monotonic_ns();
    for (unsigned i = 0; i < seconds; i++) {
        uint16_t n = 0;
        ReadComm(h, buf, sizeof buf, &n, 1000);
    }
    int64_t t1 = pc::monotonic_ns();
    double cpu = CpuSeconds() - cpu0;
    double wall = double(t1 - t0) / 1e9;
    CloseComm(h);
    std::printf("driver_idle: %.2f%% of a core (%.3f s CPU in %.1f s)\n", 100.0 * cpu / wall, cpu, wall);
    return 0;
}
