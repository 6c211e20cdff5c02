// conio: the text console. An 80-column screen buffer of character and
// attribute cells with one output area (the window) and one cursor, written
// by the conio calls exactly as the server's console library did: "\n" moves
// one row down in the same column, "\r" returns to the area's first column,
// writing past the last column wraps, moving below the last row scrolls the
// area. The painter shows the buffer on the terminal; in log mode the text
// written also becomes lines on standard output.
//
// Divisions: state, cell helpers, the conio calls, console set-up, test access.
#include "pc/conio.h"
#include "pc/bios.h"
#include "pc/bus.h"
#include "pc/console_host.h"
#include "pc/dosfs.h"
#include "wire/charset.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace pc {
const uint16_t cp437_unicode[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, 0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, 0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

void utf8_append(std::string& out, uint32_t cp) { wire::utf8_encode(out, char32_t(cp)); }

uint8_t cp437_code(uint32_t cp)
{
    for (int i = 0x80; i < 256; ++i)
        if (cp437_unicode[i] == cp)
            return uint8_t(i);
    return cp >= 0x20 && cp < 0x7F ? uint8_t(cp) : 0;
}

size_t text_char(const char* text, size_t len, size_t i, uint32_t* cp)
{
    char32_t c;
    size_t n = uint8_t(text[i]) >= 0x80 ? wire::utf8_decode(std::string_view(text, len), i, &c) : 0;
    if (n >= 2 && c >= 0xA0) {
        *cp = uint32_t(c);
        return n;
    }
    *cp = cp437_unicode[uint8_t(text[i])];
    return 1;
}

bool wide_char(uint32_t cp)
{
    // East Asian wide and fullwidth blocks (Unicode's EastAsianWidth W and F).
    static const uint32_t ranges[][2] = {
        {0x1100, 0x115F}, {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF},
        {0xA000, 0xA4CF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFE30, 0xFE4F}, {0xFF00, 0xFF60},
        {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD},
    };
    for (const auto& r : ranges)
        if (cp >= r[0] && cp <= r[1])
            return true;
    return false;
}

uint32_t cell_char(const Cell& c) { return c.uc ? c.uc : cp437_unicode[c.ch]; }
} // namespace pc

// ---- state ------------------------------------------------------------------

