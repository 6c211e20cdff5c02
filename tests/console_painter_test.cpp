// The real painter on a real terminal: this test program runs itself inside
// tmux as a small console program (the start-up screen, then the operator's
// keys until ESC) and reads the terminal back with capture-pane.
// Groups: the layout with its frames and colours on a 50-row terminal; a key
// repainted; a terminal too small, then large enough again; the command
// shell and back; Ctrl-C and ESC ending the program with its closing line
// left on the terminal.
//
// Divisions: the program that runs inside tmux, the test.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "pc/bios.h"
#include "pc/conio.h"
#include "src/gui_util.h"
#include "tests/support/e2e_pane.h"
#include "tests/support/fixtures.h"

namespace {

// ---- the program that runs inside tmux --------------------------------------

TEST(DISABLED_PainterChild, Run)
{
    pc::console_init(pc::ConsoleMode::Screen);
    fixtures::DrawStartupScreen();
    cprintf("rows %d\n\r", ti.screenheight);
    for (;;)
        if (kbhit() && Process_Key())
            break;
    Terminate_Server();
    pc::console_shutdown();
}

// ---- the test ---------------------------------------------------------------

class Tmux : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!e2e::Pane::available())
            GTEST_SKIP() << "tmux is not installed";
    }

    // This program, running only the child above, in a cols x rows terminal.
    // The trailing sleep keeps the pane open so that the closing line can be
    // read; the pane's end stops it.
    void start(int cols, int rows)
    {
        char exe[4096];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        ASSERT_GT(n, 0);
        exe[n] = '\0';
        std::string inner = "env -u COMSPEC SHELL=/bin/sh LC_ALL=C.UTF-8 " + e2e::shell_quote(exe) +
                            " --gtest_also_run_disabled_tests --gtest_filter=DISABLED_PainterChild.Run"
                            " 2>/dev/null; sleep 30";
        ASSERT_TRUE(pane.start(inner, cols, rows)) << inner;
    }

    // Bounded waits: the painter repaints within some tens of milliseconds,
    // 10 s is for the sanitizer build under load.
    bool wait_for(const std::string& text) const { return pane.wait_for(text); }
    std::string screen(bool colours = false) const { return pane.screen(colours); }
    std::vector<std::string> lines() const { return pane.lines(); }
    void keys(const std::string& k) const { pane.keys(k); }

    e2e::Pane pane;
};

TEST_F(Tmux, PaintsTheScreenFollowsKeysAndResizes)
{
    start(80, 52);
    ASSERT_TRUE(wait_for("rows 50")) << screen();
    std::vector<std::string> l = lines();
    ASSERT_GE(l.size(), 50u);
    EXPECT_EQ(l[0].substr(0, 9), "╔══");
    EXPECT_NE(l[1].find("comdrive server"), std::string::npos);
    EXPECT_EQ(l[5].substr(0, 9), "╚══");
    EXPECT_NE(l[7].find("║Port       : COM1"), std::string::npos);
    EXPECT_EQ(l[29].substr(0, 3), "╚");        // status and log end on row 30 of 50
    EXPECT_EQ(l[30].substr(0, 3), "╔");        // debug from row 31
    EXPECT_EQ(l[49].substr(0, 3), "╚");
    // Colours: the help window is blue behind, the status window red.
    std::string coloured = screen(true);
    EXPECT_NE(coloured.find("44m"), std::string::npos);
    EXPECT_NE(coloured.find("41m"), std::string::npos);

    keys("+");
    EXPECT_TRUE(wait_for("Debug level: 2")) << screen();
    keys("F1 Up");                              // no command, no change
    keys("s");
    EXPECT_TRUE(wait_for("║------------------------------")) << screen();

    pane.resize(60, 20);
    EXPECT_TRUE(wait_for("smaller than the")) << screen();
    l = lines();
    ASSERT_EQ(l.size(), 20u);
    EXPECT_EQ(l[0].substr(0, 9), "╔══");      // what fits is still shown
    EXPECT_NE(l[19].find("The terminal is 60x20, smaller than the"), std::string::npos) << l[19];
    pane.resize(80, 52);
    EXPECT_TRUE(wait_for("Debug level: 2")) << screen();
    EXPECT_EQ(lines()[0].substr(0, 9), "╔══");

    // Y: the shell gets the terminal; Ctrl-C in it is the shell's; leaving it
    // brings the unchanged screen back.
    keys("y");
    keys("'echo in-the-shell' Enter");
    EXPECT_TRUE(wait_for("in-the-shell\n")) << screen();
    EXPECT_EQ(screen().find("╔"), std::string::npos);
    keys("C-c");
    // The shell throws away what is typed while it handles the interrupt.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    keys("'exit' Enter");
    EXPECT_TRUE(wait_for("Debug level: 2")) << screen();
    EXPECT_NE(screen().find("║------------------------------"), std::string::npos);

    // Ctrl-C in the server is ESC.
    keys("C-c");
    EXPECT_TRUE(wait_for("Terminating Server...")) << screen();
    // The closing line is on the terminal itself, the screen given back.
    EXPECT_EQ(screen().find("╔"), std::string::npos);
}

TEST_F(Tmux, SmallTerminalGetsTheTwentyFiveRowScreen)
{
    start(80, 30);
    ASSERT_TRUE(wait_for("rows 25")) << screen();
    std::vector<std::string> l = lines();
    ASSERT_GE(l.size(), 25u);
    EXPECT_EQ(l[14].substr(0, 3), "╚");        // status and log end on row 15
    EXPECT_EQ(l[24].substr(0, 3), "╚");
    keys("Escape");                             // the lone ESC, told from a sequence
    EXPECT_TRUE(wait_for("Terminating Server...")) << screen();
}

} // namespace
