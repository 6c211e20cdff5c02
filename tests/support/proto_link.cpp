// proto_link: the bench for the transfer protocol's tests (see the header).
//
// Divisions: peer, fixture, temporary drive.
#include "tests/support/proto_link.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <fcntl.h>
#include <unistd.h>

#include "pc/bios.h"
#include "pc/conio.h"
#include "pc/dosfs.h"
#include "pc/machine.h"
#include "src/gui_util.h"
#include "src/lowlvlio.h"

namespace proto {

namespace {

// Runs the link code against a simulated peer inside one process and on model time. SetUp()
// catches standard output in a file, swaps the pause function for a recording one, and puts a Peer
// on the bus at the far end of the line. From then on the pumped bus calls the Peer, which fires
// its timers, sorts what was sent into blocks and single bytes, and hands each to the test's
// reaction. TearDown() must undo the process-wide state, because the next test shares it.
std::vector<unsigned>* g_pauses = nullptr;  // the running test's record of pauses
int64_t g_shift_ms = 0;                     // how far the tests moved the BIOS clock

// Stands in for delay() in the repeat schedules: the pause is recorded, the
// machine pumped once, and no time is spent.
void record_pause(unsigned ms)
{
    if (g_pauses)
        g_pauses->push_back(ms);
    pc::pump();
}

constexpr uint16_t COM1_BASE = 0x3F8;
constexpr uint16_t SPEED_115200 = 1152;
constexpr uint16_t KEY_ESC = 0x011B;        // scan code 1, character 27

} // namespace

int64_t clock_shift_ms() { return g_shift_ms; }

// ---- peer -------------------------------------------------------------------

Peer::Peer(std::shared_ptr<pc::ScriptPeer> line) : line_(std::move(line)) {}

// The bus was given a bare pointer to this object, so it has to be taken off before the object
// goes.
Peer::~Peer() { pc::bus_remove_source(this); }

void Peer::send(const Bytes& data, int after_ms)
{
    // The delay is widened before it is multiplied: 3000 ms is 3,000,000,000 ns, too much for a
    // 32-bit int. Zero or a negative delay passes 0 as the time.
    int64_t at = after_ms > 0 ? pc::monotonic_ns() + int64_t(after_ms) * 1000000 : 0;
    line_->push(data, pc::LINE_ERR_NONE, at);
    pc::bus_kick();
}

void Peer::at(int ms, std::function<void()> fn)
{
    timers_.push_back(Timer{pc::monotonic_ns() + int64_t(ms) * 1000000, std::move(fn)});
    pc::bus_kick();
}

void Peer::shift_clock(int64_t ms)
{
    // Shifts add up and the clock is given the total: 1000 and then 500 leave it 1500 ms ahead.
    g_shift_ms += ms;
    pc::bios_clock_offset_ms(g_shift_ms);
}

std::vector<uint8_t> Peer::answers() const
{
    std::vector<uint8_t> out;
    for (const Item& it : items)
        if (!it.is_block)
            out.push_back(it.byte);
    return out;
}

std::vector<Block> Peer::blocks() const
{
    std::vector<Block> out;
    for (const Item& it : items)
        if (it.is_block)
            out.push_back(it.block);
    return out;
}

void Peer::collect(std::vector<pollfd>&, int64_t* deadline_ns)
{
    // Only ever lowers the deadline, to the earliest timer due; without timers it stays as the
    // caller set it.
    for (const Timer& t : timers_)
        *deadline_ns = std::min(*deadline_ns, t.due_ns);
}

void Peer::service(int64_t now_ns)
{
    if (busy_)
        return;                 // a reaction that pumps must not re-enter
    busy_ = true;

    // Due timers are moved out before any of them runs, because a callback may call at() and grow
    // timers_, which would invalidate the iterator. A timer added that way waits for a later call.
    std::vector<Timer> due;
    for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->due_ns <= now_ns) {
            due.push_back(std::move(*it));
            it = timers_.erase(it);
        } else {
            ++it;
        }
    }
    for (Timer& t : due)
        t.fn();

    Bytes fresh = line_->take_sent();
    received.insert(received.end(), fresh.begin(), fresh.end());
    inbuf_.insert(inbuf_.end(), fresh.begin(), fresh.end());
    size_t at = 0;
    while (at < inbuf_.size()) {
        Item item;
        // An 'F' is taken as the start of a block, any other byte as an answer of its own. With 27
        // F T in the buffer, 27 becomes an item and the two bytes of the unfinished block wait for
        // more.
        if (inbuf_[at] == 'F') {
            size_t used = parse_block(inbuf_.data() + at, inbuf_.size() - at, &item.block);
            if (used == 0)
                break;          // the rest of the block is still on its way
            item.is_block = true;
            item.byte = 'F';
            at += used;
        } else {
            item.byte = inbuf_[at++];
        }
        // The item is stored before the reaction runs, so a reaction that looks at items finds the
        // current one there as well.
        items.push_back(item);
        if (react)
            react(*this, items.back());
    }
    inbuf_.erase(inbuf_.begin(), inbuf_.begin() + long(at));
    busy_ = false;
}

// ---- fixture ----------------------------------------------------------------

