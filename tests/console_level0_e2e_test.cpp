// The real server on a 25-row screen in a tmux pane at debug level 0, where
// the status lines are hidden: the state row still follows the command loop,
// and ESC during a transfer still says that the request stands, so the next
// key (even +) does not end the server unannounced. The transfer is held
// open by construction: the test answers the size block with "wait", and
// the server then waits a minute for the final answer.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/e2e_server.h"

namespace {

// The rows of the pane (1-based) that contain text.
std::vector<int> RowsWith(const e2e::Pane& pane, const std::string& text)
{
    std::vector<int> at;
    std::vector<std::string> rows = pane.lines();
    for (size_t r = 0; r < rows.size(); r++)
        if (rows[r].find(text) != std::string::npos)
            at.push_back(int(r) + 1);
    return at;
}

TEST(LevelZeroScreen, StateRowAndEndRequestAreShown)
{
    if (!e2e::Pane::available())
        GTEST_SKIP() << "tmux is not installed";
    e2e::Server server;
    std::ofstream(server.drive() + "/BIG.BIN", std::ios::binary) << std::string(100000, 'x');
    e2e::ServerOptions opt;
    opt.settings = "BufferSize=4096\nScreenMode=3";
    opt.on_terminal = true;
    opt.console = "";
    opt.debug = 0;
    // The start waits for "Status: Ready" on the pane: shown at level 0 too.
    ASSERT_TRUE(server.start(opt)) << server.error();
    e2e::Pane& t = server.pane();
    // On the 25-row screen the state and the end request share the status
    // window's last row inside the frame, screen row 14.
    EXPECT_EQ(RowsWith(t, "Status: Ready..."), std::vector<int>{14}) << t.screen();

    ASSERT_EQ(server.command('G', "\\C:\\BIG.BIN", 10000), 27);
    ASSERT_TRUE(t.wait_for("Status: Processing...")) << t.screen();
    EXPECT_EQ(RowsWith(t, "Status: Processing..."), std::vector<int>{14}) << t.screen();

    // The start byte, then the size block read whole and answered "wait".
    server.write_bytes("w", 1);
    proto::Bytes got;
    proto::Block size;
    while (got.empty() || proto::parse_block(got.data(), got.size(), &size) == 0) {
        int b = server.read_byte(10000);
        ASSERT_GE(b, 0) << "the size block is not complete: " << got.size() << " bytes";
        got.push_back(uint8_t(b));
    }
    ASSERT_EQ(size.cmd, 's');
    server.write_bytes("<", 1);

    t.keys("Escape");
    ASSERT_TRUE(t.wait_for("End requested: any key ends the server")) << t.screen();
    EXPECT_EQ(RowsWith(t, "End requested"), std::vector<int>{14}) << t.screen();
    // The loop serves on, and its state lines leave the request in place.
    server.read_until_quiet(500);
    EXPECT_EQ(server.command('C', "", 10000), 27);
    EXPECT_EQ(RowsWith(t, "End requested"), std::vector<int>{14}) << t.screen();
    EXPECT_TRUE(RowsWith(t, "Status: ").empty()) << t.screen();

    t.keys("+");
    EXPECT_TRUE(t.wait_for("Terminating Server...")) << t.screen();
    EXPECT_EQ(server.wait_exit(10000), 1);
}

} // namespace
