// console_host: the seams between the pieces of the console inside pc/: the
// screen buffer (conio.cpp), the terminal painter (painter.cpp), the log-mode
// line writer (console_log.cpp) and the keyboard with its signals (bios.cpp).
// Nothing in src/ includes this.
//
// Divisions: screen buffer, painter, log mode, keyboard.
#pragma once
#include <cstdint>
#include <string>
#include "pc/conio.h"

namespace pc {

constexpr int SCREEN_COLS = 80;
constexpr int SCREEN_MAX_ROWS = 50;

// Code page 437 as Unicode code points; 0 shows as a blank.
extern const uint16_t cp437_unicode[256];
void utf8_append(std::string& out, uint32_t cp);
// The code page 437 code of a character, or 0 when it has none.
uint8_t cp437_code(uint32_t cp);
// The character of console text at text[i] and its length: a well-formed
// UTF-8 character other than a control, else the one byte as its code page
// 437 glyph. A frame drawn with those glyphs goes in with puttext.
size_t text_char(const char* text, size_t len, size_t i, uint32_t* cp);
// True for a character a terminal shows two columns wide.
bool wide_char(uint32_t cp);

// ---- screen buffer ----------------------------------------------------------
const Cell* screen_cells();          // screen_rows() rows of SCREEN_COLS cells
void screen_cursor(int* col, int* row, int* type); // absolute, 1-based; _NOCURSOR..
uint32_t screen_serial();            // changes whenever a cell, the cursor or the mode changes

// ---- painter ----------------------------------------------------------------
bool painter_open();                 // takes the terminal; false when it cannot
void painter_close();                // gives the terminal back (idempotent)
bool painter_active();
int painter_terminal_rows();         // rows of the terminal (0 when not open)
void painter_service(int64_t now_ns);            // repaints when due
void painter_deadline(int64_t* deadline_ns);     // when the next repaint is due
void painter_flush();                // repaints now, whatever the rate limit
void painter_resize();               // the terminal changed its size
void painter_bell();
void painter_suspend();              // leaves the screen to another program
void painter_resume();               // takes the terminal back, repaints all

// ---- log mode ---------------------------------------------------------------
void log_start();                    // looks whether standard output is the journal
// True when value (JOURNAL_STREAM's "DEVICE:INODE") names the file open on fd.
bool journal_stream_is(const char* value, int fd);
// The syslog priority of a line of the level: 3 error, 4 warning, 6 info, 7 debug.
int log_priority(unsigned level, const char* text);
// Console output in log mode: text written to the active window, cut into lines.
void log_text(const char* text, size_t len);
void log_flush_pending();            // ends a line that has no line end yet
// Cleans a text for one journal line: control characters out, line breaks
// inside it become one blank, UTF-8 kept and other bytes as their code page
// 437 glyphs, trailing blanks cut.
std::string log_clean(const char* text, size_t len);

// ---- keyboard ---------------------------------------------------------------
void keyboard_start(ConsoleMode mode);   // terminal input (screen) and signals
void keyboard_stop();
// Without a painter on a terminal (it could not be set up): keys one by one.
void keyboard_raw_terminal();

} // namespace pc