namespace {

constexpr uint8_t NORMAL_ATTR = 0x07;   // light grey on black, the BIOS's default

struct Console {
    pc::Cell cells[pc::SCREEN_MAX_ROWS][pc::SCREEN_COLS]; // the screen, row-major
    int rows = 25;                 // screen height: 25, 43 or 50
    int mode = C80;                // current text mode
    int last_mode = C80;           // the mode before the last textmode() (LASTMODE)
    int left = 1, top = 1;         // output area, screen coordinates from 1
    int right = 80, bottom = 25;
    int x = 1, y = 1;              // cursor, relative to the output area
    uint8_t attr = NORMAL_ATTR;    // colours of what is written next
    int cursor = _NORMALCURSOR;    // cursor shape
    uint32_t serial = 0;           // bumped on every visible change (painter's dirty test)
};

Console con;
bool initialised = false;          // console_init() ran (else: buffer only, for tests)
pc::ConsoleMode cmode = pc::ConsoleMode::Screen;
int host_rows_for_tests = 50;      // terminal height textmode(C4350) sees without a painter

void clear_buffer()
{
    for (auto& row : con.cells)
        for (auto& cell : row)
            cell = pc::Cell{' ', NORMAL_ATTR};
}

struct BufferInit {
    BufferInit() { clear_buffer(); }
} buffer_init;

// The painter comes up at the first call that changes the screen, so that what
// start-up prints to standard output before it sets the text mode (the
// configuration errors) reaches a plain terminal.
void touch()
{
    ++con.serial;
    if (!initialised || cmode != pc::ConsoleMode::Screen)
        return;
    if (pc::painter_active()) {
        // Between pumps too (a long file command writes its status and then
        // works on the disk): the painter keeps its own rate.
        pc::painter_service(pc::monotonic_ns());
        return;
    }
    if (!pc::painter_open()) {
        fprintf(stderr, "comdrived: cannot use this terminal for the screen (TERM=%s); "
                        "writing log lines instead\n", getenv("TERM") ? getenv("TERM") : "");
        cmode = pc::ConsoleMode::Log;
        pc::keyboard_raw_terminal();
    }
}

bool log_mode() { return initialised && cmode == pc::ConsoleMode::Log; }

int area_width() { return con.right - con.left + 1; }
int area_height() { return con.bottom - con.top + 1; }

// ---- cell helpers -----------------------------------------------------------

pc::Cell& cell_at(int x, int y) // relative to the output area
{
    return con.cells[con.top + y - 2][con.left + x - 2];
}

void blank_span(int row_abs, int from_abs, int to_abs)
{
    for (int c = from_abs; c <= to_abs; ++c)
        con.cells[row_abs - 1][c - 1] = pc::Cell{' ', con.attr};
}

void scroll_up()
{
    for (int r = con.top; r < con.bottom; ++r)
        memcpy(&con.cells[r - 1][con.left - 1], &con.cells[r][con.left - 1],
               sizeof(pc::Cell) * area_width());
    blank_span(con.bottom, con.left, con.right);
}

void line_down()
{
    if (con.y < area_height()) {
        ++con.y;
    } else {
        scroll_up();
    }
}

void put_cell(pc::Cell c);
void advance();

void put_byte(uint8_t ch)
{
    switch (ch) {
    case '\n':
        line_down();
        return;
    case '\r':
        con.x = 1;
        return;
    case '\a':
        if (pc::painter_active())
            pc::painter_bell();
        return;
    case '\b':
        if (con.x > 1)
            --con.x;
        return;
    default:
        break;
    }
    put_cell(pc::Cell{ch, con.attr});
    advance();
}

// Puts a cell at the cursor, keeping a wide character whole: one half
// written over takes the other half with it.
void put_cell(pc::Cell c)
{
    pc::Cell& at = cell_at(con.x, con.y);
    if (at.uc == pc::CELL_WIDE_TAIL && con.x > 1)
        cell_at(con.x - 1, con.y) = pc::Cell{' ', at.attr};
    if (at.uc != pc::CELL_WIDE_TAIL && pc::wide_char(at.uc) && con.x < area_width())
        cell_at(con.x + 1, con.y) = pc::Cell{' ', at.attr};
    at = c;
}

void advance()
{
    if (++con.x > area_width()) {
        con.x = 1;
        line_down();
    }
}

// A character of text (not a control): its cell, two for a wide one, which
// moves to the next row rather than be cut at the window's edge.
void put_char(uint32_t cp)
{
    uint8_t glyph = pc::cp437_code(cp);
    pc::Cell c{glyph ? glyph : uint8_t('?'), con.attr, cp};
    if (!pc::wide_char(cp) || area_width() < 2) {
        put_cell(c);
        advance();
        return;
    }
    if (con.x == area_width()) {
        put_cell(pc::Cell{' ', con.attr});
        advance();
    }
    put_cell(c);
    advance();
    put_cell(pc::Cell{' ', con.attr, pc::CELL_WIDE_TAIL});
    advance();
}

int write_text(const char* text, size_t len)
{
    for (size_t i = 0; i < len;) {
        uint8_t b = uint8_t(text[i]);
        uint32_t cp;
        size_t n = b >= 0x80 ? pc::text_char(text, len, i, &cp) : 1;
        if (n >= 2)
            put_char(cp);
        else
            put_byte(b);
        i += n;
    }
    if (log_mode())
        pc::log_text(text, len);
    touch();
    return len ? uint8_t(text[len - 1]) : 0;
}

int rows_for_mode(int mode)
{
    if (mode != C4350)
        return 25;
    int have = pc::painter_active() ? pc::painter_terminal_rows()
             : log_mode()          ? 50
                                   : host_rows_for_tests;
    // 50 rows where a VGA would give them, 43 where an EGA would, else the
    // terminal cannot show more than 25.
    return have >= 50 ? 50 : have >= 43 ? 43 : 25;
}

} // namespace

