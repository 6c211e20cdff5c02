// proto_link: the bench for the transfer protocol's tests. It boots the
// stand-in PC, puts a scripted peer on the far end of COM1's connector, opens
// the link there through the real driver (115200 baud, RTS/CTS), captures the
// server's log lines, and records the long pauses of the repeat schedules
// instead of sleeping through them.
//
// The peer (proto::Peer) runs inside the stand-in PC's event pump, so it acts
// while the code under test waits in its own loops: it collects what the
// server sends as single bytes and whole blocks, lets the test react to each,
// sends bytes now or later, and can move the BIOS clock forward to stand for
// a wait that would otherwise take seconds.
#pragma once
#include <gtest/gtest.h>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "pc/bus.h"
#include "pc/line_pair.h"
#include "tests/support/proto_block.h"

namespace proto {

// One thing the server sent: a single byte, or a block (anything from an 'F').
struct Item {
    bool is_block = false;
    uint8_t byte = 0;           // the byte, or 'F' for a block
    Block block;
    bool is(uint8_t b) const { return !is_block && byte == b; }
};

class Peer : public pc::EventSource {
public:
    explicit Peer(std::shared_ptr<pc::ScriptPeer> line);
    ~Peer() override;

    // Called for each item the server sends, in order, from inside the pump.
    std::function<void(Peer&, const Item&)> react;

    // Bytes toward the server: now, or after ms milliseconds.
    void send(const Bytes& data, int after_ms = 0);
    // Runs fn once, ms milliseconds from now, from inside the pump.
    void at(int ms, std::function<void()> fn);
    // Moves the BIOS clock forward by ms (the link's time limits see it at once).
    void shift_clock(int64_t ms);

    std::vector<Item> items;            // everything the server sent
    Bytes received;                     // the same, byte by byte as it came
    std::vector<uint8_t> answers() const;       // the single bytes among items
    std::vector<Block> blocks() const;          // the blocks among items
    pc::ScriptPeer& line() { return *line_; }

    void collect(std::vector<pollfd>& fds, int64_t* deadline_ns) override;
    void service(int64_t now_ns) override;

private:
    struct Timer { int64_t due_ns; std::function<void()> fn; };
    std::shared_ptr<pc::ScriptPeer> line_;
    Bytes inbuf_;
    std::vector<Timer> timers_;
    bool busy_ = false;
};

// The peer's own clock shift, shared by every Peer: reset by the fixture.
int64_t clock_shift_ms();

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens the link again (SetUp already did, unless open_link is false).
    void open();

    // Log lines ("NN: text") the server has shown since SetUp.
    std::vector<std::string> log();
    int log_count(const std::string& text);     // lines containing text
    bool logged(const std::string& text) { return log_count(text) > 0; }
    // The log from SetUp on, one line after another, for failure messages.
    std::string log_text();

    // Pumps the stand-in PC for ms milliseconds (the peer acts meanwhile).
    void run_for(int ms);

    // Puts the operator's ESC into the keyboard buffer.
    void press_esc();

    bool open_link = true;                      // set in a derived constructor to start closed
    std::shared_ptr<pc::ScriptPeer> line;
    std::unique_ptr<Peer> peer;
    std::vector<unsigned> pauses;               // LinkPause calls, in order

private:
    int saved_stdout_ = -1;
    int capture_fd_ = -1;       // the log's file, already unlinked
};

// A temporary directory mapped as drive C: of the DOS file services.
class TempDrive {
public:
    TempDrive();
    ~TempDrive();
    TempDrive(const TempDrive&) = delete;
    TempDrive& operator=(const TempDrive&) = delete;
    const std::string& dir() const { return dir_; }
    std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
    void write(const std::string& rel, const Bytes& data) const;     // makes the directories on the way
    Bytes read(const std::string& rel) const;
    void mkdir(const std::string& rel) const;
private:
    std::string dir_;
};

// Bytes 0, 1, 2 ... of a pattern that does not repeat within a block.
Bytes pattern(size_t n, uint32_t seed = 1);

} // namespace proto
