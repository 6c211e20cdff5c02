// GUI_UTIL: the four console windows (help, status, log, debug), LOG, the
// percentage and state lines with a transfer's closing line, the operator's
// keys, the critical-error handler and the command table. Calls only the
// conio console, the BIOS keyboard, clock and video page, the run-time's
// spawn, the host's log mode, and Drive_List.
//
// Divisions: window records and globals, command table, windows and LOG,
// help, keys, critical-error handler.
#include "gui_util.h"
#include "platform/bios.h"
#include "host.h"
#include "initser.h"
#include "utils.h"
#include "wire/protocol.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// ---- window records and globals ---------------------------------------------

//                  left  top right bottom text back cursor framed frame  x  y
WinRec help_win = {    1,   1,  80,     6,  16,   1,     0,     1,    7, 0, 0};
WinRec stat_win = {   40,   7,  80,   -60,   0,   4,     0,     1,    0, 0, 0};
WinRec log_win  = {    1,   7,  39,   -60,   9,   0,     1,     1,    7, 0, 0};
WinRec dbg_win  = {    1, -61,  80,  -100,   9,   0,     1,     1,    7, 0, 0};

WinRec* active_win = nullptr;   // written by Set_Win only
WinRec* prev_win = nullptr;     // written by Set_Win only
uint16_t ndeb = 1;              // debug level; the + and - keys (and the host's --debug at boot)
text_info ti;                   // filled by start-up after its textmode()
int old_scrmode = C80;          // filled by start-up before its textmode()
int16_t terminate = 0;          // 0, then 1 for good at the first ESC

// ---- command table ----------------------------------------------------------

// The protocol's command table with the log's names: 10 characters,
// blank-padded, the rest of the 15 bytes NUL; UNKNOWN last, with code 0.
namespace {
constexpr std::array<CmdEntry, 23> log_names()
{
    static_assert(std::size(wire::kCommands) + 1 == 23);
    std::array<CmdEntry, 23> t{};
    auto put = [](CmdEntry& e, const char* name, uint8_t code) {
        size_t i = 0;
        for (; name[i]; i++)
            e.text[i] = name[i];
        for (; i < 10; i++)
            e.text[i] = ' ';
        e.code = code;
    };
    size_t i = 0;
    for (const wire::Command& c : wire::kCommands)
        put(t[i++], c.name, c.code);
    put(t[i], "UNKNOWN", 0);
    return t;
}
} // namespace

const std::array<CmdEntry, 23> Cmd_to_Text = log_names();

const char* GetCmdTxt(uint8_t code)
{
    // The last entry's code 0 ends the walk, so every code finds an entry.
    const CmdEntry* e = Cmd_to_Text.data();
    while (e->code != 0 && e->code != code)
        ++e;
    return e->text;
}

// ---- windows and LOG --------------------------------------------------------

namespace {

// The row that a share of the screen height stands for: -p is (p mod 2) +
// (p - p mod 2) * H div 100, so an odd share is the row after the even one.
int16_t share_row(int16_t value, int height)
{
    int p = -value;
    return int16_t(p % 2 + (p - p % 2) * height / 100);
}

// Log mode: no screen, every shown message a line of the journal.
bool log_mode() { return Host.log_mode(); }

// Milliseconds from start to now on the tick clock, which restarts at
// midnight (BIOS_DAY_TICKS ticks later).
constexpr uint32_t BIOS_DAY_TICKS = 0x1800B0;
uint32_t ms_since(uint32_t start)
{
    uint32_t now = GetTickCount();
    return now >= start ? now - start : now + BIOS_DAY_TICKS * 55u - start;
}

// Log mode's thinning of the percentage lines.
constexpr uint32_t PROGRESS_STEP_PERCENT = 10;
constexpr uint32_t PROGRESS_STEP_MS = 10000;
bool transfer_open;             // between Transfer_Begin and Transfer_End
uint32_t transfer_start_ms;     // GetTickCount at Transfer_Begin
uint32_t progress_percent;      // the percentage last shown (0 at the start)
uint32_t progress_ms;           // GetTickCount when it was shown

} // namespace

void Set_Win(WinRec* win)
{
    if (active_win) {
        active_win->cur_x = int16_t(wherex());
        active_win->cur_y = int16_t(wherey());
    }
    prev_win = active_win;
    active_win = win;
    if (win == nullptr) {
        window(1, 1, ti.screenwidth, ti.screenheight);   // the whole screen
        return;
    }
    if (win->framed)
        window(win->left + 1, win->top + 1, win->right - 1, win->bottom - 1);
    else
        window(win->left, win->top, win->right, win->bottom);
    _setcursortype(win->cursor_on ? _NORMALCURSOR : _NOCURSOR);
    textcolor(win->text_color);
    textbackground(win->back_color);
    // A window never left has 0, 0 here: the move is ignored and the cursor
    // stays at the area's top-left corner, where window() put it.
    gotoxy(win->cur_x, win->cur_y);
}

