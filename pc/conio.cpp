// conio: the text console over a screen buffer (stub until the module lands).
#include "pc/conio.h"
#include <cstdarg>
#include <cstdio>

void window(int, int, int, int) {}
void gotoxy(int, int) {}
int wherex() { return 1; }
int wherey() { return 1; }
void textcolor(int) {}
void textbackground(int) {}
void clrscr() {}
void clreol() {}
int cputs(const char*) { return 0; }
int cprintf(const char*, ...) { return 0; }
void _setcursortype(int) {}
void textmode(int) {}
void gettextinfo(text_info* info) { *info = text_info{1, 1, 80, 25, 7, 7, C80, 25, 80, 1, 1}; }
int kbhit() { return 0; }

namespace pc {
void console_init(ConsoleMode) {}
ConsoleMode console_mode() { return ConsoleMode::Screen; }
void console_shutdown() {}
void console_log_line(unsigned, const char*) {}
Cell screen_cell(int, int) { return Cell{' ', 7}; }
std::string screen_row_text(int) { return std::string(); }
int screen_rows() { return 25; }
}