void LinkTest::SetUp()
{
    static bool console_ready = false;
    if (!console_ready) {
        pc::console_init(pc::ConsoleMode::Log);
        console_ready = true;
    }
    ndeb = 5;
    terminate = 0;

    // The log goes to standard output in log mode: catch it in a file.
    fflush(stdout);
    char path[] = "/tmp/proto_log.XXXXXX";
    capture_fd_ = mkstemp(path);
    ASSERT_GE(capture_fd_, 0);
    unlink(path);       // nothing is left behind, even by a test that aborts
    saved_stdout_ = dup(STDOUT_FILENO);
    // From here on, text written to standard output lands in the capture file. The flush above
    // keeps text buffered earlier out of it.
    dup2(capture_fd_, STDOUT_FILENO);

    g_shift_ms = 0;
    pc::bios_clock_offset_ms(0);
    pauses.clear();
    g_pauses = &pauses;
    LinkPause = record_pause;

    pc::machine_init();
    // The link's time limits, the peer's timers and the BIOS clock all run on
    // model time: the order of events does not depend on the host's load.
    pc::sim_time_start();
    line = std::make_shared<pc::ScriptPeer>();
    pc::attach_line(0, pc::ScriptPeer::line(line));
    peer = std::make_unique<Peer>(line);
    pc::bus_add_source(peer.get());

    // A test that clears open_link gets the whole bench with the port still closed and calls
    // open() itself.
    if (open_link)
        open();
}

void LinkTest::open()
{
    ASSERT_TRUE(ConnectToPort(COM1_BASE, SPEED_115200));
}

void LinkTest::TearDown()
{
    ClosePorts();
    peer.reset();
    // Keys left over, such as an Esc nobody read, would reach the next test. bioskey(1) only
    // looks, so bioskey(0), which waits for a key, is called only when there is one.
    while (bioskey(1))
        bioskey(0);
    terminate = 0;
    LinkPause = delay;
    g_pauses = nullptr;
    g_shift_ms = 0;
    pc::bios_clock_offset_ms(0);

    // Flushed while standard output still points at the capture file, so the last buffered lines
    // go there and not to the real output.
    fflush(stdout);
    if (saved_stdout_ >= 0) {
        dup2(saved_stdout_, STDOUT_FILENO);
        close(saved_stdout_);
        saved_stdout_ = -1;
    }
    if (capture_fd_ >= 0) {
        // Printed after standard output is restored, so the log of a failed test reaches the real
        // output, and before the capture file closes, since log_text() still reads from it.
        if (HasFailure())
            fprintf(stdout, "---- server log ----\n%s--------------------\n", log_text().c_str());
        close(capture_fd_);
        capture_fd_ = -1;
    }
}

std::string LinkTest::log_text()
{
    fflush(stdout);
    std::string out;
    char chunk[4096];
    off_t at = 0;
    // pread() takes its own offset. The capture descriptor shares its file position with standard
    // output, so a plain read with a seek would move the place where the server writes next.
    for (ssize_t n; capture_fd_ >= 0 && (n = pread(capture_fd_, chunk, sizeof chunk, at)) > 0; at += n)
        out.append(chunk, size_t(n));
    return out;
}

std::vector<std::string> LinkTest::log()
{
    std::vector<std::string> lines;
    std::istringstream in(log_text());
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

int LinkTest::log_count(const std::string& text)
{
    int n = 0;
    // Counts lines, not occurrences: a line that holds the text twice adds one.
    for (const std::string& l : log())
        if (l.find(text) != std::string::npos)
            n++;
    return n;
}

void LinkTest::run_for(int ms) { pc::wait_ms(unsigned(ms)); }

void LinkTest::press_esc() { pc::bios_push_key(KEY_ESC); }

// ---- temporary drive --------------------------------------------------------

TempDrive::TempDrive()
{
    char tmpl[] = "/tmp/proto_drive.XXXXXX";
    const char* d = mkdtemp(tmpl);
    // mkdtemp() fills in the template and returns null on failure. The path is then empty, which
    // the destructor checks before it removes anything.
    dir_ = d ? d : "";
    std::string err;
    if (!pc::dosfs_map_drive('C', dir_, &err))
        ADD_FAILURE() << "drive C: " << err;
}

TempDrive::~TempDrive()
{
    pc::dosfs_unmap_all();
    // The error_code form reports a failed removal without throwing, which would end the program
    // if it left a destructor.
    std::error_code ec;
    if (!dir_.empty())
        std::filesystem::remove_all(dir_, ec);
}

void TempDrive::write(const std::string& rel, const Bytes& data) const
{
    std::filesystem::path p(path(rel));
    // Parent directories are made first, so a test can write A/B.TXT without calling mkdir().
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(path(rel), std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

Bytes TempDrive::read(const std::string& rel) const
{
    std::ifstream in(path(rel), std::ios::binary);
    // A file that cannot be opened gives the same empty result as an empty one.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void TempDrive::mkdir(const std::string& rel) const
{
    std::filesystem::create_directories(path(rel));
}

Bytes pattern(size_t n, uint32_t seed)
{
    Bytes out(n);
    // The same seed gives the same bytes on each run, as unsigned arithmetic wraps. Each byte is
    // the top eight bits of the state, which vary more than the low ones: seed 0 starts at 1,
    // steps to 1015568748 and gives 60 first.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1664525u + 1013904223u;
        out[i] = uint8_t(x >> 24);
    }
    return out;
}

} // namespace proto
