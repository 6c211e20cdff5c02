// driver_throughput: bytes per second from WriteComm through two UART models
// on an unpaced null-modem pair to ReadComm, with the settings the timed byte
// link uses (8N1, RTS/CTS, 2048-byte rings). Reports; asserts nothing.
//   driver_throughput_bench [--smoke] [MEGABYTES]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pc/bus.h"
#include "pc/line_pair.h"
#include "pc/machine.h"
#include "src/hdl/ser_itf.h"
#include "src/hdl/serial.h"

// Interrupt entries, counted on the way into the driver's own entry points.
static uint64_t g_entries = 0;
// The count goes up before the driver's handler runs, so an entry that moves no byte is counted
// too.
static void CountGroup1() { g_entries++; _IsrGroup1(); }
static void CountGroup2() { g_entries++; _IsrGroup2(); }

// Gives back a port that is open and set up, or null with the reason on standard error. When
// SetupComm refuses, the port is closed here, so the caller has nothing to release.
static HCOMM OpenLinkPort(uint16_t base)
{
    uint16_t err = 0;
    HCOMM h = OpenComm(base, &err);
    if (!h) {
        std::fprintf(stderr, "driver_throughput: OpenComm(0x%X) failed: 0x%04X\n", base, err);
        return nullptr;
    }
    RS_Setup s{};
    s.version = RS_SETUP_VERSION;
    s.size = RS_SETUP_SIZE;
    s.mask = 0xBF;
    s.speed = 1152;
    s.dataBits = 3;
    s.hsMode = 5;
    s.txSize = 2048;
    s.rxSize = 2048;
    uint16_t r = SetupComm(h, &s);
    if (r != RS_OK) {
        std::fprintf(stderr, "driver_throughput: SetupComm(0x%X) failed: 0x%04X\n", base, r);
        CloseComm(h);
        return nullptr;
    }
    return h;
}

int main(int argc, char** argv)
{
    size_t megabytes = 64;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--smoke") == 0)
            megabytes = 2;
        else
            megabytes = std::strtoul(argv[i], nullptr, 10);
    }
    const size_t total = megabytes << 20;

    pc::machine_init();
    auto cable = pc::connect_com_pair(0, 1);
    HCOMM tx = OpenLinkPort(0x3F8);
    HCOMM rx = OpenLinkPort(0x2F8);
    if (!tx || !rx)
        return 1;

    // The counters go in after both ports are set up, so g_entries leaves out interrupts raised
    // during the setup. Each passes its interrupt on, or the driver would stop moving bytes.
    setvect(Irq2Int[RS_GroupArray[0].irq], CountGroup1);
    setvect(Irq2Int[RS_GroupArray[1].irq], CountGroup2);

    // Neighbouring bytes differ by 131 modulo 256 (7, 138, 13, ...), so a single lost or doubled
    // byte shows as mismatches in what follows.
    std::vector<uint8_t> block(32768);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = uint8_t(i * 131 + 7);
    uint8_t in[2048];
    size_t sent = 0, received = 0, mismatches = 0, errors = 0;

    int64_t t0 = pc::monotonic_ns();
    // One thread plays both ends in turn, with zero time-outs. The loop ends on bytes received,
    // not sent, so bytes still in the rings are drained and timed.
    while (received < total) {
        if (sent < total) {
            // Both ends index the block modulo its size. After 40000 bytes off is 7232, and at
            // most 25536 bytes are offered before the block starts again.
            size_t off = sent % block.size();
            size_t n = block.size() - off;
            if (n > total - sent)
                n = total - sent;
            // The length is passed as int16_t, and a whole block of 32768 would turn negative.
            if (n > 32767)
                n = 32767;
            uint16_t took = 0;
            WriteComm(tx, block.data() + off, int16_t(n), &took, 0);
            // A write may be cut short, so the position moves by what was taken.
            sent += took;
        }
        uint16_t got = 0;
        if (ReadComm(rx, in, sizeof in, &got, 0) != RS_OK)
            errors++;
        for (uint16_t i = 0; i < got; i++)
            mismatches += in[i] != block[(received + i) % block.size()];
        received += got;
    }
    int64_t t1 = pc::monotonic_ns();

    CloseComm(tx);
    CloseComm(rx);
    double seconds = double(t1 - t0) / 1e9;
    if (mismatches || errors)
        std::fprintf(stderr, "driver_throughput: %zu bytes differ, %zu read errors\n", mismatches, errors);
    std::printf("driver_throughput: %.1f MB/s (%zu MiB in %.2f s)\n",
                double(total) / 1e6 / seconds, megabytes, seconds);
    std::printf("driver_interrupts: %.2f interrupt entries per byte\n", double(g_entries) / double(total));
    return mismatches || errors ? 1 : 0;
}
