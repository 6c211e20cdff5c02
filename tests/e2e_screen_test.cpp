// The server's screen, end to end: the real binary runs in a tmux pane on a
// configuration with the 25-row screen mode and a pseudo-terminal line. The
// pane must show the four frames, the settings and the debug level in the
// status window and the drive list in the log window; + raises the debug
// level on the screen; ESC ends the program with "Terminating Server..." and
// exit status 1. After a listing, a download and an upload by the real
// client, each of the status window's changing lines stands once, on its own
// row inside the window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/e2e_server.h"

#ifndef COMDRIVE_PATH
#define COMDRIVE_PATH "comdrive"
#endif

namespace {

size_t Count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
    return n;
}

TEST(ScreenEndToEnd, WindowsSettingsDriveListKeysAndEnd) {
    if (!e2e::Pane::available()) GTEST_SKIP() << "tmux is not installed";
    e2e::Server server;
    e2e::ServerOptions opt;
    opt.settings = "Baudrate=57600\nBufferSize=4096\nScreenMode=3";
    opt.on_terminal = true;   // an 80x25 terminal: the server picks its screen
    opt.console = "";
    opt.debug = -1;
    ASSERT_TRUE(server.start(opt)) << server.error();
    e2e::Pane& t = server.pane();

    std::string pane;
    ASSERT_TRUE(t.wait_for({"Port       : COM1", "Baudrate   : 57600", "Buffer Size: 4096", "Debug level: 1",
                            "----- DRIVE LIST", "C:", "Network Drives: None", "CDRom Drives: None"},
                           &pane))
        << pane;
    // Four double-line frames: help, status, log and debug.
    EXPECT_EQ(Count(pane, "\u2554"), 4u) << pane;
    EXPECT_EQ(Count(pane, "\u255D"), 4u) << pane;
    std::istringstream rows(pane);
    std::vector<std::string> lines;
    for (std::string l; std::getline(rows, l);) lines.push_back(l);
    ASSERT_GE(lines.size(), 25u) << pane;
    // The drive list is in the log window, the left one of rows 8 to 14.
    bool in_log = false;
    for (int r = 7; r < 14; r++)
        in_log = in_log || (lines[r].rfind("\u2551Network Drives: None", 0) == 0);
    EXPECT_TRUE(in_log) << pane;

    t.keys("+");
    EXPECT_TRUE(t.wait_for({"Debug level: 2"}, &pane)) << pane;

    t.keys("Escape");
    EXPECT_TRUE(t.wait_for({"Terminating Server..."}, &pane)) << pane;
    EXPECT_EQ(server.wait_exit(10000), 1);
}

} // namespace

namespace {

std::vector<std::string> Rows(const std::string& pane) {
    std::istringstream in(pane);
    std::vector<std::string> rows;
    for (std::string l; std::getline(in, l);) rows.push_back(l);
    return rows;
}

// The rows of the pane (1-based) that contain text.
std::vector<int> RowsWith(const std::string& pane, const std::string& text) {
    std::vector<int> at;
    std::vector<std::string> rows = Rows(pane);
    for (size_t r = 0; r < rows.size(); r++)
        if (rows[r].find(text) != std::string::npos) at.push_back(int(r) + 1);
    return at;
}

TEST(ScreenEndToEnd, StatusLinesOfATwentyFiveRowScreenStayOnTheirRows) {
    if (!e2e::Pane::available()) GTEST_SKIP() << "tmux is not installed";
    e2e::Server server;
    {
        std::ofstream big(server.drive() + "/BIG.BIN", std::ios::binary);
        big << std::string(200000, 'x');
    }
    e2e::ServerOptions opt;
    opt.settings = "BufferSize=4096\nScreenMode=3";
    opt.on_terminal = true;
    opt.console = "";
    opt.debug = -1;
    ASSERT_TRUE(server.start(opt)) << server.error();
    e2e::Pane& t = server.pane();
    std::string pane;
    ASSERT_TRUE(t.wait_for({"Status: Ready..."}, &pane)) << pane;
    auto client = [&](const std::string& args) {
        return system(("cd " + server.dir() + " && " + COMDRIVE_PATH + " -l " + server.line_path() + " " + args +
                       " >/dev/null 2>&1").c_str());
    };
    // Screen rows 12 to 14 are the last three rows inside the status window
    // (rows 8 to 14); each line once, and at its row.
    struct { std::string args, last_op; bool percent; } steps[] = {
        {"ls 'C:\\'", "List > \\C:\\", false},
        {"get 'C:\\BIG.BIN' back.bin", "Get > \\C:\\BIG.BIN", true},
        {"put back.bin 'C:\\UP.BIN'", "Put > \\C:\\UP.BIN", true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.args);
        ASSERT_EQ(client(s.args), 0);
        ASSERT_TRUE(t.wait_for({s.last_op, "Status: Ready..."}, &pane)) << pane;
        EXPECT_EQ(RowsWith(pane, s.last_op), std::vector<int>{12}) << pane;
        EXPECT_EQ(RowsWith(pane, "Status: "), std::vector<int>{14}) << pane;
        EXPECT_EQ(Count(pane, "Status: "), 1u) << pane;
        if (s.percent) {
            EXPECT_EQ(RowsWith(pane, "Completed: 100%"), std::vector<int>{13}) << pane;
            EXPECT_EQ(Count(pane, "Completed:"), 1u) << pane;
        }
        // The window's frame is intact below the lines.
        EXPECT_EQ(Rows(pane)[14].substr(Rows(pane)[14].size() - 3), "\u255D") << pane;
    }
    t.keys("Escape");
    EXPECT_TRUE(t.wait_for({"Terminating Server..."}, &pane)) << pane;
}

} // namespace
