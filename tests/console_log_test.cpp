// Log mode under a pipe: each child process below boots the console in log
// mode with its standard output on a pipe, and the test reads the lines.
// Groups: one "NN: text" line per shown message and level, with its syslog
// priority in front when JOURNAL_STREAM names the output; control characters
// kept out of the journal; window output (drive list, services, separator,
// settings) as lines of level 1, frames left out; signals as keys; a reader
// that goes away.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "pc/bios.h"
#include "pc/conio.h"
#include "pc/console_host.h"
#include "src/gui_util.h"
#include "src/initser.h"

namespace {

// JOURNAL_STREAM's value for the file open on fd: "DEVICE:INODE".
std::string stream_of(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return "fstat failed";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Runs body in a child whose standard output is a pipe; returns its lines.
// With journal, JOURNAL_STREAM names that pipe, as when it is the journal's.
std::vector<std::string> run_in_log_mode(const std::function<void()>& body, bool journal = false)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {"pipe failed"};
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        if (journal)
            setenv("JOURNAL_STREAM", stream_of(STDOUT_FILENO).c_str(), 1);
        pc::console_init(pc::ConsoleMode::Log);
        body();
        pc::console_shutdown();
        fflush(stdout);
        _exit(0);
    }
    close(fds[1]);
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        all.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i] == '\n') {
            lines.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    EXPECT_EQ(start, all.size()) << "a line without its end: " << all.substr(start);
    return lines;
}

using Lines = std::vector<std::string>;

TEST(LogMode, OneLinePerShownMessageWithItsLevel)
{
    Lines lines = run_in_log_mode([] {
        ndeb = 5;
        LOG(0, &stat_win, 1, 10, "zero");
        LOG(1, &stat_win, 1, 10, "Status: Ready...     ");
        LOG(2, nullptr, 0, 0, "Failed to allocate %d bytes for buffer!", 31744);
        LOG(3, nullptr, 0, 0, "three");
        LOG(4, nullptr, 0, 0, "DEL: %s", "C:\\X.TXT");
        LOG(5, &dbg_win, 0, 0, "CMD: %s: %s", GetCmdTxt('G'), "\\C:\\A.TXT");
        LOG(6, nullptr, 0, 0, "hidden");
        ndeb = 12;
        LOG(12, nullptr, 0, 0, "twelve");
        ndeb = 0;
        LOG(1, &stat_win, 1, 10, "Status: Processing...");
    });
    EXPECT_EQ(lines, (Lines{
        "00: zero",
        "01: Status: Ready...",
        "02: Failed to allocate 31744 bytes for buffer!",
        "03: three",
        "04: DEL: C:\\X.TXT",
        "05: CMD: GET       : \\C:\\A.TXT",
        "12: twelve",
    }));
}

// With the journal on standard output every line, window text too, starts
// with its syslog priority: errors 3, warnings 4, status and information 6,
// the trace 7.
TEST(LogMode, JournalLinesCarryTheirPriority)
{
    Lines lines = run_in_log_mode([] {
        ndeb = 5;
        LOG(0, &stat_win, 1, 10, "zero");
        LOG(1, &stat_win, 1, 10, "Status: Ready...     ");
        LOG(2, nullptr, 0, 0, "LIST: Error %s not found", "\\C:\\X");
        LOG(2, nullptr, 0, 0, "Warning: %s", "listen:0.0.0.0:5555 listens on an address other machines reach");
        LOG(3, nullptr, 0, 0, "three");
        LOG(4, nullptr, 0, 0, "Connect!");
        LOG(5, nullptr, 0, 0, "CMD: LIST");
        LOG(5, nullptr, 0, 0, "\n\r");
        cputs("----- DRIVE LIST -------------\n\r");
        Terminate_Server();
    }, true);
    EXPECT_EQ(lines, (Lines{
        "<6>00: zero",
        "<6>01: Status: Ready...",
        "<3>02: LIST: Error \\C:\\X not found",
        "<4>02: Warning: listen:0.0.0.0:5555 listens on an address other machines reach",
        "<4>03: three",
        "<6>04: Connect!",
        "<7>05: CMD: LIST",
        "<7>05:",
        "<6>01: ----- DRIVE LIST -------------",
        "<6>01: Terminating Server...",
    }));
}

