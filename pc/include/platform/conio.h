// conio: the text console the server's windows are drawn on. An 80-column
// screen buffer of character and attribute cells (25, 43 or 50 rows), shown on
// the terminal by a painter (ncursesw), or, in log mode, turned into lines on
// standard output. The host side (set-up, log mode, test access) is in
// pc/conio.h.
#pragma once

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
