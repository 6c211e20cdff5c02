// The Telnet COM-PORT codec on its own: bytes in, data and answers out.
//
// Groups:
//   Decode     - data undoubled, commands never data, split anywhere
//   Negotiate  - our options agreed without loops, others refused once
//   Settings   - held until the peer takes the option, sent once, sent again
//                at a new connection; a peer's own answer value is believed
//   Notices    - modem state and line errors, the error placed in the data
#include <gtest/gtest.h>

#include <string>
#include "serial/comport.h"

namespace {

using namespace telnet;

std::string bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int x : b)
        s += char(x);
    return s;
}

// Everything decoded from `in` fed in one piece, or one byte at a time.
std::string decode(ComPort& cp, const std::string& in, bool bytewise = false)
{
    std::string out;
    size_t step = bytewise ? 1 : in.size();
    for (size_t off = 0; off < in.size();) {
        size_t n = std::min(step, in.size() - off);
        uint8_t buf[256];
        size_t used = 0;
        size_t got = cp.receive(reinterpret_cast<const uint8_t*>(in.data()) + off, n, buf, &used);
        out.append(reinterpret_cast<char*>(buf), got);
        off += used;
    }
    return out;
}

// A codec past its offers, the peer having agreed to everything.
ComPort agreed()
{
    ComPort cp;
    cp.start();
    decode(cp, bytes({IAC, DO, OPT_BINARY, IAC, DO, OPT_SGA, IAC, DO, OPT_COM_PORT,
                      IAC, WILL, OPT_BINARY, IAC, WILL, OPT_SGA}));
    cp.output().clear();
    return cp;
}

TEST(Decode, CommandsNeverBecomeDataWhereverTheReadsSplitThem)
{
    struct Case {
        const char* what;
        std::string in, data;
    } cases[] = {
        {"plain data", "hello", "hello"},
        {"doubled 0xFF", bytes({'a', IAC, IAC, 'b', IAC, IAC, IAC, IAC}), bytes({'a', 0xFF, 'b', 0xFF, 0xFF})},
        {"NOP, GA, AYT, DM", bytes({'a', IAC, NOP, IAC, GA, 'b', IAC, AYT, IAC, DM, 'c'}), "abc"},
        {"an unknown option", bytes({'a', IAC, WILL, 77, IAC, DO, 78, 'b'}), "ab"},
        {"another option's subnegotiation, 0xFF in it",
         bytes({'a', IAC, SB, 24, 1, IAC, IAC, 'x', IAC, SE, 'b'}), "ab"},
        {"a subnegotiation longer than we keep",
         "a" + bytes({IAC, SB, OPT_COM_PORT, 107}) + std::string(40, 'z') + bytes({IAC, SE}) + "b", "ab"},
        {"a subnegotiation without its SE", bytes({'a', IAC, SB, 24, 1, IAC, NOP, 'b'}), "ab"},
    };
    for (const Case& c : cases)
        for (bool bytewise : {false, true}) {
            ComPort cp = agreed();
            EXPECT_EQ(decode(cp, c.in, bytewise), c.data) << c.what << (bytewise ? " (bytewise)" : "");
        }
}

TEST(Decode, DataOutIsDoubledAndSettingsEscapeTheirValues)
{
    ComPort cp = agreed();
    for (int b : {int('a'), 0xFF, int('b')})
        cp.send(uint8_t(b));
    EXPECT_EQ(cp.output(), bytes({'a', IAC, IAC, 'b'}));
    cp.output().clear();
    cp.set_baud(0x00FF00FF);                        // made up, to show both bytes doubled
    EXPECT_EQ(cp.output(), bytes({IAC, SB, OPT_COM_PORT, CP_SET_BAUDRATE, 0, IAC, IAC, 0, IAC, IAC, IAC, SE}));
}

TEST(Negotiate, OursAgreedWithoutAnswerLoopsOthersRefusedOnce)
{
    ComPort cp;
    cp.start();
    EXPECT_EQ(cp.output(), bytes({IAC, WILL, OPT_BINARY, IAC, WILL, OPT_SGA, IAC, WILL, OPT_COM_PORT,
                                  IAC, DO, OPT_BINARY, IAC, DO, OPT_SGA}));
    cp.output().clear();
    // Answers to what we asked need no answer of ours.
    decode(cp, bytes({IAC, DO, OPT_BINARY, IAC, WILL, OPT_BINARY, IAC, DO, OPT_COM_PORT}));
    EXPECT_EQ(cp.output(), "");
    EXPECT_TRUE(cp.com_port());
    // A request repeated for what is already on: silence (no loop).
    decode(cp, bytes({IAC, DO, OPT_BINARY, IAC, WILL, OPT_BINARY}));
    EXPECT_EQ(cp.output(), "");
    // Options we do not do: refused once, however often asked.
    decode(cp, bytes({IAC, DO, 24, IAC, WILL, 1, IAC, DO, 24, IAC, WILL, 1, IAC, WILL, OPT_COM_PORT}));
    EXPECT_EQ(cp.output(), bytes({IAC, WONT, 24, IAC, DONT, 1, IAC, DONT, OPT_COM_PORT}));
    cp.output().clear();
    // The peer turns one of ours off, then on again: each change answered once.
    decode(cp, bytes({IAC, DONT, OPT_BINARY, IAC, DONT, OPT_BINARY, IAC, DO, OPT_BINARY}));
    EXPECT_EQ(cp.output(), bytes({IAC, WONT, OPT_BINARY, IAC, WILL, OPT_BINARY}));
}