void Draw_Win(WinRec* win)
{
    int height = ti.screenheight;
    if (win->bottom < 0)
        win->bottom = share_row(win->bottom, height);
    if (win->top < 0)
        win->top = share_row(win->top, height);
    if (win->bottom > height)
        win->bottom = int16_t(height);
    if (log_mode())
        return;             // no screen: frames would only be noise among the lines
    // A rectangle off the screen is ignored by the console; clearing and
    // framing would then hit whatever area was set before.
    if (win->left < 1 || win->top < 1 || win->right > ti.screenwidth || win->bottom > height ||
        win->right < win->left || win->bottom < win->top)
        return;

    window(win->left, win->top, win->right, win->bottom);
    textcolor(win->text_color);
    textbackground(win->back_color);
    clrscr();
    if (!win->framed || win->right - win->left < 1 || win->bottom - win->top < 1)
        return;             // a frame needs two rows and two columns

    // The frame goes in as cells, code page 437 glyphs as the screen's font
    // has them (text written at the cursor is read as UTF-8 where it can be).
    // Cells move no cursor, so the bottom-right corner does not scroll the area.
    textcolor(win->frame_color);
    text_info now;
    gettextinfo(&now);
    int w = win->right - win->left + 1;
    std::vector<uint8_t> row(size_t(2 * w));
    auto frame_row = [&](int y, uint8_t left, uint8_t fill, uint8_t right) {
        for (int x = 0; x < w; ++x) {
            row[size_t(2 * x)] = x == 0 ? left : x == w - 1 ? right : fill;
            row[size_t(2 * x + 1)] = now.attribute;
        }
        puttext(win->left, y, win->right, y, row.data());
    };
    frame_row(win->top, 0xC9, 0xCD, 0xBB);
    for (int y = win->top + 1; y < win->bottom; ++y) {
        uint8_t side[2] = {0xBA, now.attribute};
        puttext(win->left, y, win->left, y, side);
        puttext(win->right, y, win->right, y, side);
    }
    frame_row(win->bottom, 0xC8, 0xCD, 0xBC);

    textcolor(win->text_color);
}

void LOG(uint16_t level, WinRec* win, int16_t col, int16_t row, const char* format, ...)
{
    if (level > ndeb)
        return;             // nothing formatted for a message that is not shown

    char line[1024];
    int n = 0;
    if (level > 1)
        n = snprintf(line, sizeof line, "\n\r%.2d: ", level);
    va_list ap;
    va_start(ap, format);
    vsnprintf(line + n, sizeof line - size_t(n), format, ap);   // a longer message is cut
    va_end(ap);

    if (log_mode()) {
        Host.log_line(level, line + n);
        return;
    }

    Set_Win(win ? win : &dbg_win);
    if (col != 0 || row != 0)
        gotoxy(col, row);
    cputs(line);
    clreol();               // a shorter text fully replaces a longer one
    Set_Win(prev_win);
}

const StatRows& Stat_Rows(void)
{
    static const StatRows tall = {6, 8, 10, 12};
    static const StatRows short_screen = {5, 6, 7, 7};
    int inside = stat_win.bottom - stat_win.top - 1;   // rows inside the frame
    return inside >= tall.end_request ? tall : short_screen;
}

void UpdatePercentBar(uint32_t done, uint32_t length)
{
    if (length == 0)
        return;
    uint64_t percent = uint64_t(done) * 100 / length;   // done * 100 needs more than 32 bits
    if (percent > 100)
        percent = 100;
    if (log_mode() && transfer_open) {
        if (percent < progress_percent + PROGRESS_STEP_PERCENT || ms_since(progress_ms) < PROGRESS_STEP_MS)
            return;
        progress_percent = uint32_t(percent);
        progress_ms = GetTickCount();
    }
    LOG(1, &stat_win, 1, Stat_Rows().percent, "Completed: %lu%%   ", (unsigned long)percent);
}

void Transfer_Begin(void)
{
    transfer_start_ms = progress_ms = GetTickCount();
    progress_percent = 0;
    transfer_open = true;
}

void Transfer_End(uint8_t code, const char* name, uint32_t bytes, const char* outcome)
{
    transfer_open = false;
    if (!log_mode())
        return;
    // A transfer inside one tick took at most one tick.
    uint32_t ms = ms_since(transfer_start_ms);
    uint64_t rate = uint64_t(bytes) * 1000 / (ms ? ms : 55);
    char command[sizeof Cmd_to_Text[0].text];
    snprintf(command, sizeof command, "%s", GetCmdTxt(code));
    for (size_t n = strlen(command); n > 0 && command[n - 1] == ' ';)
        command[--n] = 0;
    LOG(1, &stat_win, 1, Stat_Rows().percent, "%s %s: %lu bytes in %lu.%lu s, %llu bytes/s, %s",
        command, name, (unsigned long)bytes, (unsigned long)(ms / 1000),
        (unsigned long)(ms % 1000 / 100), (unsigned long long)rate, outcome);
}

