// GUI_UTIL on the screen buffer: the start-up layout against a picture, the
// windows' rows for each screen height, the frames, LOG's level filter,
// prefix, replacing and cursors, the percentage line, the operator's keys,
// the critical-error decision and the command table.
//
// Divisions: LOG, keys, critical errors and the command table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pc/bios.h"
#include "pc/conio.h"
#include "src/gui_util.h"
#include "src/initser.h"
#include "src/server.h"
#include "tests/support/fixtures.h"

namespace {

// The records as the program loads them (Draw_Win resolves their shares in place).
const WinRec loaded_help = help_win, loaded_stat = stat_win, loaded_log = log_win, loaded_dbg = dbg_win;

std::string row(int r) { return pc::screen_row_text(r); }

// Columns from..to of a row, as UTF-8.
std::string span(int r, int from, int to)
{
    std::string s = row(r), out;
    // Every cell is one code point; walk them.
    int col = 1;
    for (size_t i = 0; i < s.size();) {
        size_t len = (uint8_t(s[i]) < 0x80) ? 1 : (uint8_t(s[i]) < 0xE0) ? 2 : 3;
        if (col >= from && col <= to)
            out += s.substr(i, len);
        i += len;
        ++col;
    }
    return out;
}

class Gui : public ::testing::Test {
protected:
    void SetUp() override
    {
        pc::console_reset();
        pc::keyboard_clear();
        help_win = loaded_help;
        stat_win = loaded_stat;
        log_win = loaded_log;
        dbg_win = loaded_dbg;
        active_win = prev_win = nullptr;
        ndeb = 1;
        terminate = 0;
        Serv_num = 0;
        service = nullptr;
    }
    void TearDown() override { pc::keyboard_clear(); }

    // What start-up does to the screen, in its order: text mode, the four
    // windows, the banner, the settings, then the log window for good.
    void start_screen(int terminal_rows)
    {
        pc::console_set_host_rows(terminal_rows);
        fixtures::DrawStartupScreen();
    }

