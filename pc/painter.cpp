// painter: shows the screen buffer on the terminal with ncursesw. Repaints
// only the cells that changed since the last repaint, at most every
// PAINT_INTERVAL, follows resizes of the terminal, and on a terminal smaller
// than the screen shows what fits and says so plainly. Each cell shows its
// character, a code page 437 glyph as its Unicode equivalent (line-drawing
// characters from the terminal's own set where the locale is not UTF-8, and
// '?' for a character code page 437 lacks); the 16 colours, the blink bit and the
// cursor shape as the terminal can show them.
//
// Terminal input is not read here: the keyboard (bios.cpp) reads it raw.
//
// Divisions: cells and colours, the painter's calls.
#include "pc/bus.h"
#include "pc/console_host.h"

#include <algorithm>
#include <clocale>
#include <cstring>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <ncurses.h>

// ---- cells and colours ------------------------------------------------------

namespace {

constexpr int64_t PAINT_INTERVAL_NS = 30'000'000;

SCREEN* term = nullptr;
bool open_ = false;
bool suspended = false;
bool utf8 = false;               // the locale can show the glyphs themselves
int colour_depth = 0;            // 16, 8 or 0 (no colours)

std::vector<pc::Cell> shadow;    // what the terminal shows now
bool shadow_valid = false;
int shadow_rows = 0;
uint32_t painted_serial = 0;
int64_t last_paint = 0;
bool too_small_shown = false;
int painted_cursor = -1;

// CGA colour order (blue, green, cyan, red, ...) to curses' (red, green, yellow, blue, ...).
const short cga_to_curses[8] = {COLOR_BLACK, COLOR_BLUE, COLOR_GREEN, COLOR_CYAN,
                                COLOR_RED, COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

// Pair numbers put light grey on black (the normal attribute) at pair 0, the
// terminal's default pair, by xor-ing the foreground with 7.
short pair_number(int fg, int bg)
{
    return short(bg * (colour_depth == 16 ? 16 : 8) + (fg ^ 7));
}

void init_colours()
{
    colour_depth = 0;
    if (!has_colors() || start_color() == ERR)
        return;
    if (COLORS >= 16 && COLOR_PAIRS >= 128)
        colour_depth = 16;
    else if (COLOR_PAIRS >= 64)
        colour_depth = 8;
    else
        return;
    assume_default_colors(COLOR_WHITE, COLOR_BLACK);
    int fgs = colour_depth;
    for (int bg = 0; bg < 8; ++bg)
        for (int fg = 0; fg < fgs; ++fg) {
            short p = pair_number(fg, bg);
            if (p == 0)
                continue;
            short cfg = short(cga_to_curses[fg & 7] + (fg & 8 ? 8 : 0));
            init_pair(p, cfg, cga_to_curses[bg]);
        }
}

attr_t cell_attrs(uint8_t attr, short* pair)
{
    int fg = attr & 0x0F, bg = (attr >> 4) & 7;
    attr_t a = A_NORMAL;
    if (attr & 0x80)
        a |= A_BLINK;
    if (colour_depth == 16) {
        *pair = pair_number(fg, bg);
    } else if (colour_depth == 8) {
        *pair = pair_number(fg & 7, bg);
        if (fg & 8)
            a |= A_BOLD;
    } else {
        *pair = 0;
        if (bg != 0)
            a |= A_REVERSE;
        if (fg & 8)
            a |= A_BOLD;
    }
    return a;
}

// The glyph for a non-UTF-8 terminal: ASCII as it is, the frames from the
// terminal's line-drawing set, anything else a dot.
chtype narrow_glyph(uint8_t ch)
{
    if (ch >= 0x20 && ch < 0x7F)
        return ch;
    switch (ch) {
    case 0: return ' ';
    case 0xC9: case 0xDA: case 0xD5: case 0xD6: return ACS_ULCORNER;
    case 0xBB: case 0xBF: case 0xB8: case 0xB7: return ACS_URCORNER;
    case 0xC8: case 0xC0: case 0xD4: case 0xD3: return ACS_LLCORNER;
    case 0xBC: case 0xD9: case 0xBE: case 0xBD: return ACS_LRCORNER;
    case 0xCD: case 0xC4: return ACS_HLINE;
    case 0xBA: case 0xB3: return ACS_VLINE;
    case 0xB0: case 0xB1: case 0xB2: return ACS_CKBOARD;
    case 0xDB: return ACS_BLOCK;
    default: return '.';
    }
}

void put_cell(int row, int col, pc::Cell c)
{
    short pair = 0;
    attr_t a = cell_attrs(c.attr, &pair);
    if (utf8) {
        wchar_t wc[2] = {wchar_t(pc::cell_char(c)), 0};
        cchar_t cc;
        setcchar(&cc, wc, a, pair, nullptr);
        mvadd_wch(row, col, &cc);
    } else {
        mvaddch(row, col, narrow_glyph(c.ch) | a | COLOR_PAIR(pair));
    }
}

// A terminal smaller than the screen shows what fits, and its last row says
// so plainly.
void show_too_small(int rows)
{
    char msg[200];
    snprintf(msg, sizeof msg,
             " The terminal is %dx%d, smaller than the server's %dx%d screen: enlarge it."
             " The server goes on serving. ",
             COLS, LINES, pc::SCREEN_COLS, rows);
    move(LINES - 1, 0);
    attrset(A_REVERSE | A_BOLD);
    addnstr(msg, COLS);
    clrtoeol();
    attrset(A_NORMAL);
}

void paint()
{
    int rows = pc::screen_rows();
    bool small = LINES < rows || COLS < pc::SCREEN_COLS;
    int vis_rows = small ? std::min(rows, LINES - 1) : rows;
    int vis_cols = std::min(pc::SCREEN_COLS, COLS);
    if (!shadow_valid || shadow_rows != rows || small != too_small_shown) {
        erase();
        shadow.assign(size_t(pc::SCREEN_MAX_ROWS * pc::SCREEN_COLS), pc::Cell{0xFF, 0xFF});
        shadow_rows = rows;
        shadow_valid = true;
        too_small_shown = small;
        painted_cursor = -1;
    }
    const pc::Cell* cells = pc::screen_cells();
    for (int r = 0; r < vis_rows; ++r)
        for (int c = 0; c < vis_cols; ++c) {
            size_t i = size_t(r * pc::SCREEN_COLS + c);
            if (cells[i].ch != shadow[i].ch || cells[i].attr != shadow[i].attr || cells[i].uc != shadow[i].uc) {
                // A wide character's second column was painted with it.
                bool tail = cells[i].uc == pc::CELL_WIDE_TAIL;
                if (!tail || c == 0 || !pc::wide_char(cells[i - 1].uc) || !utf8)
                    put_cell(r, c, tail ? pc::Cell{' ', cells[i].attr} : cells[i]);
                shadow[i] = cells[i];
            }
        }
    if (small)
        show_too_small(rows);
    int col, row, type;
    pc::screen_cursor(&col, &row, &type);
    bool on_view = row <= vis_rows && col <= vis_cols;
    int vis = type == _NOCURSOR || !on_view ? 0 : type == _SOLIDCURSOR ? 2 : 1;
    if (vis != painted_cursor) {
        if (curs_set(vis) == ERR && vis == 2)
            curs_set(1);
        painted_cursor = vis;
    }
    if (on_view)
        move(row - 1, col - 1);
    refresh();
    painted_serial = pc::screen_serial();
}

} // namespace

// ---- the painter's calls ----------------------------------------------------

namespace pc {

bool painter_open()
{
    if (open_)
        return true;
    setlocale(LC_CTYPE, "");   // the glyphs need the character set; numbers and the rest stay "C"
    utf8 = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    term = newterm(nullptr, stdout, stdin);
    if (term == nullptr)
        return false;
    set_term(term);
    cbreak();           // Ctrl-C stays a signal: the keyboard makes it ESC
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    typeahead(-1);      // keys are the keyboard's to read, not curses'
    init_colours();
    open_ = true;
    suspended = false;
    shadow_valid = false;
    painted_cursor = -1;
    return true;
}

void painter_close()
{
    if (!open_)
        return;
    if (!suspended)
        endwin();
    delscreen(term);
    term = nullptr;
    open_ = false;
    suspended = false;
}

bool painter_active() { return open_; }

int painter_terminal_rows() { return open_ ? LINES : 0; }

void painter_service(int64_t now_ns)
{
    if (!open_ || suspended || painted_serial == screen_serial())
        return;
    if (now_ns - last_paint < PAINT_INTERVAL_NS)
        return;
    last_paint = now_ns;
    paint();
}

void painter_deadline(int64_t* deadline_ns)
{
    if (!open_ || suspended || painted_serial == screen_serial())
        return;
    int64_t due = last_paint + PAINT_INTERVAL_NS;
    if (due < *deadline_ns)
        *deadline_ns = due;
}

void painter_flush()
{
    if (!open_ || suspended)
        return;
    last_paint = monotonic_ns();
    paint();
}

void painter_resize()
{
    if (!open_)
        return;
    winsize ws;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0)
        resize_term(ws.ws_row, ws.ws_col);
    shadow_valid = false;
    too_small_shown = false;
    if (!suspended) {
        clearok(curscr, TRUE);
        painter_flush();
    }
}

void painter_bell()
{
    if (open_ && !suspended)
        beep();
}

void painter_suspend()
{
    if (!open_ || suspended)
        return;
    painter_flush();
    endwin();
    fflush(stdout);
    suspended = true;
}

void painter_resume()
{
    if (!open_ || !suspended)
        return;
    suspended = false;
    reset_prog_mode();
    // The terminal may have changed size while the shell had it.
    painter_resize();
    clearok(curscr, TRUE);
    shadow_valid = false;
    painter_flush();
}

} // namespace pc