void UpdateStatusLine(const char* text)
{
    if (log_mode()) {
        // The journal gets the first: the server now serves. The others only
        // tell the screen's watcher whether a command is being worked on.
        static bool told;
        if (!told)
            LOG(1, &stat_win, 1, Stat_Rows().status, "%s", text);
        told = true;
        return;
    }
    const StatRows& rows = Stat_Rows();
    if (terminate && rows.end_request == rows.status)
        return;
    // Level 0: the operator sees what the server does at every debug level.
    LOG(0, &stat_win, 1, rows.status, "%s", text);
}

void Terminate_Server(void)
{
    textmode(old_scrmode);
    clrscr();
    cputs("Terminating Server...\n\r");
}

// ---- help -------------------------------------------------------------------

void Show_Help(void)
{
    // Four rows inside the help window's frame: the banner, then the keys in
    // three columns of 25 (a full row of 78 would wrap by itself). The last
    // row has no line end, which would scroll the banner away.
    struct KeyHelp { const char* key; const char* what; };
    static const KeyHelp keys[] = {
        {"S", "separator line"}, {"+", "more log detail"}, {"-", "less log detail"},
        {"L", "list services"},  {"D", "list drives"},     {"Y", "command shell"},
        {"ESC", "stop the server"},
    };
    cprintf(" comdrive server %s - the drives of this machine on a serial line\r\n", COMDRIVE_VERSION);
    if (log_mode())
        return;             // no key can be pressed there
    const size_t count = sizeof keys / sizeof keys[0];
    for (size_t i = 0; i < count; ++i) {
        cprintf(" %-4s%-20s", keys[i].key, keys[i].what);
        if (i % 3 == 2 && i + 1 < count)
            cputs("\r\n");
    }
}

// ---- keys -------------------------------------------------------------------

uint16_t getkey(void) { return bioskey(0); }

void Show_Status(void) { cputs("------------------------------\n\r"); }

void List_Service(void)
{
    cputs("----- SERVICES ---------------\n\r");
    for (uint16_t i = 0; i < Serv_num; ++i)
        cprintf(" %-16.16s=%s\n\r", service[i].name, service[i].path);
}

namespace {

void show_debug_level()
{
    Set_Win(&stat_win);
    gotoxy(1, DEBUG_LEVEL_ROW);
    cprintf("Debug level: %d ", ndeb);  // the blank wipes a second digit when 10 drops to 9
    Set_Win(prev_win);
}

// The debug level is a signed count as far as the keys go: a result below 0 is
// 0. + stops at the highest level that shows anything; a level set higher at
// start stays until - brings it down.
void change_debug_level(int step)
{
    int current = int16_t(ndeb);
    int level = current + step;
    if (step > 0 && level > DEBUG_LEVEL_TOP)
        level = current > DEBUG_LEVEL_TOP ? current : DEBUG_LEVEL_TOP;
    ndeb = uint16_t(level < 0 ? 0 : level);
    show_debug_level();
}

// ESC leaves the request standing: the next key, whatever it is, ends the
// server. The line says so until then, at every debug level, since the next
// key, even +, ends the server.
void request_end()
{
    if (!terminate && !log_mode())
        LOG(0, &stat_win, 1, Stat_Rows().end_request, "End requested: any key ends the server");
    terminate = 1;
}

void command_shell()
{
    // The shell has its own page; the server's screen on page 0 is left as it is.
    const char* shell = getenv("COMSPEC");
    if (shell == nullptr || *shell == '\0')
        shell = getenv("SHELL");
    bios_set_video_page(1);
    int rc = -1;
    if (shell != nullptr && *shell != '\0')
        rc = spawn_wait(shell);
    bios_set_video_page(0);
    if (shell != nullptr && *shell != '\0' && rc < 0)
        LOG(2, &dbg_win, 0, 0, "Cannot start the command shell %.200s", shell);
}

} // namespace

int Process_Key(void)
{
    int ch = getkey() & 0xFF;   // function and cursor keys have 0 here and do nothing
    if (ch >= 'A' && ch <= 'Z')
        ch += 'a' - 'A';
    switch (ch) {
    case 27:
        request_end();
        break;
    case '+':
        change_debug_level(+1);
        break;
    case '-':
        change_debug_level(-1);
        break;
    case 's':
        Show_Status();
        break;
    case 'l':
        List_Service();
        break;
    case 'd':
        Drive_List();
        break;
    case 'y':
        command_shell();
        break;
    default:
        break;
    }
    return terminate == 1 ? 1 : 0;
}

// ---- critical-error handler -------------------------------------------------

int int24(int errval, int ax, int bp, int si)
{
    // A character device's error, or a damaged allocation table (the high
    // bit of AX): straight back to the program, the call failing with code 2.
    if (int16_t(ax) < 0)
        return INT24_RETURN_ERROR2;
    // A disk error: Fail, so the call reports it and no prompt is shown;
    // Ignore where the whole AX is 0 (no answer flagged as allowed).
    return ax == 0 ? INT24_IGNORE : INT24_FAIL;
}
