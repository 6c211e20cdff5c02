// device: opening a serial device the way both programs want it: exclusive
// (flock, and TIOCEXCL where the caller asks for it), raw at a given format
// and speed with HUPCL cleared, USB adapters in low-latency mode, and the
// modem-control outputs set through their ioctls. Every call goes through
// hostio, so tests can make any step fail.
//
// Callers take the UUCP lock (serial/uucplock.h) before they open, and word
// the failures themselves from the step and errno given back.
//
// Divisions: speeds, opening, the mode, modem lines and holders.
#pragma once
#include <cstdint>
#include <string>
#include <termios.h>

namespace serial {

// ---- speeds -----------------------------------------------------------------

// The speeds the terminal driver names (50 to 4000000 baud); false for any other.
bool speed_code(uint32_t baud, speed_t* code);

// ---- opening ----------------------------------------------------------------

struct Device {
    int fd = -1;
    bool pty = false;         // a pseudo-terminal's slave
    bool exclusive = false;   // TIOCEXCL was set (TIOCNXCL gives it back)
};

enum class OpenStep {
    Open,     // open() failed (EBUSY: another holds the device exclusively)
    NotTty,   // the file is no terminal (err: tcgetattr's errno, ENOTTY mostly)
    Lock,     // flock failed (EWOULDBLOCK: another program holds the lock)
};

struct OpenFailure {
    OpenStep step = OpenStep::Open;
    int err = 0;
    std::string lock_holder;  // Lock with EWOULDBLOCK: lock_holder_of() while it was open
};

// Opens path read-write, non-blocking, without becoming its controlling
// terminal, locks it (flock) and makes it exclusive (TIOCEXCL; on a
// pseudo-terminal only when exclusive_pty: the flag outlives a killed
// program on a pty its peer keeps open). A device that is no pty is put into
// low-latency mode where its driver allows. The descriptor's mode is left
// as it was (set_raw_mode). False with *why on failure; nothing stays open.
bool open_device(const std::string& path, bool exclusive_pty, Device* dev, OpenFailure* why);

// ---- the mode ---------------------------------------------------------------

enum class Parity : uint8_t { None, Odd, Even, Mark, Space };

struct Mode {
    uint32_t baud = 0;          // 0: the device keeps its speed; one without a B constant is set
                                // through termios2 where the driver can
    unsigned data_bits = 8;     // 5 to 8
    Parity parity = Parity::None;
    bool two_stop = false;
    bool rts_cts = false;       // the kernel's own RTS/CTS handshake
    bool mark_errors = false;   // parity and framing errors and breaks stay in the stream as
                                // marks (INPCK, PARMRK: 0xFF 0x00 c, 0xFF 0xFF for 0xFF)
    cc_t vmin = 0;              // VMIN (VTIME is 0)
};

// Raw mode (no echo, no translation, no software flow control, CLOCAL,
// CREAD, HUPCL cleared so that closing leaves DTR as it is) at the mode's
// format and speed. 0, or the errno of the step that failed: *getting is
// true when reading the old settings failed, false when setting the new.
int set_raw_mode(int fd, const Mode& mode, bool* getting = nullptr);

// ---- modem lines and holders ------------------------------------------------

// Raises the TIOCM_* bits in on and lowers those in off.
void set_modem_lines(int fd, int on, int off);

// Unix98 pseudo-terminal slaves (majors 136 to 143).
bool is_pty_slave(int fd);

// The process holding the flock on fd, from /proc/locks, as "NAME (pid N)"
// or "pid N"; "" when it cannot be seen.
std::string lock_holder_of(int fd);
// The name and pid of another process that has path open, as "NAME (pid N)";
// "" when none can be seen (others' processes are hidden from an
// unprivileged user).
std::string opener_of(const std::string& path);

} // namespace serial
