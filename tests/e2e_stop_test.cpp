// The real server asked to stop by its service manager: SIGTERM or SIGINT
// ends the transfer that runs, as ESC ends it, and then the server, within a
// few seconds whatever the client does (reads on, has stalled in the middle
// of a stream, or has gone silent in an upload). Bodies of an upload that the
// server acknowledged are on disk when it has gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <unistd.h>

#include "client/line.h"
#include "client/session.h"
#include "tests/support/e2e_server.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A service manager's stop gives a few seconds before SIGKILL; three is what
// the server must keep to, and is generous for a loaded machine.
constexpr int STOP_MS = 3000;

class StopSignal : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()) << server.error(); }

    // Sends the signal and says whether the server ended, as after ESC at
    // the command prompt, within STOP_MS.
    ::testing::AssertionResult StopsWith(int signo)
    {
        server.signal(signo);
        auto t0 = Clock::now();
        int status = server.wait_exit(STOP_MS);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        if (status < 0)
            return ::testing::AssertionFailure() << "still running " << STOP_MS << " ms after signal " << signo;
        if (status != 1)
            return ::testing::AssertionFailure() << "exit status " << status << " after " << ms << " ms";
        return ::testing::AssertionSuccess();
    }

    // One body block as a client sends it.
    void send_body(uint8_t seq, const std::string& data)
    {
        auto b = proto::block('b', data, seq);
        server.write_bytes(b.data(), b.size());
    }

    e2e::Server server;
};

// A download going on: the client keeps reading, slowly.
TEST_F(StopSignal, TermDuringADownloadEndsTheServer)
{
    std::string big(4 << 20, 'x');
    std::ofstream(server.drive() + "/BIG.BIN", std::ios::binary) << big;
    std::string err;
    auto line = client::Line::open(server.line_path(), 115200, &err);
    ASSERT_TRUE(line) << err;
    client::Timing quick;
    quick.block_ms = 2000;
    quick.answer_ms = 1000;
    quick.retries = 0;
    client::Session session(*line, quick);
    std::atomic<bool> started{false};
    std::thread reader([&] {
        client::SizeInfo info;
        session.get("C:\\BIG.BIN", 0,
                    [&](const uint8_t*, size_t, std::string*) {
                        started = true;
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                        return true;
                    },
                    &info);
    });
    for (int i = 0; i < 500 && !started; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(started);
    EXPECT_TRUE(StopsWith(SIGTERM));
    reader.join();
}

// A download whose client stalled: it took the size block and answers nothing.
TEST_F(StopSignal, IntWhileTheClientStallsADownloadEndsTheServer)
{
    std::ofstream(server.drive() + "/A.TXT") << std::string(5000, 'a');
    ASSERT_EQ(server.command('G', "\\C:\\A.TXT"), 27);
    uint8_t w = 'w';
    server.write_bytes(&w, 1);
    ASSERT_TRUE(server.wait_log("Get > \\C:\\A.TXT"));
    server.read_until_quiet(300);      // the size block, unanswered, and its repetition
    EXPECT_TRUE(StopsWith(SIGINT));
}

// An upload whose client went silent after three acknowledged bodies, all
// still in the server's transfer buffer: they reach the file before it ends.
TEST_F(StopSignal, TermDuringAStalledUploadKeepsTheAcknowledgedBodies)
{
    ASSERT_EQ(server.command('S', "\\C:\\UP.BIN"), 27);
    ASSERT_EQ(server.read_byte(), 'w');
    server.send_block('s', std::string("150\t20200102030405", 19));
    ASSERT_EQ(server.read_byte(), 27);
    std::string sent;
    for (uint8_t seq = 0; seq < 3; ++seq) {
        std::string body(50, char('A' + seq));
        send_body(seq, body);
        ASSERT_EQ(server.read_byte(), 27) << "body " << int(seq);
        sent += body;
    }
    EXPECT_TRUE(StopsWith(SIGTERM));
    std::ifstream f(server.drive() + "/UP.BIN", std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, sent);
}

// SIGINT at the command prompt: the ESC reply to the end and the usual exit.
TEST_F(StopSignal, IntAtThePromptEndsTheServer)
{
    ASSERT_EQ(server.command('C'), 27);
    EXPECT_TRUE(StopsWith(SIGINT));
}

} // namespace
