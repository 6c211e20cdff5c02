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
struct Cell { uint8_t ch; uint8_t attr; };
Cell screen_cell(int col, int row);           // 1-based
std::string screen_row_text(int row);         // the row's characters as UTF-8 (code page 437 glyphs)
int screen_rows();
// Test access: the terminal height that textmode(C4350) finds when no terminal
// is painted (50 unless set); the console as at program start.
void console_set_host_rows(int rows);
void console_reset();

} // namespace pc