    void press(uint16_t key)
    {
        pc::bios_push_key(key);
        last_result = Process_Key();
    }
    int last_result = -1;
};

// Replaces the version in a picture row by the built one, keeping the row's width.
std::string with_version(std::string r)
{
    size_t at = r.find("0.1.0");
    if (at == std::string::npos)
        return r;
    std::string v = COMDRIVE_VERSION;
    r.replace(at, 5, v);
    size_t bar = r.rfind("║");
    if (v.size() > 5)
        r.erase(bar - (v.size() - 5), v.size() - 5);
    else
        r.insert(bar, 5 - v.size(), ' ');
    return r;
}

TEST_F(Gui, StartUpLayoutOn25Rows)
{
    start_screen(25);
    cputs("----- DRIVE LIST -------------\n\rC: \n\rNetwork Drives: None\n\rCDRom Drives: None\n\r");
    UpdateStatusLine("Status: Ready...     ");
    const char* picture[25] = {
        "╔══════════════════════════════════════════════════════════════════════════════╗",
        "║ comdrive server 0.1.0 - the drives of this machine on a serial line          ║",
        "║ S   separator line       +   more log detail      -   less log detail        ║",
        "║ L   list services        D   list drives          Y   command shell          ║",
        "║ ESC stop the server                                                          ║",
        "╚══════════════════════════════════════════════════════════════════════════════╝",
        "╔═════════════════════════════════════╗╔═══════════════════════════════════════╗",
        "║----- DRIVE LIST -------------       ║║Port       : COM1  Charset: UTF-8      ║",
        "║C:                                   ║║Baudrate   : 115200                    ║",
        "║Network Drives: None                 ║║Buffer Size: 31744                     ║",
        "║CDRom Drives: None                   ║║Debug level: 1                         ║",
        // A 25-row status window has 7 rows inside: the state line is its last.
        "║                                     ║║                                       ║",
        "║                                     ║║                                       ║",
        "║                                     ║║Status: Ready...                       ║",
        "╚═════════════════════════════════════╝╚═══════════════════════════════════════╝",
        "╔══════════════════════════════════════════════════════════════════════════════╗",
        "║                                                                              ║",
        "║                                                                              ║",
        "║                                                                              ║",
        "║                                                                              ║",
        "║                                                                              ║",
        "║                                                                              ║",
        "║                                                                              ║",
        "║                                                                              ║",
        "╚══════════════════════════════════════════════════════════════════════════════╝",
    };
    ASSERT_EQ(pc::screen_rows(), 25);
    for (int r = 1; r <= 25; ++r)
        EXPECT_EQ(row(r), with_version(picture[r - 1])) << "row " << r;
    EXPECT_EQ(active_win, &log_win);
}

TEST_F(Gui, StartUpColoursFollowTheRecords)
{
    start_screen(25);
    // Help: text 16 (black) on blue; its frame light grey on blue.
    EXPECT_EQ(pc::screen_cell(3, 2).attr, 0x10);
    EXPECT_EQ(pc::screen_cell(1, 1).attr, 0x17);
    // Status: black on red, frame black; log: light blue on black.
    EXPECT_EQ(pc::screen_cell(41, 8).attr, 0x40);
    EXPECT_EQ(pc::screen_cell(40, 7).attr, 0x40);
    EXPECT_EQ(pc::screen_cell(2, 8).attr, 0x09);
    EXPECT_EQ(pc::screen_cell(1, 7).attr, 0x07);
}

TEST_F(Gui, WindowRowsForEachScreenHeight)
{
    const struct { int terminal, rows, split, dbg_top; } cases[] = {
        {25, 25, 15, 16}, {43, 43, 25, 26}, {50, 50, 30, 31},
    };
    for (const auto& c : cases) {
        SetUp();
        start_screen(c.terminal);
        SCOPED_TRACE(c.rows);
        EXPECT_EQ(ti.screenheight, c.rows);
        EXPECT_EQ(help_win.top, 1);
        EXPECT_EQ(help_win.bottom, 6);
        EXPECT_EQ(stat_win.top, 7);
        EXPECT_EQ(stat_win.bottom, c.split);
        EXPECT_EQ(log_win.bottom, c.split);
        EXPECT_EQ(dbg_win.top, c.dbg_top);
        EXPECT_EQ(dbg_win.bottom, c.rows);
        // The frames close on the computed rows, and the last screen row holds
        // the debug window's bottom edge: drawing it scrolled nothing.
        EXPECT_EQ(span(c.split, 1, 1), "╚");
        EXPECT_EQ(span(c.split, 80, 80), "╝");
        EXPECT_EQ(span(c.dbg_top, 1, 1), "╔");
        EXPECT_EQ(span(c.rows, 1, 2), "╚═");
        EXPECT_EQ(span(c.rows, 79, 80), "═╝");
        EXPECT_EQ(span(1, 1, 2), "╔═");
    }
}

TEST_F(Gui, HeightSharesOutsideTheScreenAreCut)
{
    start_screen(25);
    WinRec tall = {1, -61, 20, 30, 7, 0, 0, 1, 7, 0, 0};
    Draw_Win(&tall);
    EXPECT_EQ(tall.top, 16);
    EXPECT_EQ(tall.bottom, 25);
    EXPECT_EQ(span(25, 1, 1), "╚");
    EXPECT_EQ(span(25, 20, 20), "╝");
}

TEST_F(Gui, WindowOffTheScreenDrawsNothing)
{
    start_screen(25);
    cputs("log text");
    std::vector<std::string> before;
    for (int r = 1; r <= 25; ++r)
        before.push_back(row(r));
    WinRec wide = {10, 8, 81, 12, 7, 1, 0, 1, 7, 0, 0};
    WinRec flat = {10, 8, 20, 8, 7, 1, 0, 1, 7, 0, 0};   // one row: cleared, no frame
    Draw_Win(&wide);
    for (int r = 1; r <= 25; ++r)
        EXPECT_EQ(row(r), before[size_t(r - 1)]) << r;
    Draw_Win(&flat);
    EXPECT_EQ(span(8, 10, 20), std::string(11, ' '));
    EXPECT_EQ(span(7, 1, 1), "╔");                      // nothing scrolled
}

TEST_F(Gui, UnframedWindowWritesOnItsWholeRectangle)
{
    start_screen(25);
    WinRec plain = {60, 17, 70, 18, 14, 1, 1, 0, 7, 0, 0};
    Draw_Win(&plain);
    Set_Win(&plain);
    cputs("x");
    EXPECT_EQ(pc::screen_cell(60, 17).ch, 'x');
    EXPECT_EQ(pc::screen_cell(60, 17).attr, 0x1E);
    EXPECT_EQ(pc::screen_cell(70, 18).ch, ' ');
}

// ---- LOG --------------------------------------------------------------------

TEST_F(Gui, LevelFilterAgainstTheDebugLevel)
{
    start_screen(50);
    struct Case { uint16_t ndeb, level; bool shown; };
    const Case cases[] = {
        {1, 1, true}, {1, 2, false}, {1, 4, false}, {1, 5, false},
        {0, 1, false}, {0, 0, true}, {5, 5, true}, {5, 6, false}, {65535, 12, true},
    };
    for (const Case& c : cases) {
        SetUp();
        start_screen(50);
        ndeb = c.ndeb;
        std::vector<std::string> before;
        for (int r = 1; r <= 50; ++r)
            before.push_back(row(r));
        WinRec* win = c.level <= 1 ? &stat_win : &dbg_win;
        LOG(c.level, win, 1, 6, "message");
        bool changed = false;
        for (int r = 1; r <= 50; ++r)
            changed |= before[size_t(r - 1)] != row(r);
        EXPECT_EQ(changed, c.shown) << "ndeb " << c.ndeb << " level " << c.level;
    }
}

TEST_F(Gui, LevelPrefixStartsANewRowWithTwoDigits)
{
    start_screen(50);
    ndeb = 20;
    LOG(12, nullptr, 0, 0, "twelve %d", 12);
    LOG(5, nullptr, 0, 0, "five");
    LOG(1, &dbg_win, 0, 0, "one");
    // The debug window's area starts at row 32; the first message's "\n"
    // leaves the area's first row empty.
    EXPECT_EQ(span(32, 2, 10), "         ");
    EXPECT_EQ(span(33, 2, 14), "12: twelve 12");
    EXPECT_EQ(span(34, 2, 9), "05: five");
    EXPECT_EQ(span(34, 10, 14), "one  ");   // level 1: no prefix, no new row
}

// The lines that change while the server runs stand on rows of their own on
// every screen height: last operation, percentage, state and end request.
TEST_F(Gui, RunningLinesEachOnARowOfTheirOwn)
{
    const struct { int rows; int last_op, percent, status, end; } cases[] = {
        // Screen rows: the status window's area starts at row 8.
        {25, 12, 13, 14, 14},       // 7 rows inside: the end request takes the state line's row
        {43, 13, 15, 17, 19},
        {50, 13, 15, 17, 19},
    };
    for (const auto& c : cases) {
        SetUp();
        start_screen(c.rows);
        UpdateLastOp("Get >", "\\C:\\A.TXT");
        UpdatePercentBar(1, 2);
        UpdateStatusLine("Status: Processing...");
        EXPECT_EQ(span(c.last_op, 41, 55), "Get > \\C:\\A.TXT") << c.rows;
        EXPECT_EQ(span(c.percent, 41, 54), "Completed: 50%") << c.rows;
        EXPECT_EQ(span(c.status, 41, 61), "Status: Processing...") << c.rows;
        // ESC during the transfer: the request is shown and stays shown.
        press(0x011B);
        UpdateStatusLine("Status: Ready...     ");
        EXPECT_EQ(span(c.end, 41, 78), "End requested: any key ends the server") << c.rows;
        if (c.end != c.status) {
            EXPECT_EQ(span(c.status, 41, 56), "Status: Ready...") << c.rows;
        }
        // Each text once on the screen.
        for (const char* text : {"Get >", "Completed:", "Status:", "End requested"}) {
            int seen = 0;
            for (int r = 1; r <= c.rows; ++r)
                seen += row(r).find(text) != std::string::npos;
            EXPECT_EQ(seen, std::string(text) == "Status:" && c.end == c.status ? 0 : 1)
                << c.rows << " " << text;
        }
    }
}

TEST_F(Gui, ShorterStatusLineFullyReplacesALongerOne)
{
    start_screen(50);
    LOG(1, &stat_win, 1, 10, "Status: Processing...");
    LOG(1, &stat_win, 1, 10, "Status: Ready...");
    EXPECT_EQ(span(17, 41, 79), "Status: Ready..." + std::string(23, ' '));
    // The rest of the row was cleared in the window's colours.
    EXPECT_EQ(pc::screen_cell(79, 17).attr, 0x40);
}

TEST_F(Gui, DebugWindowScrollsWhenFullAndTheLogWindowKeepsItsPlace)
{
    start_screen(25);               // debug window area: rows 17-24, 8 rows
    cputs("log text");
    int x = wherex(), y = wherey();
    ndeb = 5;
    for (int i = 1; i <= 10; ++i)
        LOG(4, nullptr, 0, 0, "line %d", i);
    // Ten messages each begin on a new row: the first row of the area is
    // left empty, so 11 rows were needed and the area scrolled by 3.
    EXPECT_EQ(span(17, 2, 12), "04: line 3 ");
    EXPECT_EQ(span(24, 2, 13), "04: line 10 ");
    EXPECT_EQ(span(16, 1, 2), "╔═");   // the frame above did not move
    EXPECT_EQ(span(25, 1, 2), "╚═");
    EXPECT_EQ(active_win, &log_win);
    EXPECT_EQ(wherex(), x);
    EXPECT_EQ(wherey(), y);
    cputs("!");
    EXPECT_EQ(span(8, 10, 10), "!");
}

TEST_F(Gui, EachWindowKeepsItsOwnCursor)
{
    start_screen(50);
    cputs("abc\n\rde");
    Set_Win(&stat_win);
    EXPECT_EQ(wherex(), 1);         // after "Debug level: 1\n\r"
    EXPECT_EQ(wherey(), 5);
    cputs("xy");
    Set_Win(&log_win);
    EXPECT_EQ(wherex(), 3);
    EXPECT_EQ(wherey(), 2);
    EXPECT_EQ(prev_win, &stat_win);
    Set_Win(&stat_win);
    EXPECT_EQ(wherex(), 3);
    EXPECT_EQ(wherey(), 5);
}

TEST_F(Gui, OverlongMessageIsCut)
{
    start_screen(50);
    std::string big(3000, 'z');
    ndeb = 5;
    LOG(5, nullptr, 0, 0, "%s", big.c_str());
    // 1023 characters in all, the 6 of "\n\r05: " included: 1017 of the z's.
    int zs = 0;
    for (int r = 32; r <= 49; ++r)
        for (int c = 2; c <= 79; ++c)
            zs += pc::screen_cell(c, r).ch == 'z';
    EXPECT_EQ(zs, 1017);
}

TEST_F(Gui, PercentBar)
{
    const struct { uint32_t done, length; const char* shown; } cases[] = {
        {0, 0, nullptr},
        {50, 200, "Completed: 25%"},
        {300, 200, "Completed: 100%"},
        {3000000000u, 4000000000u, "Completed: 75%"},    // done * 100 needs more than 32 bits
        {4294967295u, 4294967295u, "Completed: 100%"},
        {1, 300, "Completed: 0%"},
    };
    for (const auto& c : cases) {
        SetUp();
        start_screen(50);
        std::string before = row(15);
        UpdatePercentBar(c.done, c.length);
        if (c.shown == nullptr) {
            EXPECT_EQ(row(15), before);
            continue;
        }
        std::string text = c.shown;
        EXPECT_EQ(span(15, 41, 40 + int(text.size()) + 1), text + " ") << c.done << "/" << c.length;
    }
    // The wider value's digits vanish when a narrower one follows.
    UpdatePercentBar(100, 100);
    UpdatePercentBar(5, 100);
    EXPECT_EQ(span(15, 41, 56), "Completed: 5%   ");
}

TEST_F(Gui, TerminateServerReturnsToTheModeFoundAtStart)
{
    start_screen(50);
    Terminate_Server();
    text_info t;
    gettextinfo(&t);
    EXPECT_EQ(t.currmode, C80);
    EXPECT_EQ(t.screenheight, 25);
    EXPECT_EQ(span(1, 1, 22), "Terminating Server... ");
    EXPECT_EQ(span(2, 1, 5), "     ");
}

// ---- keys -------------------------------------------------------------------

TEST_F(Gui, PlusAndMinusChangeAndShowTheLevel)
{
    start_screen(50);
    press('+');
    EXPECT_EQ(ndeb, 2);
    EXPECT_EQ(span(11, 41, 56), "Debug level: 2  ");
    EXPECT_EQ(active_win, &log_win);
    LOG(2, nullptr, 0, 0, "an error");
    EXPECT_EQ(span(33, 2, 13), "02: an error");
    for (int i = 0; i < 4; ++i)
        press('-');
    EXPECT_EQ(ndeb, 0);
    EXPECT_EQ(span(11, 41, 55), "Debug level: 0 ");
    std::string before = row(17);
    LOG(1, &stat_win, 1, 10, "Status: Ready...     ");
    EXPECT_EQ(row(17), before);     // level 0 hides even the status lines
    EXPECT_EQ(last_result, 0);
}

TEST_F(Gui, DebugLevelFromTenToNineLeavesNoDigitBehind)
{
    start_screen(50);
    ndeb = 11;                      // from --debug: above what + reaches
    press('-');
    EXPECT_EQ(span(11, 41, 56), "Debug level: 10 ");
    press('-');
    EXPECT_EQ(span(11, 41, 56), "Debug level: 9  ");
}

TEST_F(Gui, DebugLevelNeverNegative)
{
    start_screen(50);
    const struct { uint16_t from; int key; uint16_t to; } cases[] = {
        {0, '-', 0}, {1, '-', 0}, {4, '+', 5},
        {5, '+', 5},                // the highest level that shows anything
        {9, '+', 9},                // set higher at start: + leaves it
        {9, '-', 8},
        {40000, '-', 0},            // read as a signed count, already negative
        {40000, '+', 0},
    };
    for (const auto& c : cases) {
        ndeb = c.from;
        press(uint16_t(c.key));
        EXPECT_EQ(ndeb, c.to) << c.from << " " << char(c.key);
    }
}

TEST_F(Gui, SeparatorTwiceInTheLogWindowStatusUnchanged)
{
    start_screen(50);
    std::vector<std::string> status;
    for (int r = 7; r <= 30; ++r)
        status.push_back(span(r, 40, 80));
    press('s');
    press('S');
    EXPECT_EQ(span(8, 2, 31), "------------------------------");
    EXPECT_EQ(span(9, 2, 31), "------------------------------");
    EXPECT_EQ(wherey(), 3);
    for (int r = 7; r <= 30; ++r)
        EXPECT_EQ(span(r, 40, 80), status[size_t(r - 7)]) << r;
}

TEST_F(Gui, ServicesListWithSixteenColumnAliases)
{
    start_screen(50);
    ServiceRec table[2] = {{"DAT", "C:\\SHARE"}, {"LONGALIASNAMEOVE", "D:\\X"}};
    service = table;
    Serv_num = 2;
    press('l');
    EXPECT_EQ(span(8, 2, 31), "----- SERVICES ---------------");
    EXPECT_EQ(span(9, 2, 27), " DAT             =C:\\SHARE");
    EXPECT_EQ(span(10, 2, 23), " LONGALIASNAMEOVE=D:\\X");
    EXPECT_EQ(wherey(), 4);
}

TEST_F(Gui, ServicesListEmptyHasTheHeadingOnly)
{
    start_screen(50);
    press('L');
    EXPECT_EQ(span(8, 2, 31), "----- SERVICES ---------------");
    EXPECT_EQ(span(9, 2, 38), std::string(37, ' '));
}

TEST_F(Gui, DriveKeyListsTheDrivesIntoTheLogWindow)
{
    start_screen(50);
    press('d');
    EXPECT_EQ(span(8, 2, 31), "----- DRIVE LIST -------------");
    EXPECT_EQ(active_win, &log_win);
}

TEST_F(Gui, EscStandsForEveryLaterKey)
{
    start_screen(50);
    press('x');
    EXPECT_EQ(last_result, 0);
    press(0x011B);
    EXPECT_EQ(last_result, 1);
    EXPECT_EQ(terminate, 1);
    // Whatever comes next, a command included, reports the standing request.
    press('x');
    EXPECT_EQ(last_result, 1);
    press('+');
    EXPECT_EQ(last_result, 1);
    EXPECT_EQ(ndeb, 2);
    EXPECT_EQ(terminate, 1);
}

TEST_F(Gui, FunctionAndCursorKeysFromTheTerminalDoNothing)
{
    start_screen(50);
    std::vector<std::string> before;
    for (int r = 1; r <= 50; ++r)
        before.push_back(row(r));
    // F1, the arrows, Home and F12 as terminals send them; Alt-S.
    const char* sequences[] = {"\x1bOP", "\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D", "\x1b[H", "\x1b[24~", "\x1bs"};
    for (const char* s : sequences) {
        pc::keyboard_feed(s, strlen(s), 0);
        ASSERT_NE(bioskey(1), 0) << s + 1;
        EXPECT_EQ(Process_Key(), 0) << s + 1;
    }
    EXPECT_EQ(terminate, 0);
    EXPECT_EQ(ndeb, 1);
    for (int r = 1; r <= 50; ++r)
        EXPECT_EQ(row(r), before[size_t(r - 1)]) << r;
}

TEST_F(Gui, CommandShellReturnsToTheUnchangedScreen)
{
    start_screen(50);
    cputs("before");
    std::vector<std::string> before;
    for (int r = 1; r <= 50; ++r)
        before.push_back(row(r));
    const char* saved_comspec = getenv("COMSPEC");
    const char* saved_shell = getenv("SHELL");
    std::string comspec = saved_comspec ? saved_comspec : "", shell = saved_shell ? saved_shell : "";

    const struct { const char* comspec; const char* shell; } cases[] = {
        {"/bin/true", nullptr},     // COMSPEC runs
        {nullptr, "/bin/true"},     // else SHELL
        {nullptr, nullptr},         // nothing to run: straight back
    };
    for (const auto& c : cases) {
        c.comspec ? setenv("COMSPEC", c.comspec, 1) : unsetenv("COMSPEC");
        c.shell ? setenv("SHELL", c.shell, 1) : unsetenv("SHELL");
        press('y');
        EXPECT_EQ(last_result, 0);
        EXPECT_EQ(active_win, &log_win);
        for (int r = 1; r <= 50; ++r)
            EXPECT_EQ(row(r), before[size_t(r - 1)]) << r;
    }
    // A shell that cannot be started says so in the debug window.
    ndeb = 2;
    setenv("COMSPEC", "/nonexistent/shell", 1);
    press('Y');
    EXPECT_EQ(span(33, 2, 54), "02: Cannot start the command shell /nonexistent/shell");
    EXPECT_EQ(active_win, &log_win);

    saved_comspec ? setenv("COMSPEC", comspec.c_str(), 1) : unsetenv("COMSPEC");
    saved_shell ? setenv("SHELL", shell.c_str(), 1) : unsetenv("SHELL");
}

// ---- critical errors and the command table ----------------------------------

TEST(Int24, DecisionOnTheErrorAx)
{
    const struct { int ax; int answer; } cases[] = {
        {0x0000, INT24_IGNORE},         // read error on A: in the system area, no answer allowed
        {0x0001, INT24_FAIL},           // any other disk error
        {0x3802, INT24_FAIL},
        {0x7FFF, INT24_FAIL},
        {0x8000, INT24_RETURN_ERROR2},  // high bit: a device error or a bad FAT
        {0xFFFF, INT24_RETURN_ERROR2},
        {-1, INT24_RETURN_ERROR2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(int24(0, c.ax, 0, 0), c.answer) << std::hex << c.ax;
}

TEST(CommandTable, NamesAreTenCharactersThenFiveNuls)
{
    EXPECT_EQ(Cmd_to_Text[22].code, 0);
    for (const CmdEntry& e : Cmd_to_Text) {
        EXPECT_EQ(strlen(e.text), 10u) << e.text;
        for (int i = 10; i < 15; ++i)
            EXPECT_EQ(e.text[i], '\0');
    }
}

TEST(CommandTable, LookupByCode)
{
    const struct { uint8_t code; const char* name; } cases[] = {
        {'1', "ABORT     "}, {'4', "TIMEOUT   "}, {'L', "LIST      "}, {'W', "OVERWRITE "},
        {'s', "SIZE      "}, {'b', "BODY      "}, {'e', "EOF       "}, {'Q', "GETSIZE   "},
        {'K', "CHECKSUM  "},
        {0, "UNKNOWN   "}, {'B', "UNKNOWN   "}, {'l', "UNKNOWN   "}, {0xFF, "UNKNOWN   "},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(GetCmdTxt(c.code), c.name) << int(c.code);
    EXPECT_EQ(GetCmdTxt('G'), Cmd_to_Text[5].text);
}

} // namespace
