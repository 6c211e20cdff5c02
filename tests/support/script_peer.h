// script_peer: the server's end of the client's cable in tests of the
// client's session and the layer above it: a socketpair, the client's line
// on one end, a test script in a thread on the other. Header-only: the
// programs that include it link the client library.
#pragma once
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/line.h"
#include "client/protocol.h"
#include "client/session.h"

namespace script {

constexpr uint8_t ESC = 27;

struct Block {
    uint8_t type = 0;
    uint8_t command = 0;
    std::vector<uint8_t> body;
    std::string text() const
    {
        std::string s(body.begin(), body.end());
        size_t nul = s.find('\0');
        return nul == std::string::npos ? s : s.substr(0, nul);
    }
};

// Driven by a test script. Each wait ends as soon as what it waits for
// comes; wait_ms is for the calls that name none.
class Peer {
public:
    explicit Peer(int fd, int wait_ms = 2000) : fd_(fd), wait_ms_(wait_ms) {}

    // -1 when nothing comes within ms.
    int byte(int ms = -1)
    {
        uint8_t b;
        return read_exact(&b, 1, ms) ? b : -1;
    }
    // A block whose body's CRC fits, or nothing.
    std::optional<Block> block(int ms = -1)
    {
        uint8_t h[client::kHeaderSize];
        if (!read_exact(h, sizeof h, ms))
            return std::nullopt;
        auto hd = client::parse_header(h);
        if (!hd)
            return std::nullopt;
        Block b;
        b.type = hd->type;
        b.command = hd->command;
        b.body.resize(hd->body_length);
        if (hd->body_length) {
            uint8_t crc[2];
            if (!read_exact(b.body.data(), b.body.size(), ms) || !read_exact(crc, 2, ms))
                return std::nullopt;
            if ((crc[0] << 8 | crc[1]) != client::body_crc(b.body.data(), b.body.size()))
                return std::nullopt;
        }
        return b;
    }
    void send(uint8_t b) { write_all(&b, 1); }
    void send(const std::vector<uint8_t>& v) { write_all(v.data(), v.size()); }
    // damage: the body's first byte is changed after its CRC was taken.
    void send_block(uint8_t command, const std::string& body, uint8_t seq = 0, bool damage = false)
    {
        auto v = client::build_block(command, reinterpret_cast<const uint8_t*>(body.data()), body.size(), seq);
        if (damage && !body.empty())
            v[client::kHeaderSize] ^= 0x55;
        send(v);
    }
    // Expects a command block and answers it.
    Block command(uint8_t reply)
    {
        auto b = block();
        EXPECT_TRUE(b);
        send(reply);
        return b ? *b : Block{};
    }
    // Sends a whole download stream after the client's 'w'.
    void stream(const std::string& size_text, const std::vector<std::string>& bodies)
    {
        EXPECT_EQ(byte(), 'w');
        send_block(client::cmd::Size, size_text + std::string(1, '\0'));
        EXPECT_EQ(byte(), ESC);
        uint8_t seq = 0;
        for (const auto& b : bodies) {
            send_block(client::cmd::Body, b, seq++);
            EXPECT_EQ(byte(), ESC);
        }
        send_block(client::cmd::Eof, "");
        EXPECT_EQ(byte(), ESC);
    }

private:
    bool read_exact(uint8_t* p, size_t n, int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? wait_ms_ : ms);
        while (n > 0) {
            ssize_t r = recv(fd_, p, n, MSG_DONTWAIT);
            if (r > 0) {
                p += r;
                n -= static_cast<size_t>(r);
                continue;
            }
            if (r == 0 || std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    void write_all(const uint8_t* p, size_t n)
    {
        while (n > 0) {
            ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
            if (w <= 0)
                return;
            p += w;
            n -= static_cast<size_t>(w);
        }
    }
    int fd_;
    int wait_ms_;
};

// A session's limits against a script, which answers at once: generous
// ones, so that no wait is waited out unless a test is broken; the short
// ones are the quiet times that end the draining of a stopped stream.
inline client::Timing script_timing(int retries)
{
    client::Timing t;
    t.answer_ms = 5000;
    t.block_ms = 5000;
    t.idle_ms = 5000;
    t.start_ms = 5000;
    t.wait_ms = 5000;
    t.pause1_ms = 20;
    t.pause2_ms = 20;
    t.drain_ms = 50;
    t.retries = retries;
    return t;
}

// Expects a command block of code, answers it; its argument.
inline std::string command(Peer& p, uint8_t code, uint8_t reply = ESC)
{
    auto b = p.block();
    EXPECT_TRUE(b && b->command == code) << "expected command " << code;
    p.send(reply);
    return b ? b->text() : "";
}

// After the client's 'w': the size block; then bodies, each acknowledged.
inline void begin_stream(Peer& p, const std::string& size_text)
{
    EXPECT_EQ(p.byte(), 'w');
    p.send_block(client::cmd::Size, size_text + std::string(1, '\0'));
    EXPECT_EQ(p.byte(), ESC);
}

// Takes what the client sends after 'w', each block answered ESC, up to
// the end-of-file block or a CONNECT (the client ending an upload it
// stopped); the bodies' bytes. *ended: the end-of-file block came.
inline std::string take_until_end(Peer& p, bool* ended = nullptr)
{
    std::string got;
    p.send('w');
    for (;;) {
        auto b = p.block();
        if (!b) {
            ADD_FAILURE() << "no block";
            return got;
        }
        p.send(ESC);
        if (b->command == client::cmd::Body)
            got.append(b->body.begin(), b->body.end());
        if (ended)
            *ended = b->command == client::cmd::Eof;
        if (b->command == client::cmd::Eof || b->command == client::cmd::Connect)
            return got;
    }
}

// Takes an upload after SEND: 'w', the size block (its text into
// size_text when given), the bodies up to the end-of-file block. The body
// numbered break_at is answered 'c' until the client gives it up after
// retries repetitions (-1: none). The bytes stored.
inline std::string take_upload(Peer& p, int break_at = -1, int retries = 0, std::string* size_text = nullptr)
{
    std::string stored;
    p.send('w');
    int bodies = 0, refused = 0;
    for (;;) {
        auto b = p.block();
        if (!b) {
            ADD_FAILURE() << "no block";
            return stored;
        }
        if (b->command == client::cmd::Body && bodies == break_at) {
            p.send('c');
            if (++refused > retries)
                return stored;
            continue;
        }
        p.send(ESC);
        if (b->command == client::cmd::Size && size_text)
            *size_text = b->text();
        if (b->command == client::cmd::Body) {
            stored.append(b->body.begin(), b->body.end());
            ++bodies;
        }
        if (b->command == client::cmd::Eof)
            return stored;
    }
}

// The client's line on one end of a socketpair; serve() runs a script on
// the other end in a thread, finish() waits for it.
class LineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        line_ = client::Line::adopt(sv[0], 115200, "socketpair");
        peer_fd_ = sv[1];
    }
    void TearDown() override
    {
        finish();
        close(peer_fd_);
    }
    void serve(std::function<void(Peer&)> script, int wait_ms = 2000)
    {
        server_ = std::thread([this, script, wait_ms] {
            Peer p(peer_fd_, wait_ms);
            script(p);
        });
    }
    void finish()
    {
        if (server_.joinable())
            server_.join();
    }

    std::unique_ptr<client::Line> line_;
    int peer_fd_ = -1;
    std::thread server_;
};

} // namespace script
