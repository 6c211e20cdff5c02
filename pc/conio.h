// conio: the text console the server's windows are drawn on. An 80-column
// screen buffer of character and attribute cells (25, 43 or 50 rows), shown on
// the terminal by a painter (ncursesw), or, in log mode, turned into lines on
// standard output.
#pragma once
#include <cstdint>
#include <string>

// Text modes (textmode / gettextinfo).
enum text_modes { LASTMODE = -1, BW40 = 0, C40 = 1, BW80 = 2, C80 = 3, MONO = 7, C4350 = 64 };
// Cursor shapes (_setcursortype).
enum { _NOCURSOR = 0, _SOLIDCURSOR = 1, _NORMALCURSOR = 2 };

struct text_info {
    unsigned char winleft, wintop, winright, winbottom; // output area, screen coordinates from 1
    unsigned char attribute, normattr;                   // current and normal attribute
    unsigned char currmode;                              // current text mode
    unsigned char screenheight, screenwidth;             // rows, columns
    unsigned char curx, cury;                            // cursor, relative to the output area
};

void window(int left, int top, int right, int bottom);
void gotoxy(int x, int y);
int wherex();
int wherey();
void textcolor(int color);
void textbackground(int color);
void clrscr();
void clreol();
int cputs(const char* text);
int cprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Copies a rectangle of cells (character, attribute pairs, row by row) onto
// the screen; screen coordinates from 1. Moves no cursor and never scrolls.
// 0 when the rectangle does not lie on the screen.
int puttext(int left, int top, int right, int bottom, const void* source);
void _setcursortype(int type);
void textmode(int mode);
void gettextinfo(text_info* info);
// Nonzero when a key is waiting, at once; otherwise waits in the idle wait
// for at most one BIOS tick (55 ms, less when a line or the keyboard wakes it)
// and says whether a key came. Pumps; never takes the key.
int kbhit();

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
