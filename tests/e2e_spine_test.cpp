// End-to-end: the real server over a pseudo-terminal, spoken to in raw blocks.
// Groups: the reply table of the command loop; the carry rule of the restart
// offset and the overwrite flag; the argument ending where its body ends.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/e2e_server.h"

namespace {

constexpr int ESC = 27;

struct Block {
    uint8_t type = 0, cmd = 0;
    std::string body;
};

// Reads one block from the server; false on a time-out or a damaged block.
bool ReadBlock(e2e::Server& s, Block* out)
{
    uint8_t h[8];
    for (int i = 0; i < 8; ++i) {
        int b = s.read_byte(3000);
        if (b < 0)
            return false;
        h[i] = uint8_t(b);
    }
    if (h[0] != 'F' || h[1] != 'T')
        return false;
    out->type = h[2];
    out->cmd = h[3];
    unsigned len = unsigned(h[4]) << 8 | h[5];
    out->body.clear();
    if (len > 10) {
        for (unsigned i = 0; i < len - 8; ++i) {   // body and its CRC
            int b = s.read_byte(3000);
            if (b < 0)
                return false;
            out->body.push_back(char(b));
        }
        out->body.resize(len - 10);
    }
    return true;
}

// After an accepted GET: start byte, then blocks up to the end-of-file block.
// Returns the size block's text and the file bytes.
bool Download(e2e::Server& s, std::string* size, std::string* data)
{
    const uint8_t w = 'w';
    s.write_bytes(&w, 1);
    Block b;
    data->clear();
    for (;;) {
        if (!ReadBlock(s, &b))
            return false;
        const uint8_t ack = ESC;
        s.write_bytes(&ack, 1);
        if (b.cmd == 's')
            *size = b.body.c_str();
        else if (b.cmd == 'b')
            *data += b.body;
        else if (b.cmd == 'e')
            return true;
    }
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

class Spine : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()) << server.error(); }
    e2e::Server server;
};

TEST_F(Spine, AnswersConnectUnknownDamagedAndAbort)
{
    EXPECT_EQ(server.command('C'), ESC);
    EXPECT_TRUE(server.wait_log("Connect!"));

    EXPECT_EQ(server.command('B'), 'I');   // a letter without a command

    auto damaged = proto::block('C', "payload");
    damaged.back() ^= 0x01;                // body CRC off by one bit
    server.write_bytes(damaged.data(), damaged.size());
    EXPECT_EQ(server.read_byte(), 'c');

    EXPECT_EQ(server.command('1'), ESC);   // ABORT
    EXPECT_EQ(server.wait_exit(), 1);
}

TEST_F(Spine, LogsTheCommandByItsTableName)
{
    EXPECT_EQ(server.command('Z'), 'I');
    EXPECT_EQ(server.command('s'), 'I');   // a stream code is no command
    EXPECT_TRUE(server.wait_log("CMD: UNKNOWN   :"));
    EXPECT_TRUE(server.wait_log("CMD: SIZE      :"));
    EXPECT_EQ(server.command('1'), ESC);
}

// The restart offset applies to the next command only; a damaged block in
// between keeps it, CONNECT clears it, OVERWRITE replaces it.
TEST_F(Spine, RestartOffsetCarriesOnlyToTheNextCommand)
{
    WriteFile(server.drive() + "/DATA.BIN", "0123456789");
    std::string size, data;

    EXPECT_EQ(server.command('R', "4"), ESC);
    auto damaged = proto::block('G', "\\C:\\DATA.BIN");
    damaged.back() ^= 0x80;
    server.write_bytes(damaged.data(), damaged.size());
    EXPECT_EQ(server.read_byte(), 'c');
    ASSERT_EQ(server.command('G', "\\C:\\DATA.BIN"), ESC);
    ASSERT_TRUE(Download(server, &size, &data));
    EXPECT_EQ(size.substr(0, 3), "10\t");   // the size block announces the whole file
    EXPECT_EQ(data, "456789");

    EXPECT_EQ(server.command('R', "4"), ESC);
    EXPECT_EQ(server.command('C'), ESC);
    ASSERT_EQ(server.command('G', "\\C:\\DATA.BIN"), ESC);
    ASSERT_TRUE(Download(server, &size, &data));
    EXPECT_EQ(data, "0123456789");

    // RESTART then OVERWRITE: the offset is gone, so the accepted SEND starts
    // the existing file anew (cut to 0) instead of continuing it at 4.
    EXPECT_EQ(server.command('R', "4"), ESC);
    EXPECT_EQ(server.command('W'), ESC);
    EXPECT_EQ(server.command('S', "\\C:\\DATA.BIN"), ESC);
    EXPECT_TRUE(server.wait_log("PUT valid..."));
    EXPECT_EQ(e2e::read_file(server.drive() + "/DATA.BIN"), "");
}

// A body-less DELETE after a longer command must not act on the tail of the
// earlier argument left in the buffer.
TEST_F(Spine, EmptyArgumentIsNotTheTailOfAnEarlierOne)
{
    WriteFile(server.drive() + "/IMPORTANT.TXT", "keep me");
    std::string size, data;
    ASSERT_EQ(server.command('G', "\\C:\\IMPORTANT.TXT"), ESC);
    ASSERT_TRUE(Download(server, &size, &data));
    EXPECT_EQ(data, "keep me");

    EXPECT_EQ(server.command('D'), 'U');
    EXPECT_EQ(e2e::read_file(server.drive() + "/IMPORTANT.TXT"), "keep me");
    EXPECT_TRUE(server.wait_log("CMD: DELETE    :"));
}

} // namespace
