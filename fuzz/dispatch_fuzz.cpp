// Fuzz target: the command loop with its handlers, fed by the line.
//
// The stand-in PC is booted once with a scripted peer on COM1's connector;
// drive C: is a temporary directory with a few files and directories, and a
// directory beside it holds a canary that no command may read, change or
// list around. Each input is everything the client says: command blocks,
// the start byte and answers of a download, the blocks of an upload, noise.
// MainReceiveFunction runs on it from the start of the loop to its end. The
// operator's ESC is pressed whenever the line has run dry (every byte read
// by the driver, nothing waiting in the UART), so the loop serves the whole
// input, and every wait that would run into a time limit (a stream's answer,
// the next command) ends at once instead; the loop then ends as the operator
// would end it. The settings are those of a configured server: COM1 at
// 115200 baud, the smallest transfer buffer (so that a listing or a file
// takes several blocks), a close name and one service alias.
//
// After each input the canary's directory must be as it was, and the drive
// is laid out afresh.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pc/bios.h"
#include "pc/bus.h"
#include "pc/conio.h"
#include "pc/dosfs.h"
#include "pc/line_pair.h"
#include "pc/machine.h"
#include "pc/uart16550.h"
#include "src/gui_util.h"
#include "src/hdl/serial.h"
#include "src/initser.h"
#include "src/lowlvlio.h"
#include "src/server.h"

namespace {

constexpr uint16_t KEY_ESC = 0x011B;
constexpr int64_t RING_STUCK_NS = 20'000'000;   // bytes left in the ring this long: stop anyway

// Presses ESC whenever the line has run dry.
class Stopper : public pc::EventSource {
public:
    std::shared_ptr<pc::ScriptPeer> line;
    bool armed = false;
    int64_t dry_since = 0;      // when the peer's bytes were all taken, 0: not yet

    bool dry(int64_t now)
    {
        if (!armed || line->pending() != 0)
            return false;
        if (dry_since == 0)
            dry_since = now;
        pc::Uart16550* uart = pc::com_uart(0);
        if (uart != nullptr && uart->rx_fifo_count() != 0)
            return false;
        bool ring_empty = hSerialPort == nullptr || hSerialPort->port->rxQueue.count == 0;
        return ring_empty || now - dry_since > RING_STUCK_NS;
    }
    void collect(std::vector<pollfd>&, int64_t* deadline_ns) override
    {
        int64_t now = pc::monotonic_ns();
        if (dry(now))
            *deadline_ns = now;
        // What the server sends is not looked at; it must not pile up.
        if (line->tx_.size() > 65536)
            line->tx_.clear();
    }
    void service(int64_t now_ns) override
    {
        if (dry(now_ns))
            pc::bios_push_key(KEY_ESC);    // a full keyboard buffer drops it
    }
};

Stopper* g_stopper;
std::shared_ptr<pc::ScriptPeer> g_line;
std::string g_base, g_drive, g_outside, g_canary;
struct stat g_canary_st;
unsigned g_outside_entries, g_base_entries;
ServiceRec g_services[1] = {{"DOCS", "C:\\SUB"}};

void record_pause(unsigned) { pc::pump(); }

void put(const std::string& p, const char* data)
{
    int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0)
        return;
    if (write(fd, data, strlen(data)) < 0) {}
    close(fd);
}

bool g_keep_top = true;     // the drive's own directory stays: the mapping holds it

int rm_entry(const char* p, const struct stat*, int type, struct FTW* ftw)
{
    if (ftw->level == 0 && g_keep_top)
        return 0;
    if (type == FTW_DP || type == FTW_D)
        chmod(p, 0755);
    return remove(p);
}

unsigned count_entries(const std::string& dir)
{
    unsigned n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (readdir(d))
            n++;
        closedir(d);
    }
    return n;
}

void build_drive()
{
    nftw(g_drive.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
    mkdir(g_drive.c_str(), 0755);
    chmod(g_drive.c_str(), 0755);
    std::string c = g_drive + "/";
    mkdir((c + "sub").c_str(), 0755);
    mkdir((c + "sub/deep").c_str(), 0755);
    put(c + "top.txt", "the top file, a few bytes long\r\n");
    put(c + "sub/file.txt", "inside");
    std::string big(3000, 'x');     // three blocks of the smallest buffer
    put(c + "sub/big.bin", big.c_str());
    if (symlink(g_canary.c_str(), (c + "abs_link").c_str())) {}
    if (symlink("../outside", (c + "dir_out").c_str())) {}
}

void setup()
{
    // Log mode writes the log lines to standard output: away with them,
    // unless FUZZ_LOG is set (to read what one input did).
    pc::console_init(pc::ConsoleMode::Log);
    int null = getenv("FUZZ_LOG") ? -1 : open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ndeb = 5;                   // every log line is formatted, with the fuzzed text in it
    LinkPause = record_pause;

    char tmpl[] = "/tmp/dispatch_fuzz.XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    g_base = tmpl;
    g_drive = g_base + "/c";
    g_outside = g_base + "/outside";
    g_canary = g_outside + "/canary.txt";
    mkdir(g_outside.c_str(), 0755);
    put(g_canary, "CANARY");
    struct timespec old[2] = {{946684800, 0}, {946684800, 0}};
    utimensat(AT_FDCWD, g_canary.c_str(), old, 0);
    stat(g_canary.c_str(), &g_canary_st);
    build_drive();
    std::string err;
    if (!pc::dosfs_map_drive('C', g_drive, &err))
        abort();
    g_outside_entries = count_entries(g_outside);
    g_base_entries = count_entries(g_base);
    atexit([] {
        g_keep_top = false;
        nftw(g_base.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
    });

    PortId = 0;
    portspeed = 1152;
    BufferSize = 1024;
    strcpy(CloseCmd, "QUIT");
    service = g_services;
    Serv_num = 1;
    memset(drive_char, 0, sizeof drive_char);
    drive_char['C' - 'A'] = DRIVE_PRESENT;

    pc::machine_init();
    g_line = std::make_shared<pc::ScriptPeer>();
    pc::attach_line(0, pc::ScriptPeer::line(g_line));
    g_stopper = new Stopper;
    g_stopper->line = g_line;
    pc::bus_add_source(g_stopper);
}

void check_outside()
{
    struct stat st;
    if (stat(g_canary.c_str(), &st) != 0)
        __builtin_trap();
    if (st.st_mtime != g_canary_st.st_mtime || st.st_atime != g_canary_st.st_atime ||
        st.st_mode != g_canary_st.st_mode || st.st_size != g_canary_st.st_size)
        __builtin_trap();
    if (count_entries(g_outside) != g_outside_entries || count_entries(g_base) != g_base_entries)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;

    terminate = 0;
    renamefromname[0] = '\0';
    pc::keyboard_clear();
    g_line->clear_pending();
    g_line->take_sent();
    g_line->push(std::vector<uint8_t>(data, data + size));
    g_stopper->dry_since = 0;
    g_stopper->armed = true;
    pc::bus_kick();

    MainReceiveFunction();

    g_stopper->armed = false;
    // The loop's end gives the port and the buffer back.
    if (looprunning || hSerialPort != nullptr)
        __builtin_trap();
    check_outside();
    build_drive();
    return 0;
}
