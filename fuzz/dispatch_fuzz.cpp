// Fuzz target: the command loop with its handlers, fed by the line.
//
// The stand-in PC is booted once with a scripted peer on COM1's connector;
// drive C: is a temporary directory with a few files and directories, and a
// directory beside it holds a canary that no command may read, change or
// list around. Each input is everything the client says, in turns (see
// Client): command blocks, the start byte and answers of a download, the
// blocks of an upload, noise. MainReceiveFunction runs on it from the start
// of the loop to its end. Once the last turn has been read, the operator's
// ESC is pressed, so every wait that would run into a time limit (a stream's
// answer, the next command) ends at once instead, and the loop ends as the
// operator would end it. The settings are those of a configured server:
// COM1 at 115200 baud, the smallest transfer buffer (so that a listing or a file
// takes several blocks), a close name and one service alias.
//
// Each input also gets [Access] rules of its own, drawn from a hash of its
// bytes (so a seed keeps its meaning): any of the drives C:, D: (beside it)
// and E: (C:\SUB\DEEP, inside C:) read-only, and none, one or two commands
// disabled.
//
// After each input the canary's directory must be as it was, no file or
// directory of a read-only drive may have changed (a writable drive inside
// it aside), and the drives are laid out afresh.
#include <algorithm>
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
constexpr int64_t RING_STUCK_NS = 20'000'000;   // bytes left in the ring this long: go on anyway
constexpr int64_t NO_ANSWER_NS = 250'000;       // a dry line and no word from the server: go on anyway

// The client's side of the line. The input is cut into turns at each PAUSE
// mark: the first turn goes on the line once the loop has opened the port,
// each further one once the server has read everything before it and said
// something since (a reply, a block sent again), as a client that waits for
// the server would send it, or has kept silent for NO_ANSWER_NS while it
// waits for more. So the bytes after a damaged block are not thrown away by
// the purge that comes before the block is sent again. When every turn is out and the line has run
// dry, the operator's ESC is pressed, again and again, until the loop ends.
const uint8_t PAUSE[3] = {0xF0, 0x0F, 0xF0};

class Client : public pc::EventSource {
public:
    std::shared_ptr<pc::ScriptPeer> line;
    std::vector<std::vector<uint8_t>> turns;
    size_t next = 0;            // the next turn to send
    bool armed = false;
    int64_t dry_since = 0;      // when the peer's bytes were all taken, 0: not yet
    bool heard = false;         // the server sent something since the last turn went out
    size_t tx_seen = 0;

    void start(const uint8_t* data, size_t size)
    {
        turns.assign(1, {});
        for (size_t i = 0; i < size; i++) {
            if (i + sizeof PAUSE <= size && memcmp(data + i, PAUSE, sizeof PAUSE) == 0) {
                turns.emplace_back();
                i += sizeof PAUSE - 1;
            } else {
                turns.back().push_back(data[i]);
            }
        }
        next = 0;
        armed = true;
    }
    void send_turn()
    {
        line->push(turns[next++]);
        dry_since = 0;
        heard = false;
        pc::bus_kick();
    }
    bool dry(int64_t now)
    {
        if (!armed || next == 0 || line->pending() != 0)
            return false;
        if (dry_since == 0)
            dry_since = now;
        pc::Uart16550* uart = pc::com_uart(0);
        if (uart != nullptr && uart->rx_fifo_count() != 0)
            return false;
        bool ring_empty = hSerialPort == nullptr || hSerialPort->port->rxQueue.count == 0;
        return ring_empty || now - dry_since > RING_STUCK_NS;
    }
    void listen()
    {
        // What the server sends is only noticed, not kept.
        if (line->tx_.size() != tx_seen)
            heard = true;
        if (line->tx_.size() > 65536)
            line->tx_.clear();
        tx_seen = line->tx_.size();
    }
    void collect(std::vector<pollfd>&, int64_t* deadline_ns) override
    {
        int64_t now = pc::monotonic_ns();
        listen();
        if (armed && next == 0 && looprunning && hSerialPort != nullptr)
            *deadline_ns = now;
        if (!dry(now))
            return;
        if (next < turns.size() && !heard)
            *deadline_ns = std::min(*deadline_ns, dry_since + NO_ANSWER_NS);
        else
            *deadline_ns = now;
    }
    void service(int64_t now_ns) override
    {
        listen();
        // The first turn waits for the loop to have opened the port: the
        // set-up clears the UART, and whatever came before would be lost.
        if (armed && next == 0 && looprunning && hSerialPort != nullptr) {
            send_turn();
            return;
        }
        if (!dry(now_ns))
            return;
        if (next < turns.size()) {
            if (heard || now_ns - dry_since > NO_ANSWER_NS)
                send_turn();
        } else {
            pc::bios_push_key(KEY_ESC);    // a full keyboard buffer drops it
        }
    }
};

