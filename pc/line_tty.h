// line_tty: pieces of the serial-device line that tests reach directly.
#pragma once
#include <cstdint>

namespace pc::tty {

// The terminal driver marks receive errors in the byte stream (PARMRK):
// 0xFF 0x00 c is a character c with a parity or framing error, 0xFF 0x00 0x00
// a break, 0xFF 0xFF a data byte 0xFF. This undoes the marking, one byte at a
// time, across reads of any size.
struct MarkDecoder {
    int state = 0;            // 0: plain; 1: after 0xFF; 2: after 0xFF 0x00
    bool parity = false;      // parity is on, so a marked byte is a parity error

    // Feeds one byte from the device; true when a received character is complete.
    bool feed(uint8_t in, uint8_t* byte, uint8_t* err);
};

// The character format the UART's line control register asks for, in the
// terms of termios.
struct Format {
    unsigned cflag_size;      // CS5..CS8
    bool two_stop;            // CSTOPB
    bool parity;              // PARENB
    bool odd;                 // PARODD
    bool stick;               // CMSPAR: mark or space parity
};
Format format_from_lcr(uint8_t lcr);

// Bytes the device may hold unsent: about 3 ms at the baud rate, at least 16
// (a UART's transmit FIFO), so that the peer's CTS stops us nearly at once.
int tx_window(uint32_t baud);

// A device that takes bytes faster than its programmed speed (an emulator's
// UART, an adapter with a deep buffer) would run at the window's pace, one
// window per wait. So the window adapts at each refill that followed a wait,
// by what the device still holds (held) and what left it during the wait
// (drained) against what the programmed speed could send meanwhile
// (line_chars): nearly nothing held (an eighth of the window), it ran dry and
// the window doubles, up to TX_WINDOW_MAX; more than half still held and no
// more drained than twice the speed allows (and a FIFO's worth), it drains at
// about its speed and the window halves, down to the speed's own (base).
constexpr int TX_WINDOW_MAX = 4096;
int next_tx_window(int window, int base, int held, int drained, int line_chars);
// The same at a refill that followed none: the device took the whole window
// since the last refill, line_chars ago at the programmed speed. Nearly all
// of it gone (held: an eighth or less), and more than twice what the speed
// could send meanwhile (and a FIFO's worth), it drains faster than its
// speed and the window doubles; otherwise it stays.
int unwaited_tx_window(int window, int held, int line_chars);

} // namespace pc::tty
