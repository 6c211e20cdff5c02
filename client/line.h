// line: the client's end of the serial connection, over one file descriptor.
// Opens a serial device (raw, exclusive, the given speed, 8N1, RTS/CTS), a
// pseudo-terminal, a TCP peer ("tcp:HOST:PORT"), the first peer to connect
// to a listening socket ("listen:HOST:PORT"), or a console server's port
// spoken to with Telnet's COM-PORT option ("rfc2217:HOST:PORT": the speed,
// 8N1 and RTS/CTS flow control are set on the far port, 0xFF is escaped),
// and moves bytes under time limits. Waits can be cut short by an interrupt flag (Ctrl-C).
// A line whose far end went away (a server ended, a cable unplugged) can be
// opened again from the same line text, in place, with the settings of its first open.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace telnet {
class ComPort;
}
namespace serial {
class UucpLock;
}

namespace client {

// Outcome of a timed line operation.
enum class Io {
    Ok,           // everything asked for was moved
    Timeout,      // the time ran out first
    Interrupted,  // the interrupt flag was raised while waiting
    Closed,       // the peer closed the connection (end of file, hang-up)
    Error,        // the system refused the operation; errno_ holds why
};

class Line {
public:
    // Opens the line text: "tcp:HOST:PORT", "listen:HOST:PORT" (waits for one peer,
    // until *interrupt is raised), or a path to a serial device or a
    // pseudo-terminal, or "rfc2217:HOST:PORT". BAUD is applied to real serial
    // devices and console server ports, and used by every line to scale time
    // limits. A TCP connect and the wait for a listen line's peer end after
    // limit_ms (negative: no limit). no_reset: DTR and RTS are left as they
    // are (a board that resets on their edge keeps running). Null on
    // failure, with *error set.
    static std::unique_ptr<Line> open(const std::string& line_text, unsigned baud, std::string* error,
                                      const std::atomic<bool>* interrupt = nullptr, int limit_ms = -1,
                                      bool no_reset = false);
    // Takes over an open descriptor (a socketpair in tests, for instance).
    static std::unique_ptr<Line> adopt(int fd, unsigned baud, std::string description);

    // True once the far end has gone for good: a pseudo-terminal without its
    // master, an unplugged device, a socket the peer closed, a line whose
    // transfer found it closed, or a path that now leads to another terminal
    // (a server that made its pseudo-terminal anew). Looks without waiting.
    bool gone();
    // Closes this end and opens the line text of the first open again in its
    // place (the fd changes). limit_ms bounds a TCP connect or a listen
    // line's wait. False with *error when it cannot be opened: the line is
    // closed then, and every transfer fails at once with Io::Closed.
    bool reopen(std::string* error, int limit_ms);

    // Speaks Telnet's COM-PORT option from now on (rfc2217: lines).
    void start_telnet(bool no_reset);

    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    int fd() const { return fd_; }
    unsigned baud() const { return baud_; }
    const std::string& describe() const { return description_; }
    int last_errno() const { return errno_; }

    // Waits stop early with Io::Interrupted once *flag is true.
    void set_interrupt_flag(const std::atomic<bool>* flag) { interrupt_ = flag; }
    const std::atomic<bool>* interrupt_flag() const { return interrupt_; }
    bool interrupted() const { return interrupt_ && interrupt_->load(); }

    // Writes all of data. Fails with Io::Timeout when the line takes no byte
    // for idle_ms (flow control holding us back counts as no progress).
    Io write_all(const void* data, size_t count, int idle_ms);
    // Reads exactly count bytes; fails when no byte arrives for idle_ms. The
    // first byte may take first_ms (a negative value: idle_ms). *got holds
    // the number read, also on failure.
    Io read_exact(void* data, size_t count, int first_ms, int idle_ms, size_t* got = nullptr);
    // Reads one byte within timeout_ms.
    Io read_byte(uint8_t* byte, int timeout_ms);
    // Discards every byte that has arrived and is still arriving, until the
    // line has been quiet for quiet_ms (at most max_ms in all).
    void drain(int quiet_ms, int max_ms);
    // Discards what is waiting now, without waiting for more.
    void discard_input();

    // Milliseconds that count bytes take on the line at its speed.
    int transfer_ms(size_t count) const;

private:
    Line(int fd, unsigned baud, std::string description, bool is_tty, bool exclusive);
    // open() without remembering the line text.
    static std::unique_ptr<Line> open_end(const std::string& line_text, unsigned baud, std::string* error,
                                          const std::atomic<bool>* interrupt, int limit_ms, bool no_reset);
    Io wait(short events, int timeout_ms);
    Io write_raw(const void* data, size_t count, int idle_ms);
    // rfc2217: decodes n bytes read at p in place (the data moves to p);
    // the codec's answers go out. Returns the number of data bytes.
    size_t decode(uint8_t* p, size_t n);
    void send_answers();
    // After a read of got bytes with left still to come: waits a little
    // while they trickle in at the line's pace (but not for a last byte).
    void gather(size_t got, size_t left);
    // Notes that the far end is gone (see gone()); returns Io::Closed.
    Io closed();
    void close_end();

    int fd_ = -1;
    std::string line_text_;           // what open() was given; empty for an adopted descriptor
    bool no_reset_ = false;      // open()'s no_reset, for reopen()
    bool closed_ = false;        // a transfer found the far end closed
    unsigned baud_ = 115200;
    std::string description_;
    bool is_tty_ = false;
    bool exclusive_ = false;   // TIOCEXCL was set; cleared again at close
    int errno_ = 0;
    int64_t last_read_ns_ = 0;   // when a read last found bytes
    int trickles_ = 0;           // reads in a row that found a trickle
    const std::atomic<bool>* interrupt_ = nullptr;
    std::unique_ptr<telnet::ComPort> telnet_;   // rfc2217: the codec; else null
    std::unique_ptr<serial::UucpLock> lock_;    // a device's UUCP lock file; else null
};

// The baud rates a serial device can be set to; false for any other value.
bool baud_supported(unsigned baud);

} // namespace client