// ---- the conio calls --------------------------------------------------------

void window(int left, int top, int right, int bottom)
{
    // A switch of windows ends a line of log mode, even one the console ignores.
    if (log_mode())
        pc::log_flush_pending();
    if (left < 1 || top < 1 || right > pc::SCREEN_COLS || bottom > con.rows || right < left || bottom < top)
        return;
    con.left = left;
    con.top = top;
    con.right = right;
    con.bottom = bottom;
    con.x = 1;
    con.y = 1;
    touch();
}

void gotoxy(int x, int y)
{
    if (x < 1 || y < 1 || x > area_width() || y > area_height())
        return;
    if (log_mode())
        pc::log_flush_pending();
    con.x = x;
    con.y = y;
    touch();
}

int wherex() { return con.x; }
int wherey() { return con.y; }

void textcolor(int color) { con.attr = uint8_t((con.attr & 0x70) | (color & 0x8F)); }
void textbackground(int color) { con.attr = uint8_t((con.attr & 0x8F) | ((color & 7) << 4)); }

void clrscr()
{
    for (int r = con.top; r <= con.bottom; ++r)
        blank_span(r, con.left, con.right);
    con.x = 1;
    con.y = 1;
    if (log_mode())
        pc::log_flush_pending();
    touch();
}

void clreol()
{
    blank_span(con.top + con.y - 1, con.left + con.x - 1, con.right);
    touch();
}

int cputs(const char* text)
{
    return write_text(text, strlen(text));
}

int cprintf(const char* format, ...)
{
    char small[512];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0)
        return n;
    if (size_t(n) < sizeof small) {
        write_text(small, size_t(n));
        return n;
    }
    std::string big(size_t(n) + 1, '\0');
    va_start(ap, format);
    vsnprintf(big.data(), big.size(), format, ap);
    va_end(ap);
    write_text(big.data(), size_t(n));
    return n;
}

int puttext(int left, int top, int right, int bottom, const void* source)
{
    if (left < 1 || top < 1 || right > pc::SCREEN_COLS || bottom > con.rows || right < left || bottom < top)
        return 0;
    const uint8_t* p = static_cast<const uint8_t*>(source);
    for (int r = top; r <= bottom; ++r)
        for (int c = left; c <= right; ++c, p += 2)
            con.cells[r - 1][c - 1] = pc::Cell{p[0], p[1]};
    touch();
    return 1;
}

void _setcursortype(int type)
{
    if (type < _NOCURSOR || type > _NORMALCURSOR)
        return;
    con.cursor = type;
    touch();
}

void textmode(int mode)
{
    if (mode == LASTMODE)
        mode = con.last_mode;
    if (mode != BW40 && mode != C40 && mode != BW80 && mode != C80 && mode != MONO && mode != C4350)
        return;
    if (log_mode())
        pc::log_flush_pending();
    con.last_mode = con.mode;
    con.mode = mode;
    // Before the first repaint the painter must be up, so that C4350 can ask
    // the terminal for its height.
    touch();
    con.rows = rows_for_mode(mode);
    con.left = 1;
    con.top = 1;
    con.right = pc::SCREEN_COLS;
    con.bottom = con.rows;
    con.x = 1;
    con.y = 1;
    con.attr = NORMAL_ATTR;
    con.cursor = _NORMALCURSOR;
    clear_buffer();
    touch();
}

void gettextinfo(text_info* info)
{
    info->winleft = uint8_t(con.left);
    info->wintop = uint8_t(con.top);
    info->winright = uint8_t(con.right);
    info->winbottom = uint8_t(con.bottom);
    info->attribute = con.attr;
    info->normattr = NORMAL_ATTR;
    info->currmode = uint8_t(con.mode);
    info->screenheight = uint8_t(con.rows);
    info->screenwidth = uint8_t(pc::SCREEN_COLS);
    info->curx = uint8_t(con.x);
    info->cury = uint8_t(con.y);
}