Client* g_client;
std::shared_ptr<pc::ScriptPeer> g_line;
std::string g_base, g_drive, g_outside, g_canary, g_ddrive, g_edrive;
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
    nftw(g_ddrive.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
    chmod(g_ddrive.c_str(), 0755);
    put(g_ddrive + "/d.txt", "on drive D:");
    mkdir((g_ddrive + "/dsub").c_str(), 0755);
    nftw(g_drive.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
    mkdir(g_drive.c_str(), 0755);
    chmod(g_drive.c_str(), 0755);
    std::string c = g_drive + "/";
    mkdir((c + "sub").c_str(), 0755);
    mkdir((c + "sub/deep").c_str(), 0755);
    put(c + "top.txt", "the top file, a few bytes long\r\n");
    put(c + "sub/file.txt", "inside");
    put(c + "sub/deep/e.txt", "on drive E:");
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
    g_ddrive = g_base + "/d";
    g_edrive = g_drive + "/sub/deep";
    mkdir(g_outside.c_str(), 0755);
    mkdir(g_ddrive.c_str(), 0755);
    put(g_canary, "CANARY");
    struct timespec old[2] = {{946684800, 0}, {946684800, 0}};
    utimensat(AT_FDCWD, g_canary.c_str(), old, 0);
    stat(g_canary.c_str(), &g_canary_st);
    build_drive();
    std::string err;
    if (!pc::dosfs_map_drive('C', g_drive, &err) || !pc::dosfs_map_drive('D', g_ddrive, &err) ||
        !pc::dosfs_map_drive('E', g_edrive, &err))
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
    for (char d : {'C', 'D', 'E'})
        drive_char[d - 'A'] = DRIVE_PRESENT;

    pc::machine_init();
    g_line = std::make_shared<pc::ScriptPeer>();
    pc::attach_line(0, pc::ScriptPeer::line(g_line));
    g_client = new Client;
    g_client->line = g_line;
    pc::bus_add_source(g_client);
}

// ---- [Access] ---------------------------------------------------------------

const char kDisablable[] = "LGQSDMFTOAIK1";      // the letters Disable= may name
const struct { char letter; const std::string* dir; } kDrives[] = {
    {'C', &g_drive}, {'D', &g_ddrive}, {'E', &g_edrive},
};

// The rules of one input, from an FNV-1a hash of its bytes.
void draw_access(const uint8_t* data, size_t size)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; i++)
        h = (h ^ data[i]) * 16777619u;
    ReadOnlyDrives = 0;
    for (int i = 0; i < 3; i++)
        if (h & (1u << i))
            ReadOnlyDrives |= 1u << (kDrives[i].letter - 'A');
    h >>= 3;
    DisabledCmds[0] = 0;
    for (int n = int(h % 3), k = 0; k < n; k++) {
        h /= 3;
        char c = kDisablable[h % (sizeof kDisablable - 1)];
        if (!strchr(DisabledCmds, c))
            strncat(DisabledCmds, &c, 1);
        h /= sizeof kDisablable - 1;
    }
}

bool writable_drive_dir(const char* path)
{
    for (const auto& d : kDrives)
        if (!(ReadOnlyDrives & (1u << (d.letter - 'A'))) && *d.dir == path)
            return true;
    return false;
}

std::string g_tree;     // what tree_entry collects
int tree_entry(const char* p, const struct stat* st, int type, struct FTW* ftw)
{
    if (ftw->level > 0 && type == FTW_D && writable_drive_dir(p))
        return FTW_SKIP_SUBTREE;
    g_tree += std::string(p) + " " + std::to_string(st->st_mode) + " " + std::to_string(st->st_size) + " " +
              std::to_string(st->st_mtim.tv_sec) + "." + std::to_string(st->st_mtim.tv_nsec) + " " +
              // the change time also moves with the stored attributes and links
              std::to_string(st->st_ctim.tv_sec) + "." + std::to_string(st->st_ctim.tv_nsec) + "\n";
    if (type == FTW_F) {
        int fd = open(p, O_RDONLY);
        char buf[4096];
        ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf) : 0;
        if (n > 0)
            g_tree.append(buf, size_t(n));
        if (fd >= 0)
            close(fd);
    }
    return FTW_CONTINUE;
}

// Every entry of the read-only drives, with its status and contents.
std::string read_only_trees()
{
    g_tree.clear();
    for (const auto& d : kDrives)
        if (ReadOnlyDrives & (1u << (d.letter - 'A')))
            nftw(d.dir->c_str(), tree_entry, 16, FTW_PHYS | FTW_ACTIONRETVAL);
    return g_tree;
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
    if (getenv("FUZZ_LOG")) fprintf(stderr, "[input %zu]\n", size);

    terminate = 0;
    renamefromname[0] = '\0';
    pc::keyboard_clear();
    g_line->clear_pending();
    g_line->take_sent();
    g_line->tx_.clear();
    g_client->tx_seen = 0;
    g_client->start(data, size);
    draw_access(data, size);
    std::string before = read_only_trees();

    MainReceiveFunction();

    g_client->armed = false;
    // The loop's end gives the port and the buffer back.
    if (looprunning || hSerialPort != nullptr)
        __builtin_trap();
    check_outside();
    if (read_only_trees() != before)
        __builtin_trap();
    build_drive();
    return 0;
}
