// The BIOS keyboard fed from terminal input: plain keys with their codes, a
// lone ESC told from an escape sequence by the pause after it, the function
// and cursor keys of the common terminals as keys without a character code,
// sequences split over several reads, UTF-8 input; kbhit leaves the key.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pc/bios.h"
#include "pc/bus.h"
#include "pc/conio.h"

namespace {

constexpr int64_t MS = 1'000'000;

std::vector<uint16_t> drain()
{
    std::vector<uint16_t> keys;
    while (bioskey(1) != 0)
        keys.push_back(bioskey(0));
    return keys;
}

class Keyboard : public ::testing::Test {
protected:
    void SetUp() override { pc::keyboard_clear(); }
    void TearDown() override { pc::keyboard_clear(); }
};

TEST_F(Keyboard, SequencesAndKeys)
{
    struct Case { const char* name; std::string bytes; std::vector<uint16_t> keys; };
    const Case cases[] = {
        {"letters", "sS+-", {0x1F73, 0x1F53, 0x0D2B, 0x0C2D}},
        {"enter, tab, backspace", "\r\t\x7f", {0x1C0D, 0x0F09, 0x0E08}},
        {"ctrl-d", "\x04", {0x2004}},
        {"up down right left", "\x1b[A\x1b[B\x1b[C\x1b[D", {0x4800, 0x5000, 0x4D00, 0x4B00}},
        {"application cursor keys", "\x1bOA\x1bOD", {0x4800, 0x4B00}},
        {"F1-F4 (xterm)", "\x1bOP\x1bOQ\x1bOR\x1bOS", {0x3B00, 0x3C00, 0x3D00, 0x3E00}},
        {"F1, F5, F10, F12 (vt220)", "\x1b[11~\x1b[15~\x1b[21~\x1b[24~", {0x3B00, 0x3F00, 0x4400, 0x8600}},
        {"F1 (Linux console)", "\x1b[[A", {0x3B00}},
        {"home end ins del pgup pgdn", "\x1b[H\x1b[F\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
         {0x4700, 0x4F00, 0x5200, 0x5300, 0x4900, 0x5100}},
        {"ctrl-right with modifiers", "\x1b[1;5C", {0x4D00}},
        {"shift-F5", "\x1b[15;2~", {0x3F00}},
        {"keypad + and - in application mode", "\x1bOk\x1bOm", {0x4E2B, 0x4A2D}},
        {"unknown sequence has no character", "\x1b[99z", {0xFF00}},
        {"alt-s is not s", "\x1bs", {0x1F00}},
        {"ESC ESC: the first stands alone", "\x1b\x1b[A", {0x011B, 0x4800}},
        {"sequence cut by a control byte", "\x1b[1\rq", {0x1C0D, 0x1071}},
        {"UTF-8 with a code page 437 glyph", "\xc3\xbc", {0x0081}},
        {"UTF-8 without one", "\xe2\x82\xac", {0xFF00}},
    };
    for (const Case& c : cases) {
        pc::keyboard_clear();
        pc::keyboard_feed(c.bytes.data(), c.bytes.size(), 1000 * MS);
        EXPECT_EQ(drain(), c.keys) << c.name;
    }
}

TEST_F(Keyboard, LoneEscAfterThePause)
{
    pc::keyboard_feed("\x1b", 1, 1000 * MS);
    pc::keyboard_tick(1000 * MS + pc::ESC_PAUSE_NS - 1);
    EXPECT_EQ(bioskey(1), 0);           // still waiting for the rest of a sequence
    pc::keyboard_tick(1000 * MS + pc::ESC_PAUSE_NS);
    EXPECT_EQ(drain(), std::vector<uint16_t>{0x011B});
}

TEST_F(Keyboard, SequenceSplitOverReadsStaysOneKey)
{
    pc::keyboard_feed("\x1b", 1, 1000 * MS);
    pc::keyboard_feed("[", 1, 1005 * MS);
    pc::keyboard_feed("A", 1, 1010 * MS);
    EXPECT_EQ(drain(), std::vector<uint16_t>{0x4800});
}

TEST_F(Keyboard, KeyAfterThePauseIsItsOwnKey)
{
    // ESC, then a slow 'y': the ESC stands alone, the 'y' is a 'y'.
    pc::keyboard_feed("\x1b", 1, 1000 * MS);
    pc::keyboard_feed("y", 1, 1000 * MS + pc::ESC_PAUSE_NS + 5 * MS);
    EXPECT_EQ(drain(), (std::vector<uint16_t>{0x011B, 0x1579}));
}

TEST_F(Keyboard, UnfinishedSequenceIsDroppedNotStuck)
{
    pc::keyboard_feed("\x1b[12", 4, 1000 * MS);
    pc::keyboard_tick(3000 * MS);
    pc::keyboard_feed("s", 1, 3000 * MS);
    EXPECT_EQ(drain(), std::vector<uint16_t>{0x1F73});
}

TEST_F(Keyboard, KbhitDoesNotTakeTheKey)
{
    pc::bios_push_key('s');
    EXPECT_NE(kbhit(), 0);
    EXPECT_NE(kbhit(), 0);              // kbhit does not take the key
    EXPECT_EQ(bioskey(0), 's');
    EXPECT_EQ(kbhit(), 0);
}

} // namespace