int kbhit()
{
    // A waiting key is reported at once, and so is "no key" while the machine
    // is busy: the transfer loops look at the keyboard between blocks and must
    // never wait there. Only a caller that keeps polling while nothing happens
    // (the link waiting for a byte) is put to sleep: at its QUIET_LOOKS-th look
    // in a row without an interrupt, and then at every look until one comes,
    // for at most one BIOS tick so that its time limits hold to a tick; a byte
    // on the line or a key ends that sleep at once. Counting looks, not time,
    // keeps a line that interrupts a few hundred times a second from costing a
    // spell of spinning after each interrupt. A file read since the last look
    // counts as an interrupt would: a program reading a file between looks
    // (a checksum over a whole file) is busy, though the line is quiet.
    constexpr int QUIET_LOOKS = 3;
    static unsigned seen_irqs = 0;       // interrupt count at the last look
    static int quiet_looks = QUIET_LOOKS; // looks in a row that found no interrupt (at the
                                         // start: none yet, the machine is quiet)
    if (bioskey(1) != 0)
        return 1;
    unsigned irqs = pc::interrupt_count() + pc::dosfs_reads();
    if (irqs != seen_irqs) {
        seen_irqs = irqs;
        quiet_looks = 0;
        return 0;
    }
    if (quiet_looks < QUIET_LOOKS && ++quiet_looks < QUIET_LOOKS)
        return 0;
    pc::idle_wait(55);
    return (bioskey(1) != 0);
}

// ---- console set-up ---------------------------------------------------------

namespace pc {

namespace {
void at_exit_shutdown() { console_shutdown(); }
}

void console_init(ConsoleMode mode)
{
    if (initialised)
        return;
    initialised = true;
    cmode = mode;
    // A reader of the log lines that goes away (a pipe closed, a journal
    // restarted) must not end the server: the write fails and is dropped.
    if (mode == ConsoleMode::Log) {
        signal(SIGPIPE, SIG_IGN);
        log_start();
    }
    keyboard_start(mode);
    atexit(at_exit_shutdown);
}

ConsoleMode console_mode() { return cmode; }

void console_shutdown()
{
    if (!initialised)
        return;
    if (cmode == ConsoleMode::Log)
        log_flush_pending();
    if (painter_active()) {
        painter_flush();
        painter_close();
        // What the program wrote last on a cleared screen (its closing line)
        // stays on the terminal, as it did on a real PC's console.
        if (con.left == 1 && con.top == 1 && con.right == SCREEN_COLS && con.bottom == con.rows) {
            int last = con.y - (con.x == 1 ? 1 : 0);
            for (int r = 1; r <= last; ++r) {
                std::string line = screen_row_text(r);
                while (!line.empty() && line.back() == ' ')
                    line.pop_back();
                printf("%s\n", line.c_str());
            }
            fflush(stdout);
        }
    }
    keyboard_stop();
    initialised = false;
}

// ---- test access ------------------------------------------------------------

Cell screen_cell(int col, int row)
{
    if (col < 1 || col > SCREEN_COLS || row < 1 || row > con.rows)
        return Cell{0, 0};
    return con.cells[row - 1][col - 1];
}

std::string screen_row_text(int row)
{
    std::string out;
    if (row < 1 || row > con.rows)
        return out;
    for (int c = 0; c < SCREEN_COLS; ++c)
        if (uint32_t cp = cell_char(con.cells[row - 1][c]); cp != CELL_WIDE_TAIL)
            utf8_append(out, cp);
    return out;
}

int screen_rows() { return con.rows; }

void console_set_host_rows(int rows) { host_rows_for_tests = rows; }

void console_reset()
{
    con = Console{};
    clear_buffer();
}

const Cell* screen_cells() { return &con.cells[0][0]; }

void screen_cursor(int* col, int* row, int* type)
{
    *col = con.left + con.x - 1;
    *row = con.top + con.y - 1;
    *type = con.cursor;
}

uint32_t screen_serial() { return con.serial; }

} // namespace pc
