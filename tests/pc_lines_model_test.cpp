// A UART model at COM1 with a host line behind it, driven through its
// registers as a polling program would. Shows that the model's RTS really
// holds a pseudo-terminal's peer back (nothing lost, at most a byte or two
// after RTS falls), and that what the model transmits reaches the peer, a
// gathered run at its age.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "pc/bus.h"
#include "pc/hostio.h"
#include "pc/line.h"
#include "pc/line_host.h"
#include "pc/machine.h"
#include "pc/uart16550.h"

namespace {

using namespace pc;

constexpr uint16_t BASE = 0x3F8;

int64_t now_ms() { return hostio::monotonic_ns() / 1000000; }

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 16);
    }
    return s;
}

class ModelOnPty : public ::testing::Test {
protected:
    void SetUp() override
    {
        machine_init();
        std::string why;
        auto line = open_line("pty", &why);
        ASSERT_NE(line, nullptr) << why;
        std::string d = line->describe();
        attach_line(0, std::move(line));
        peer_ = ::open(d.substr(4).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(peer_, 0);

        outp(BASE + UART_LCR, LCR_DLAB);
        outp(BASE + UART_DLL, 1);                   // 115200 baud
        outp(BASE + UART_DLM, 0);
        outp(BASE + UART_LCR, 0x03);                // 8N1
        outp(BASE + UART_FCR, FCR_ENABLE | FCR_CLEAR_RX | FCR_CLEAR_TX);
        outp(BASE + UART_MCR, MCR_DTR | MCR_RTS);
        wait_ms(150);                               // the line notices its peer
    }
    void TearDown() override
    {
        if (peer_ >= 0)
            ::close(peer_);
        machine_init();
    }

    void wait_ms(int ms)
    {
        int64_t end = now_ms() + ms;
        while (now_ms() < end)
            idle_wait(int(end - now_ms()) + 1);
    }
    // Takes what the receiver holds now.
    void drain_fifo(std::string* got)
    {
        while (inp(BASE + UART_LSR) & LSR_DR)
            got->push_back(char(inp(BASE + UART_RBR)));
    }
    void feed_peer(const std::string& data, size_t* sent)
    {
        if (*sent >= data.size())
            return;
        ssize_t r = ::write(peer_, data.data() + *sent, data.size() - *sent);
        if (r > 0)
            *sent += size_t(r);
    }

    int peer_ = -1;
};

TEST_F(ModelOnPty, RtsOffHoldsThePeerBackAndNothingIsLost)
{
    const std::string data = pattern(128 * 1024);
    std::string got;
    size_t sent = 0;
    bool held = false;
    int64_t end = now_ms() + 20000;
    while (got.size() < data.size() && now_ms() < end) {
        feed_peer(data, &sent);
        drain_fifo(&got);
        if (!held && got.size() >= 10000) {
            held = true;
            outp(BASE + UART_MCR, MCR_DTR);         // RTS off: the model takes no more
            drain_fifo(&got);
            size_t at_drop = got.size();
            size_t sent_at_drop = sent;
            for (int i = 0; i < 20; i++) {
                feed_peer(data, &sent);
                wait_ms(5);
                drain_fifo(&got);
            }
            // A real line delivers a byte or two after RTS falls, no more.
            EXPECT_LE(got.size() - at_drop, 2u);
            // The peer is stopped by the kernel, well short of the whole file.
            EXPECT_LT(sent, data.size()) << "the peer was never held back";
            EXPECT_LT(sent - sent_at_drop, 64u * 1024);
            outp(BASE + UART_MCR, MCR_DTR | MCR_RTS);
        }
        if (!(inp(BASE + UART_LSR) & LSR_DR))
            idle_wait(2);
    }
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "bytes differ";
    EXPECT_EQ(com_uart(0)->overruns(), 0u);
}

TEST_F(ModelOnPty, TransmittedBytesReachThePeer)
{
    const std::string data = pattern(16 * 1024);
    std::string got;
    size_t i = 0;
    int64_t end = now_ms() + 10000;
    while ((i < data.size() || got.size() < data.size()) && now_ms() < end) {
        while (i < data.size() && (inp(BASE + UART_LSR) & LSR_THRE))
            outp(BASE + UART_THR, uint8_t(data[i++]));
        char buf[4096];
        ssize_t r = ::read(peer_, buf, sizeof buf);
        if (r > 0)
            got.append(buf, size_t(r));
        else
            idle_wait(2);
    }
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "bytes differ";
    // Everything has left: the transmitter shows empty.
    EXPECT_TRUE(inp(BASE + UART_LSR) & LSR_TEMT);
}

// Bytes the model stores into the line's span call nothing: the run goes at
// its age as the pump's clock moves, with no byte, no read (RTS is off) and
// no sleep to carry it, and TEMT shows only once it has left.
TEST_F(ModelOnPty, AGatheredRunLeavesAtItsAgeAndOnlyThenIsTheTransmitterEmpty)
{
    outp(BASE + UART_MCR, MCR_DTR);
    sim_time_start();
    idle_wait(0);                               // the pump's clock is the simulated one
    const std::string data = "abc";
    for (char c : data) {
        ASSERT_TRUE(inp(BASE + UART_LSR) & LSR_THRE);
        outp(BASE + UART_THR, uint8_t(c));
    }
    EXPECT_EQ(inp(BASE + UART_LSR) & LSR_TEMT, 0) << "gathered in the line, not yet gone";

    sim_advance(hostline::TX_GATHER_NS);
    bool temt = false;                          // the pump reads its clock every few hundred accesses
    for (int i = 0; i < 2000 && !temt; i++)
        temt = inp(BASE + UART_LSR) & LSR_TEMT;
    EXPECT_TRUE(temt);
    std::string got;
    pollfd pfd{peer_, POLLIN, 0};
    while (got.size() < data.size() && ::poll(&pfd, 1, 5000) > 0) {
        char buf[64];
        ssize_t r = ::read(peer_, buf, sizeof buf);
        if (r <= 0)
            break;
        got.append(buf, size_t(r));
    }
    EXPECT_EQ(got, data);
}

} // namespace
