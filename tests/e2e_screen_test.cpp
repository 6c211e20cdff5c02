// The server's screen, end to end: the real binary runs in a tmux pane on a
// configuration with the 25-row screen mode and a pseudo-terminal line. The
// pane must show the four frames, the settings and the debug level in the
// status window and the drive list in the log window; + raises the debug
// level on the screen; ESC ends the program with "Terminating Server..." and
// exit status 1. After a listing, a download and an upload by the real
// client, each of the status window's changing lines stands once, on its own
// row inside the window.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#ifndef COMDRIVED_PATH
#define COMDRIVED_PATH "comdrived"
#endif
#ifndef COMDRIVE_PATH
#define COMDRIVE_PATH "comdrive"
#endif

namespace {

std::string Run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

size_t Count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
    return n;
}

class TmuxServer {
public:
    TmuxServer() {
        char tmpl[] = "/tmp/comdrive-screen-XXXXXX";
        dir_ = mkdtemp(tmpl);
        socket_ = "comdrive-screen-" + std::to_string(getpid());
        std::string cmd = "mkdir -p " + dir_ + "/c && printf 'hello\\r\\n' > " + dir_ + "/c/A.TXT";
        (void)!system(cmd.c_str());
    }
    ~TmuxServer() {
        tmux("kill-server");
        (void)!system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string tmux(const std::string& args) {
        return Run("tmux -L " + socket_ + " -f /dev/null " + args + " 2>&1");
    }
    void write_config(const std::string& ini) { std::ofstream(dir_ + "/server.ini") << ini; }
    // Starts the server in a detached 80x25 pane; its exit status lands in a file.
    void start() {
        std::string shell = "cd " + dir_ + " && " + COMDRIVED_PATH + " server.ini; echo \\$? > " + dir_ +
                            "/status; sleep 60";
        tmux("new-session -d -s t -x 80 -y 25 -e TERM=screen \"" + shell + "\"");
    }
    std::string capture() { return tmux("capture-pane -p -t t"); }
    // Waits until the pane shows every one of the texts; the last capture.
    bool wait_for(const std::vector<std::string>& texts, std::string* pane, int timeout_ms = 10000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        do {
            *pane = capture();
            bool all = true;
            for (const auto& t : texts) all = all && pane->find(t) != std::string::npos;
            if (all) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }
    std::string status() {
        std::ifstream f(dir_ + "/status");
        std::string s;
        std::getline(f, s);
        return s;
    }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    std::string socket_;
};

TEST(ScreenEndToEnd, WindowsSettingsDriveListKeysAndEnd) {
    if (system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    TmuxServer t;
    t.write_config("[Settings]\nPort=COM1\nBaudrate=57600\nBufferSize=4096\nScreenMode=3\n"
                   "[Ports]\nCOM1=pty:" + t.dir() + "/line\n"
                   "[Drives]\nC=c\n");
    t.start();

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

    t.tmux("send-keys -t t +");
    EXPECT_TRUE(t.wait_for({"Debug level: 2"}, &pane)) << pane;

    t.tmux("send-keys -t t Escape");
    EXPECT_TRUE(t.wait_for({"Terminating Server..."}, &pane)) << pane;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (t.status().empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(t.status(), "1");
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
    if (system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    TmuxServer t;
    t.write_config("[Settings]\nPort=COM1\nBufferSize=4096\nScreenMode=3\n"
                   "[Ports]\nCOM1=pty:" + t.dir() + "/line\n"
                   "[Drives]\nC=c\n");
    {
        std::ofstream big(t.dir() + "/c/BIG.BIN", std::ios::binary);
        big << std::string(200000, 'x');
    }
    t.start();
    std::string pane;
    ASSERT_TRUE(t.wait_for({"Status: Ready..."}, &pane)) << pane;
    auto client = [&](const std::string& args) {
        return system(("cd " + t.dir() + " && " + COMDRIVE_PATH + " -l " + t.dir() + "/line " + args +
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
    t.tmux("send-keys -t t Escape");
    EXPECT_TRUE(t.wait_for({"Terminating Server..."}, &pane)) << pane;
}

} // namespace
