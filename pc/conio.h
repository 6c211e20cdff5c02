// conio (host side): the console's set-up by the host's boot, its log mode,
// and test access to the screen buffer. The conio calls themselves are in
// platform/conio.h.
#pragma once
#include <cstdint>
#include <string>
#include "platform/conio.h"

namespace pc {

enum class ConsoleMode { Screen, Log };

// Console set-up by the host's boot: screen mode paints the buffer on the
// terminal (from the first call that changes the screen, so that what is
// printed before reaches a plain terminal) and reads keys from it; log mode
// writes lines to standard output. In both, SIGINT and SIGTERM end the
// program (ESC, held until the end: bus.h request_end),
// SIGUSR1 '+', SIGUSR2 '-'; SIGHUP is 'D' in log mode and ESC on a screen.
// Before it (tests) the console is the buffer alone.
void console_init(ConsoleMode mode);
ConsoleMode console_mode();
// Gives the terminal back and leaves the last text of a cleared screen (the
// closing line) on it; idempotent, and run at exit as well.
void console_shutdown();

// Log mode: one message of the given level as one line "NN: text".
void console_log_line(unsigned level, const char* text);

// Test access to the screen buffer.
// ch is the code page 437 glyph a cell shows (what puttext puts there);
// text written with cputs and cprintf is UTF-8 where it is well formed, and
// its characters are kept in uc (ch is then their glyph in code page 437, or
// '?'). A character two columns wide takes its cell and a CELL_WIDE_TAIL after it.
struct Cell {
    uint8_t ch;
    uint8_t attr;
    uint32_t uc = 0;        // the character shown; 0: the glyph of ch
};
constexpr uint32_t CELL_WIDE_TAIL = 0x110000;
uint32_t cell_char(const Cell& c);            // what the cell shows; CELL_WIDE_TAIL for a tail
Cell screen_cell(int col, int row);           // 1-based
std::string screen_row_text(int row);         // the row's characters as UTF-8
int screen_rows();
// Test access: the terminal height that textmode(C4350) finds when no terminal
// is painted (50 unless set); the console as at program start.
void console_set_host_rows(int rows);
void console_reset();

} // namespace pc