// JOURNAL_STREAM names the journal's stream by device and inode; any other
// file, or a value that is not two numbers, is not the journal.
TEST(LogMode, JournalStreamMustNameTheFile)
{
    FILE* f = tmpfile();
    FILE* other = tmpfile();
    ASSERT_TRUE(f && other);
    const std::string mine = stream_of(fileno(f));
    const std::string device = mine.substr(0, mine.find(':'));
    const struct { const char* what; std::string value; bool is; } cases[] = {
        {"this file", mine, true},
        {"another file", stream_of(fileno(other)), false},
        {"the device alone", device, false},
        {"another inode on the device", device + ":1", false},
        {"trailing text", mine + "x", false},
        {"empty", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pc::journal_stream_is(c.value.c_str(), fileno(f)), c.is) << c.what << ": " << c.value;
    EXPECT_FALSE(pc::journal_stream_is(nullptr, fileno(f)));
    fclose(f);
    fclose(other);
}

TEST(LogMode, ControlCharactersNeverReachTheOutput)
{
    Lines lines = run_in_log_mode([] {
        ndeb = 5;
        // A client's path with a terminal title sequence and a bell in it.
        LOG(4, nullptr, 0, 0, "DEL: %s", "C:\\\x1b]0;owned\x07X");
        LOG(2, nullptr, 0, 0, "two\n\rrows\tand a tab");
        LOG(5, nullptr, 0, 0, "\n\r");
        LOG(4, nullptr, 0, 0, "na\x8B" "ve \x81" "ber");   // code page 437: i-diaeresis, u-umlaut
    });
    EXPECT_EQ(lines, (Lines{
        "04: DEL: C:\\]0;ownedX",
        "02: two rows and a tab",
        "05:",
        "04: naïve über",
    }));
}

TEST(LogMode, WindowOutputBecomesLinesWithoutFrames)
{
    Lines lines = run_in_log_mode([] {
        // Start-up's screen, then what start-up writes into the log window.
        snprintf(PortName, sizeof PortName, "com2");
        portspeed = 96;
        BufferSize = 4096;
        Draw_Screen(4);
        cprintf("----- DRIVE LIST -------------\n\r");
        cprintf("%c: ", 'C');
        cprintf("%c: ", 'D');
        cprintf("\n\rNetwork Drives: ");
        cprintf("None");
        cprintf("\n\rCDRom Drives: ");
        cprintf("\n\r %c:", 'E');
        cprintf("\n\r");
        Show_Status();
        static ServiceRec table[1] = {{"DATA", "C:\\SHARE"}};
        service = table;
        Serv_num = 1;
        List_Service();
        cputs("unfinished");
        Terminate_Server();
    });
    EXPECT_EQ(lines, (Lines{
        std::string("01: comdrive server ") + COMDRIVE_VERSION + " - the drives of this machine on a serial line",
        "01: Port       : com2  Charset: UTF-8",
        "01: Baudrate   : 9600",
        "01: Buffer Size: 4096",
        "01: Debug level: 1",
        "01: ----- DRIVE LIST -------------",
        "01: C: D:",
        "01: Network Drives: None",
        "01: CDRom Drives:",
        "01: E:",
        "01: ------------------------------",
        "01: ----- SERVICES ---------------",
        "01: DATA            =C:\\SHARE",
        "01: unfinished",
        "01: Terminating Server...",
    }));
}

// A transfer in log mode: the percentage at most every 10 % and every 10 s,
// on the tick clock moved forward by hand; then one closing line.
TEST(LogMode, TransferProgressIsThinnedAndEndsWithItsSummary)
{
    Lines lines = run_in_log_mode([] {
        ndeb = 2;
        textmode(C4350);
        gettextinfo(&ti);
        Draw_Win(&stat_win);
        Transfer_Begin();
        const struct { int at_s; uint32_t done; } steps[] = {
            {20, 5},    // 20 s on, but only 5 %
            {25, 15},   // shown: 15 % and 25 s
            {30, 30},   // 15 % more, only 5 s later
            {40, 50},   // shown
            {100, 55},  // a minute later, 5 % more
            {105, 100}, // shown
        };
        for (const auto& st : steps) {
            pc::bios_clock_offset_ms(int64_t(st.at_s) * 1000);
            UpdatePercentBar(st.done, 100);
        }
        Transfer_End('G', "\\C:\\BIG.BIN", 1000000, "completed");
        pc::bios_clock_offset_ms(0);
        // Outside a transfer the loop's calls show every value (the sender's tests use that).
        UpdatePercentBar(1, 100);
    });
    ASSERT_EQ(lines.size(), 5u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "01: Completed: 15%");
    EXPECT_EQ(lines[1], "01: Completed: 50%");
    EXPECT_EQ(lines[2], "01: Completed: 100%");
    // 1,000,000 bytes in 105 s on a clock of 55 ms steps (and a little more
    // as the test runs): 9523 bytes/s or somewhat under.
    const std::string& sum = lines[3];
    EXPECT_EQ(sum.rfind("01: GET \\C:\\BIG.BIN: 1000000 bytes in 105.", 0), 0u) << sum;
    size_t rate_at = sum.find(" s, ");
    ASSERT_NE(rate_at, std::string::npos) << sum;
    long rate = atol(sum.c_str() + rate_at + 4);
    EXPECT_LE(rate, 9523) << sum;
    EXPECT_GE(rate, 9000) << sum;
    EXPECT_EQ(sum.substr(sum.size() - 19), " bytes/s, completed") << sum;
    EXPECT_EQ(lines[4], "01: Completed: 1%");
}

// What only the screen's watcher needs stays out of the journal: the key
// help, the end request, and the loop's state after its first "Ready".
TEST(LogMode, ScreenOnlyLinesAreLeftOut)
{
    Lines lines = run_in_log_mode([] {
        ndeb = 2;
        textmode(C4350);
        gettextinfo(&ti);
        Draw_Win(&help_win);
        Draw_Win(&stat_win);
        Set_Win(&help_win);
        Show_Help();
        Set_Win(&log_win);
        UpdateStatusLine("Status: Ready...     ");
        UpdateStatusLine("Status: Processing...");
        UpdateStatusLine("Status: Ready...     ");
        pc::bios_push_key(27);
        Process_Key();
    });
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("01: comdrive server ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "01: Status: Ready...");
}

TEST(LogMode, SignalsAreKeys)
{
    Lines lines = run_in_log_mode([] {
        ndeb = 2;
        auto key_from = [](int signo) {
            raise(signo);
            if (!kbhit()) {
                printf("no key for signal %d\n", signo);
                return;
            }
            int r = Process_Key();
            printf("signal %d: Process_Key %d, ndeb %u, terminate %d\n", signo, r, ndeb, terminate);
        };
        key_from(SIGUSR1);
        key_from(SIGUSR1);
        key_from(SIGUSR2);
        key_from(SIGTERM);
        // The end of the program: ESC stays held, every later look finds it.
        for (int i = 0; i < 2; ++i) {
            int hit = kbhit();
            printf("held: kbhit %d, Process_Key %d\n", hit, hit ? Process_Key() : -1);
        }
        LOG(2, nullptr, 0, 0, "still logging");
    });
    EXPECT_EQ(lines, (Lines{
        "01: Debug level: 3",
        "signal 10: Process_Key 0, ndeb 3, terminate 0",
        "01: Debug level: 4",
        "signal 10: Process_Key 0, ndeb 4, terminate 0",
        "01: Debug level: 3",
        "signal 12: Process_Key 0, ndeb 3, terminate 0",
        "signal 15: Process_Key 1, ndeb 3, terminate 1",
        "held: kbhit 1, Process_Key 1",
        "held: kbhit 1, Process_Key 1",
        "02: still logging",
    }));
    lines = run_in_log_mode([] {
        raise(SIGINT);
        int hit = kbhit();
        int r = Process_Key();
        printf("SIGINT: kbhit %d, Process_Key %d, terminate %d\n", hit, r, terminate);
    });
    EXPECT_EQ(lines, (Lines{"SIGINT: kbhit 1, Process_Key 1, terminate 1"}));
}

TEST(LogMode, HangupListsTheDrives)
{
    Lines lines = run_in_log_mode([] {
        raise(SIGHUP);
        if (kbhit())
            Process_Key();
    });
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "01: ----- DRIVE LIST -------------");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "01: CDRom Drives: None"), lines.end());
}

TEST(LogMode, ReaderGoneDoesNotEndTheProgram)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);                  // nobody will ever read the lines
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        pc::console_init(pc::ConsoleMode::Log);
        LOG(1, &stat_win, 1, 10, "Status: Ready...     ");
        cputs("drive list\n\r");
        pc::console_shutdown();
        _exit(7);
    }
    close(fds[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

} // namespace
