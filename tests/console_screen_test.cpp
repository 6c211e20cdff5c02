// The conio console over its screen buffer, without a terminal.
// Groups: text control characters, wrapping and scrolling inside the output
// area; rectangles and positions that are ignored; colours; clearing;
// the text modes and their row counts; puttext at the last cell; UTF-8
// text and wide characters.
#include <gtest/gtest.h>

#include <string>

#include "pc/conio.h"

namespace {

class Screen : public ::testing::Test {
protected:
    void SetUp() override
    {
        pc::console_reset();
        pc::console_set_host_rows(50);
        textmode(C80);
    }
};

// The characters of one row, columns from..to, as code page 437 bytes.
std::string cells(int row, int from, int to)
{
    std::string s;
    for (int c = from; c <= to; ++c)
        s += char(pc::screen_cell(c, row).ch);
    return s;
}

TEST_F(Screen, LineFeedKeepsColumnCarriageReturnGoesToFirstColumn)
{
    window(11, 5, 30, 9);
    cputs("ab\ncd\rX");
    // "\n" moves one row down in the same column; "\r" back to the area's first column.
    EXPECT_EQ(cells(5, 11, 14), "ab  ");
    EXPECT_EQ(cells(6, 11, 14), "X cd");
    EXPECT_EQ(wherex(), 2);
    EXPECT_EQ(wherey(), 2);
}

TEST_F(Screen, BackspaceStopsAtFirstColumnAndBellPrintsNothing)
{
    window(11, 5, 30, 9);
    cputs("\b\bab\b\b\bZ\a");
    EXPECT_EQ(cells(5, 10, 13), " Zb ");
    EXPECT_EQ(wherex(), 2);
}

TEST_F(Screen, WritingPastTheLastColumnWrapsAndBelowTheLastRowScrollsTheAreaOnly)
{
    gotoxy(1, 4);
    cputs("above");                       // row 4 of the screen lies outside the area below
    window(11, 5, 15, 7);                 // 5 columns, 3 rows
    cputs("11111222223333344");
    EXPECT_EQ(cells(5, 11, 15), "22222");
    EXPECT_EQ(cells(6, 11, 15), "33333");
    EXPECT_EQ(cells(7, 11, 15), "44   ");
    EXPECT_EQ(cells(4, 1, 5), "above");
    EXPECT_EQ(cells(5, 10, 10), " ");    // neighbours of the area untouched
    EXPECT_EQ(cells(5, 16, 16), " ");
    EXPECT_EQ(wherex(), 3);
    EXPECT_EQ(wherey(), 3);
}

TEST_F(Screen, IgnoredRectanglesKeepTheAreaBefore)
{
    window(5, 5, 20, 10);
    const struct { int l, t, r, b; } bad[] = {
        {0, 1, 80, 25}, {1, 0, 80, 25}, {1, 1, 81, 25}, {1, 1, 80, 26},
        {20, 5, 19, 10}, {5, 10, 20, 9},
    };
    for (const auto& w : bad) {
        window(w.l, w.t, w.r, w.b);
        text_info info;
        gettextinfo(&info);
        EXPECT_EQ(info.winleft, 5) << w.l << "," << w.t << "," << w.r << "," << w.b;
        EXPECT_EQ(info.wintop, 5);
        EXPECT_EQ(info.winright, 20);
        EXPECT_EQ(info.winbottom, 10);
    }
}

TEST_F(Screen, PositionsOutsideTheAreaAreIgnored)
{
    window(5, 5, 20, 10);                 // 16 x 6
    gotoxy(3, 2);
    const struct { int x, y; } bad[] = {{0, 0}, {0, 1}, {1, 0}, {17, 1}, {1, 7}, {-1, 3}};
    for (const auto& p : bad) {
        gotoxy(p.x, p.y);
        EXPECT_EQ(wherex(), 3) << p.x << "," << p.y;
        EXPECT_EQ(wherey(), 2);
    }
    gotoxy(16, 6);
    EXPECT_EQ(wherex(), 16);
    EXPECT_EQ(wherey(), 6);
}

TEST_F(Screen, ColoursAreMaskedToSixteenPlusBlinkAndEightBackgrounds)
{
    const struct { int text, back; uint8_t attr; } cases[] = {
        {16, 1, 0x10},                    // 16 masked with 0x8F is black
        {9, 0, 0x09},
        {15 + 128, 4, 0xCF},              // blink bit kept
        {0x7F, 12, 0x4F},                 // 12 masked with 7 is red
    };
    for (const auto& c : cases) {
        textcolor(c.text);
        textbackground(c.back);
        gotoxy(1, 1);
        cputs("x");
        EXPECT_EQ(pc::screen_cell(1, 1).attr, c.attr) << c.text << " on " << c.back;
    }
}

TEST_F(Screen, ClearingFillsWithTheBackgroundAndClreolKeepsTheCursor)
{
    window(1, 1, 80, 25);
    cputs("outside");
    window(11, 3, 20, 4);
    textbackground(1);
    cputs("0123456789abc");
    gotoxy(4, 1);
    clreol();
    EXPECT_EQ(cells(3, 11, 20), "012       ");
    EXPECT_EQ(pc::screen_cell(20, 3).attr, 0x17);
    EXPECT_EQ(wherex(), 4);
    EXPECT_EQ(cells(4, 11, 13), "abc");
    clrscr();
    EXPECT_EQ(cells(4, 11, 20), "          ");
    EXPECT_EQ(pc::screen_cell(15, 4).attr, 0x17);
    EXPECT_EQ(cells(1, 1, 7), "outside");
    EXPECT_EQ(wherex(), 1);
    EXPECT_EQ(wherey(), 1);
}

TEST_F(Screen, TextModesGiveTheirRowsAndC4350FollowsTheTerminal)
{
    const struct { int mode, terminal_rows, rows; } cases[] = {
        {C4350, 60, 50}, {C4350, 50, 50}, {C4350, 49, 43}, {C4350, 43, 43},
        {C4350, 42, 25}, {C4350, 24, 25}, {C80, 60, 25}, {MONO, 60, 25}, {BW80, 60, 25},
    };
    for (const auto& c : cases) {
        pc::console_set_host_rows(c.terminal_rows);
        textmode(c.mode);
        text_info info;
        gettextinfo(&info);
        EXPECT_EQ(info.screenheight, c.rows) << c.mode << " on " << c.terminal_rows;
        EXPECT_EQ(info.currmode, c.mode);
        EXPECT_EQ(info.winbottom, c.rows);
        EXPECT_EQ(pc::screen_rows(), c.rows);
    }
    // LASTMODE returns to the mode before the last change.
    pc::console_set_host_rows(50);
    textmode(C80);
    textmode(C4350);
    textmode(LASTMODE);
    text_info info;
    gettextinfo(&info);
    EXPECT_EQ(info.currmode, C80);
    EXPECT_EQ(info.screenheight, 25);
}

TEST_F(Screen, TextmodeClearsAndResetsTheArea)
{
    window(10, 10, 20, 20);
    textcolor(14);
    cputs("junk");
    textmode(C80);
    text_info info;
    gettextinfo(&info);
    EXPECT_EQ(info.winleft, 1);
    EXPECT_EQ(info.winright, 80);
    EXPECT_EQ(info.attribute, 0x07);
    EXPECT_EQ(cells(10, 10, 13), "    ");
}

TEST_F(Screen, PuttextAtTheLastCellDoesNotScroll)
{
    gotoxy(1, 1);
    cputs("top");
    uint8_t cell[2] = {0xBC, 0x1F};
    EXPECT_EQ(puttext(80, 25, 80, 25, cell), 1);
    EXPECT_EQ(pc::screen_cell(80, 25).ch, 0xBC);
    EXPECT_EQ(pc::screen_cell(80, 25).attr, 0x1F);
    EXPECT_EQ(cells(1, 1, 3), "top");
    EXPECT_EQ(wherex(), 4);               // the cursor did not move
    EXPECT_EQ(puttext(80, 26, 80, 26, cell), 0);
}

// Text is read as UTF-8 where it is well formed, a byte of no UTF-8
// character as its code page 437 glyph; cells put in place are glyphs.
TEST_F(Screen, TextShowsItsCharactersAndCellsTheirGlyphs)
{
    struct Case {
        const char* text;
        const char* row;
    } cases[] = {
        {"Gr\xC3\xB6\xC3\x9F" "e.txt", "Größe.txt"},
        {"\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0", "Москва"},
        {"na\x8B" "ve \x81" "ber", "naïve über"},                // code page 437 bytes, not UTF-8
        {"\xC2\x9B" "x", "┬¢x"},                                // U+009B, a control: its bytes' glyphs
        {"\xE6\x97\xA5\xE6\x9C\xAC.txt", "日本.txt"},           // two columns each
    };
    for (const Case& c : cases) {
        pc::console_reset();
        textmode(C80);
        cputs(c.text);
        std::string row = pc::screen_row_text(1);
        EXPECT_EQ(row.substr(0, row.find_last_not_of(' ') + 1), c.row) << c.text;
    }
    // Each wide character takes its cell and the next: the dot is at column 5.
    EXPECT_EQ(pc::screen_cell(5, 1).ch, '.');
    EXPECT_EQ(pc::screen_cell(2, 1).uc, pc::CELL_WIDE_TAIL);

    pc::console_reset();
    textmode(C80);
    const uint8_t frame[] = {0xC9, 7, 0xCD, 7, 0xBB, 7, 0xBC, 7};
    puttext(1, 1, 4, 1, frame);
    EXPECT_EQ(pc::screen_row_text(1).substr(0, 12), "╔═╗╝");
}

TEST_F(Screen, AWideCharacterMovesToTheNextRowRatherThanBeCut)
{
    window(1, 1, 10, 5);
    cputs("123456789\xE6\x97\xA5");
    EXPECT_EQ(pc::screen_cell(10, 1).ch, ' ');
    EXPECT_EQ(pc::screen_cell(1, 2).uc, 0x65E5u);
    EXPECT_EQ(wherex(), 3);
    // Writing over half of it takes the other half too.
    gotoxy(2, 2);
    cputs("x");
    EXPECT_EQ(pc::screen_row_text(2).substr(0, 2), " x");
}

TEST_F(Screen, CprintfFormatsLongTexts)
{
    std::string big(700, 'q');
    window(1, 1, 80, 25);
    EXPECT_EQ(cprintf("%s!", big.c_str()), 701);
    // 700 characters fill 8 rows and 60 columns of the 9th; the '!' follows.
    EXPECT_EQ(pc::screen_cell(61, 9).ch, '!');
    EXPECT_EQ(pc::screen_cell(60, 9).ch, 'q');
}

} // namespace