TEST(Settings, HeldUntilThePeerTakesTheOptionSentOnceAndAgainOnANewConnection)
{
    ComPort cp;
    cp.set_baud(9600);
    cp.set_dtr(true);
    cp.start();
    std::string offers = cp.output();
    cp.output().clear();
    decode(cp, bytes({IAC, DO, OPT_BINARY}));
    EXPECT_EQ(cp.output(), "") << "no settings before the peer's DO COM-PORT";
    decode(cp, bytes({IAC, DO, OPT_COM_PORT}));
    std::string settings = bytes({IAC, SB, OPT_COM_PORT, CP_SET_BAUDRATE, 0, 0, 0x25, 0x80, IAC, SE,
                                  IAC, SB, OPT_COM_PORT, CP_SET_CONTROL, CONTROL_DTR_ON, IAC, SE});
    EXPECT_EQ(cp.output(), settings);
    cp.output().clear();
    // The peer answers with another speed: we take its word and ask no more.
    decode(cp, bytes({IAC, SB, OPT_COM_PORT, 100 + CP_SET_BAUDRATE, 0, 0, 0x4B, 0, IAC, SE}));
    EXPECT_EQ(cp.peer_baud(), 19200u);
    cp.set_baud(9600);
    EXPECT_EQ(cp.output(), "");
    cp.set_dtr(false);
    EXPECT_EQ(cp.output(), bytes({IAC, SB, OPT_COM_PORT, CP_SET_CONTROL, CONTROL_DTR_OFF, IAC, SE}));
    // A new connection: the offers, then what stands now, once agreed.
    cp.start();
    EXPECT_EQ(cp.output(), offers);
    EXPECT_EQ(cp.peer_baud(), 0u);
    cp.output().clear();
    decode(cp, bytes({IAC, DO, OPT_COM_PORT}));
    EXPECT_EQ(cp.output(), bytes({IAC, SB, OPT_COM_PORT, CP_SET_BAUDRATE, 0, 0, 0x25, 0x80, IAC, SE,
                                  IAC, SB, OPT_COM_PORT, CP_SET_CONTROL, CONTROL_DTR_OFF, IAC, SE}));
    // A purge is a moment's request, not a standing setting.
    cp.output().clear();
    cp.purge(PURGE_BOTH);
    EXPECT_EQ(cp.output(), bytes({IAC, SB, OPT_COM_PORT, CP_PURGE_DATA, PURGE_BOTH, IAC, SE}));
}

TEST(Notices, ModemStateIsKeptAndALineErrorStopsTheDecodeWhereItCame)
{
    ComPort cp = agreed();
    EXPECT_FALSE(cp.modem_known());
    decode(cp, bytes({IAC, SB, OPT_COM_PORT, 100 + CP_NOTIFY_MODEMSTATE, MODEM_CTS | MODEM_DCD | 0x01, IAC, SE}));
    EXPECT_TRUE(cp.modem_known());
    EXPECT_EQ(cp.modem_state(), MODEM_CTS | MODEM_DCD) << "the delta bits are not kept";

    // "ab", a break, "cd": the first call stops after the notice.
    std::string in = "ab" + bytes({IAC, SB, OPT_COM_PORT, 100 + CP_NOTIFY_LINESTATE, LINESTATE_BREAK | 0x60, IAC, SE}) + "cd";
    uint8_t out[64];
    size_t used = 0;
    size_t got = cp.receive(reinterpret_cast<const uint8_t*>(in.data()), in.size(), out, &used);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), got), "ab");
    EXPECT_EQ(used, in.size() - 2);
    EXPECT_EQ(cp.line_errors(), LINESTATE_BREAK) << "only the error bits";
    EXPECT_EQ(cp.line_errors(), 0);
    got = cp.receive(reinterpret_cast<const uint8_t*>(in.data()) + used, 2, out, &used);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), got), "cd");
    // A line state without errors does not stop anything.
    std::string quiet = "x" + bytes({IAC, SB, OPT_COM_PORT, 100 + CP_NOTIFY_LINESTATE, 0x60, IAC, SE}) + "y";
    EXPECT_EQ(decode(cp, quiet), "xy");
}

} // namespace
