// Start-up and the drive list. Groups:
//  - settings read from configuration files (start-up runs in a forked child,
//    as it may end the program): port, baud rate, buffer size, screen mode,
//    colours, services, dump file, drives and the line behind the port;
//  - configuration errors: their messages on standard output and status 1;
//  - the drive list's text and flags with the stand-in PC's answers faked;
//  - the mount table behind those answers.
//
// Divisions: settings, configuration errors, drive list, mount table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "pc/conio.h"
#include "pc/dosfs.h"
#include "pc/drives.h"
#include "pc/machine.h"
#include "src/gui_util.h"
#include "src/initser.h"
#include "tests/support/fixtures.h"

namespace {

// Fixes the prefix of the shared fixture, so that tests and the drive-list class can declare a
// TempDir without arguments.
struct TempDir : fixtures::TempDir {
    TempDir() : fixtures::TempDir("initser_test") {}
};

// Rows count from 1, and each ends in a newline, so a text without one that is searched for in the
// result can match only inside a single row, never across two.
std::string ScreenText() {
    std::string s;
    for (int r = 1; r <= pc::screen_rows(); r++) s += pc::screen_row_text(r) + "\n";
    return s;
}

// What a start-up left behind, carried from the child to the test.
struct Snapshot {
    int16_t port_id;
    char port_name[6];
    int16_t portspeed;
    uint16_t buffer_size;
    char close_cmd[10];
    char dump_file[80];
    int currmode;
    int rows;
    int16_t colours[8];         // help, stat, log, dbg: text then background
    uint16_t serv_num;
    ServiceRec service[4];
    char drive_c[256];
    char drive_d[256];
    uint8_t drive_char[26];
    bool int24_installed;
    char screen[60 * 100];
};

// Look at status before s: when the child ended before it could send its snapshot, s is all zeros,
// which could pass for real settings such as port 0.
struct StartUp {
    int status = -1;            // exit status of the child; 0 when start-up returned
    std::string out;            // what it wrote to standard output
    std::string err;            // what it wrote to standard error
    Snapshot s{};
};

// Reads until the end of the pipe, which comes only when every copy of its write end is closed.
// The caller must close its own copy first or this waits forever. A read error also ends the loop
// and leaves what was read so far.
std::string ReadAll(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
}

// Runs Init_Server on the configuration file in a child whose working
// directory is cwd. config null: no argument, so server.ini is read.
StartUp RunStartUp(const std::string& cwd, const char* config) {
    int out_pipe[2], err_pipe[2], res_pipe[2];
    EXPECT_EQ(pipe(out_pipe), 0);
    EXPECT_EQ(pipe(err_pipe), 0);
    EXPECT_EQ(pipe(res_pipe), 0);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        close(res_pipe[0]);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        if (chdir(cwd.c_str()) != 0) _exit(99);
        pc::machine_init();
        pc::console_init(pc::ConsoleMode::Log);
        pc::drives_fake(nullptr);
        char prog[] = "comdrived";
        std::string cfg = config ? config : "";
        char* argv[] = {prog, cfg.data(), nullptr};
        Init_Server(config ? 2 : 1, argv);
        Snapshot s{};
        s.port_id = PortId;
        memcpy(s.port_name, PortName, sizeof PortName);
        s.portspeed = portspeed;
        s.buffer_size = BufferSize;
        memcpy(s.close_cmd, CloseCmd, sizeof CloseCmd);
        memcpy(s.dump_file, dump_file, sizeof dump_file);
        s.currmode = ti.currmode;
        s.rows = ti.screenheight;
        WinRec* w[] = {&help_win, &stat_win, &log_win, &dbg_win};
        for (int i = 0; i < 4; i++) {
            s.colours[2 * i] = w[i]->text_color;
            s.colours[2 * i + 1] = w[i]->back_color;
        }
        s.serv_num = Serv_num;
        for (int i = 0; i < Serv_num && i < 4; i++) s.service[i] = service[i];
        snprintf(s.drive_c, sizeof s.drive_c, "%s", pc::dosfs_drive_dir('C').c_str());
        snprintf(s.drive_d, sizeof s.drive_d, "%s", pc::dosfs_drive_dir('D').c_str());
        memcpy(s.drive_char, drive_char, sizeof drive_char);
        s.int24_installed = harderr_handler() == int24;
        snprintf(s.screen, sizeof s.screen, "%s", ScreenText().c_str());
        fflush(stdout);
        (void)!write(res_pipe[1], &s, sizeof s);
        _exit(0);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(res_pipe[1]);
    StartUp r;
    r.out = ReadAll(out_pipe[0]);
    r.err = ReadAll(err_pipe[0]);
    close(err_pipe[0]);
    std::string res = ReadAll(res_pipe[0]);
    close(out_pipe[0]);
    close(res_pipe[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (res.size() == sizeof r.s) memcpy(&r.s, res.data(), sizeof r.s);
    return r;
}

// A configuration with a line that always opens and C: in the test directory.
std::string Ini(const std::string& settings, const std::string& more = "") {
    // The text in more comes after the [Drives] section, so it has to begin with a section header
    // of its own; otherwise its lines would be read as drives.
    return "[Settings]\n" + settings + "\n[Ports]\nCOM1=pty\nCOM2=pty\n[Drives]\nC=.\n" + more;
}

// ---- settings ---------------------------------------------------------------

TEST(InitServer, FileWithoutSettingsOrColoursGivesTheDefaults) {
    TempDir dir;
    std::string cfg = dir.write("x.ini", "[Ports]\nCOM1=pty\n[Drives]\nC=.\n");
    StartUp r = RunStartUp(dir.path(), cfg.c_str());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.s.port_id, 0);
    EXPECT_STREQ(r.s.port_name, "COM1");
    // The speed is kept in hundreds of baud: 115200 becomes 1152, and 57600 in the next test
    // becomes 576.
    EXPECT_EQ(r.s.portspeed, 1152);
    EXPECT_EQ(r.s.buffer_size, 31744);    // the default "32000" is out of range
    EXPECT_STREQ(r.s.close_cmd, "");
    EXPECT_EQ(r.s.currmode, C4350);
    const int16_t want[8] = {16, 1, 0, 4, 9, 0, 9, 0};
    for (int i = 0; i < 8; i++) EXPECT_EQ(r.s.colours[i], want[i]) << "colour " << i;
    EXPECT_EQ(r.s.serv_num, 0);
    EXPECT_TRUE(r.s.int24_installed);
    EXPECT_NE(std::string(r.s.screen).find("Baudrate   : 115200"), std::string::npos) << r.s.screen;
    EXPECT_NE(std::string(r.s.screen).find("Buffer Size: 31744"), std::string::npos);
    EXPECT_NE(std::string(r.s.screen).find("Debug level: 1"), std::string::npos);
}

TEST(InitServer, PortWrittenInLowerCaseKeepsItsSpelling) {
    TempDir dir;
    std::string cfg = dir.write("x.ini", Ini("Port=com2\nBaudrate=57600\nCloseCmd=QUIT\n"));
    StartUp r = RunStartUp(dir.path(), cfg.c_str());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.s.port_id, 1);
    EXPECT_EQ(portIds[r.s.port_id], 0x2F8);
    EXPECT_STREQ(r.s.port_name, "com2");
    EXPECT_EQ(r.s.portspeed, 576);
    EXPECT_STREQ(r.s.close_cmd, "QUIT");
    EXPECT_NE(std::string(r.s.screen).find("Port       : com2"), std::string::npos) << r.s.screen;
}

// Both ends of the range, 1024 and 31744, are accepted, while their neighbours 1023 and 31745 fall
// back to 31744, as do zero, a word, an empty value and no line at all. Blanks before the digits
// and text after them do not matter. 66560 passes because it has already wrapped to 1024 when the
// range is checked.
TEST(InitServer, BufferSizeTable) {
    struct {
        const char* line;
        uint16_t want;
    } cases[] = {
        {"BufferSize=1024", 1024}, {"BufferSize=31744", 31744}, {"BufferSize=1023", 31744},
        {"BufferSize=31745", 31744}, {"BufferSize=0", 31744}, {"BufferSize=big", 31744},
        {"BufferSize=", 31744}, {"BufferSize=  4096 bytes", 4096},
        {"BufferSize=66560", 1024},   // 66560 mod 65536
        {"", 31744},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string cfg = dir.write("x.ini", Ini(c.line));
        StartUp r = RunStartUp(dir.path(), cfg.c_str());
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.s.buffer_size, c.want);
    }
}

TEST(InitServer, ScreenModeRows) {
    struct {
        const char* value;
        int mode;
    } cases[] = {
        {"1", MONO}, {"2", BW80}, {"3", C80}, {"0", C4350}, {"4", C4350}, {"5", C4350}, {"", C4350},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::string cfg = dir.write("x.ini", Ini(std::string("ScreenMode=") + c.value));
        StartUp r = RunStartUp(dir.path(), cfg.c_str());
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.s.currmode, c.mode);
        // The row count is compared only for the 25-line modes; C4350 stands for 43 or 50 lines,
        // depending on the adapter.
        if (c.mode != C4350) {
            EXPECT_EQ(r.s.rows, 25);
        }
    }
}

// Colours that the file does not name keep the defaults of the first test: only slots 0, 1, 5 and
// 6 differ from {16, 1, 0, 4, 9, 0, 9, 0}. An empty Help_back therefore differs from an absent
// one, which would give 1.
TEST(InitServer, ColoursFromTheFile) {
    TempDir dir;
    std::string cfg = dir.write("x.ini", Ini("", "[Colors]\nHelp_text=15\nHelp_back=\nDbg_text=14\nLog_back=2\n"));
    StartUp r = RunStartUp(dir.path(), cfg.c_str());
    ASSERT_EQ(r.status, 0) << r.out;
    const int16_t want[8] = {15, 0, 0, 4, 9, 2, 14, 0};   // an empty value is 0
    for (int i = 0; i < 8; i++) EXPECT_EQ(r.s.colours[i], want[i]) << "colour " << i;
}

TEST(InitServer, ServicesTable) {
    TempDir dir;
    // 3 + 90 = 93 characters, more than the path field holds. It stands last in the table, where a
    // write past the end of the field would also leave the table.
    std::string long_path = "E:\\" + std::string(90, 'p');
    // Five lines make four services, as the comment line is skipped. Names and paths become upper
    // case, and the 19 characters of LongAliasNameOver16 are cut to 16.
    std::string cfg = dir.write(
        "x.ini", Ini("", "[Services]\nDATA=c:\\share\n; comment\nLongAliasNameOver16=D:\\X\n"
                         "SP =x\nLAST=" + long_path + "\n"));
    StartUp r = RunStartUp(dir.path(), cfg.c_str());
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(r.s.serv_num, 4);
    EXPECT_STREQ(r.s.service[0].name, "DATA");
    EXPECT_STREQ(r.s.service[0].path, "C:\\SHARE");
    EXPECT_STREQ(r.s.service[1].name, "LONGALIASNAMEOVE");
    EXPECT_STREQ(r.s.service[1].path, "D:\\X");
    EXPECT_STREQ(r.s.service[2].name, "SP ");   // the blank before "=" is part of the alias
    EXPECT_STREQ(r.s.service[2].path, "X");
    // The last entry's path is read with 80 bytes into a 79-byte field: cut
    // to 78 characters, and nothing written past the table.
    EXPECT_EQ(std::string(r.s.service[3].path), "E:\\" + std::string(75, 'P'));
}

TEST(InitServer, DumpFileIsEmptiedUnderItsOwnName) {
    TempDir dir;
    dir.write("dump.bin", "old contents");
    std::string cfg = dir.write("x.ini", Ini(""));
    StartUp r = RunStartUp(dir.path(), cfg.c_str());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_STREQ(r.s.dump_file, "dump.bin");
    struct stat st;
    ASSERT_EQ(stat((dir.path() + "/dump.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // On a file system that tells case apart, a DUMP.BIN would show that the name had been turned
    // into upper case on its way to the file.
    EXPECT_NE(stat((dir.path() + "/DUMP.BIN").c_str(), &st), 0);

    // A name with a directory in it still names that file.
    dir.mkdir("logs");
    dir.write("logs/Crash.Dmp", "old");
    cfg = dir.write("x.ini", Ini("DumpFile=logs/Crash.Dmp"));
    r = RunStartUp(dir.path(), cfg.c_str());
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(stat((dir.path() + "/logs/Crash.Dmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

TEST(InitServer, DrivesResolveAgainstTheConfigurationFile) {
    TempDir dir;
    TempDir elsewhere;
    dir.mkdir("c");
    std::string d = dir.mkdir("dd");
    std::string cfg = dir.write("x.ini", "[Ports]\nCOM1=pty\n[Drives]\nc=c\nD =" + d + "\n");
    // The child works in another directory, so the relative entry c=c resolves only if it is taken
    // from where the configuration file lies. The lower-case key and the blank in "D =" must be
    // accepted too.
    StartUp r = RunStartUp(elsewhere.path(), cfg.c_str());
    ASSERT_EQ(r.status, 0) << r.out;
    // Compared with the resolved path, as the temporary directory may itself be reached through a
    // symbolic link.
    char real[PATH_MAX];
    ASSERT_TRUE(realpath((dir.path() + "/c").c_str(), real));
    EXPECT_STREQ(r.s.drive_c, real);
    ASSERT_TRUE(realpath(d.c_str(), real));
    EXPECT_STREQ(r.s.drive_d, real);
    EXPECT_EQ(r.s.drive_char['C' - 'A'] & DRIVE_PRESENT, DRIVE_PRESENT);
    EXPECT_EQ(r.s.drive_char['D' - 'A'] & DRIVE_PRESENT, DRIVE_PRESENT);
    EXPECT_EQ(r.s.drive_char['E' - 'A'], 0);
}

TEST(InitServer, WithoutDrivesCIsTheWorkingDirectory) {
    TempDir dir;
    std::string cfg = dir.write("server.ini", "[Ports]\nCOM1=pty\n");
    StartUp r = RunStartUp(dir.path(), nullptr);      // server.ini of the working directory
    ASSERT_EQ(r.status, 0) << r.out;
    char real[PATH_MAX];
    ASSERT_TRUE(realpath(dir.path().c_str(), real));
    EXPECT_STREQ(r.s.drive_c, real);
    EXPECT_STREQ(r.s.drive_d, "");
}

TEST(InitServer, LogWindowShowsTheLineAndWarnsOfATooLargeBuffer) {
    TempDir dir;
    std::string cfg = dir.write("x.ini", Ini("Baudrate=38400\n"));
    // No buffer size is given, so the default 31744 applies, which is above the limit of 21028 and
    // brings the warning.
    StartUp r = RunStartUp(dir.path(), cfg.c_str());
    ASSERT_EQ(r.status, 0) << r.out;
    std::string screen = r.s.screen;
    EXPECT_NE(screen.find("COM1:"), std::string::npos) << screen;
    // 3840 bytes a second for 4945 ms (the limit less one clock step), plus
    // the 2048-byte transmit queue less the 8-byte header already in it.
    EXPECT_NE(screen.find("at 38400 baud; at most 21028 works"), std::string::npos) << screen;

    // A buffer of exactly the limit must not warn. The sum is 3840 * 4.945 = 18988 whole bytes,
    // plus 2048 - 8 = 2040, which makes 21028.
    cfg = dir.write("x.ini", Ini("Baudrate=38400\nBufferSize=21028\n"));
    r = RunStartUp(dir.path(), cfg.c_str());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(std::string(r.s.screen).find("Warning"), std::string::npos) << r.s.screen;

    // At 115200 baud the same sum gives 11520 * 4.945 + 2040, about 59000 bytes, so even the
    // largest buffer stays below the limit.
    cfg = dir.write("x.ini", Ini("Baudrate=115200\n"));
    r = RunStartUp(dir.path(), cfg.c_str());
    EXPECT_EQ(std::string(r.s.screen).find("Warning"), std::string::npos) << r.s.screen;
}

// ---- configuration errors ---------------------------------------------------

TEST(InitServer, ConfigurationErrorsStopWithTheirMessage) {
    TempDir dir;
    struct {
        const char* what;
        std::string ini;            // empty: no file at all
        std::string want;           // standard error, exactly
    } cases[] = {
        {"COM5", Ini("Port=COM5"), "Configuration Error: Unsupported port COM5\n"},
        {"empty port", Ini("Port="), "Configuration Error: Unsupported port \n"},
        {"14400", Ini("Baudrate=14400"), "Configuration Error: Unsupported Baudrate 14400\n"},
        {"empty baud rate", Ini("Baudrate="), "Configuration Error: Unsupported Baudrate \n"},
        // One message: the port that a missing file leaves empty is not reported too.
        {"no file", "",
         "Configuration Error: Cannot read " + dir.path() + "/none.ini: No such file or directory\n"},
        {"drive directory missing", "[Ports]\nCOM1=pty\n[Drives]\nC=nowhere\n",
         "Configuration Error: Drive C: nowhere: No such file or directory\n"},
        {"drive without directory", "[Ports]\nCOM1=pty\n[Drives]\nC=\n",
         "Configuration Error: Drive C: has no directory\n"},
        {"not a drive letter", "[Ports]\nCOM1=pty\n[Drives]\nCD=.\n",
         "Configuration Error: Unsupported drive CD\n"},
        {"a directory", "/", "Configuration Error: Cannot read " + dir.path() + "/sub.ini: Is a directory\n"},
        {"a device", "/dev/zero", "Configuration Error: Cannot read /dev/zero: not a regular file\n"},
        // [Access]: the file, the line and the key.
        {"read-only list with a digit", Ini("", "[Access]\nReadOnly=C:, 5\n"),
         "Configuration Error: " + dir.path() + "/x.ini:9: [Access] ReadOnly=: 5 is not a drive letter\n"},
        {"a letter that is not a configured drive", Ini("", "[Access]\nDisable=SEND\n\n ReadOnly = c, Q\n"),
         "Configuration Error: " + dir.path() + "/x.ini:11: [Access] ReadOnly=: Q: is not a configured drive\n"},
        {"a mistyped key", Ini("", "[Access]\n; the archive\nReadOnely=C\n"),
         "Configuration Error: " + dir.path() + "/x.ini:10: [Access] ReadOnely: unknown key (ReadOnly or Disable)\n"},
        {"a line of a word alone", Ini("", "[Access]\nReadOnly=C\nC\n"),
         "Configuration Error: " + dir.path() + "/x.ini:10: [Access] C: unknown key (ReadOnly or Disable)\n"},
        {"disabling an unknown command", Ini("", "[Access]\nDisable=DELETE FORMAT\n"),
         "Configuration Error: " + dir.path() + "/x.ini:9: [Access] Disable=: FORMAT is not a command that can be "
         "disabled (LIST, GET, GETSIZE, SEND, DELETE, MKDIR, RENFR, RENTO, COPYTO, SETATTR, SETTIME, CHECKSUM, ABORT)\n"},
        {"disabling CONNECT in a second [Access]", Ini("", "[Access]\nDisable=SEND\n[Access]\nDisable=connect\n"),
         "Configuration Error: " + dir.path() + "/x.ini:11: [Access] Disable=: connect is not a command that can be "
         "disabled (LIST, GET, GETSIZE, SEND, DELETE, MKDIR, RENFR, RENTO, COPYTO, SETATTR, SETTIME, CHECKSUM, ABORT)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string cfg = c.ini == "/"   ? dir.mkdir("sub.ini")
                          : c.ini.empty() ? dir.path() + "/none.ini"
                          : c.ini[0] == '/' ? c.ini
                                          : dir.write("x.ini", c.ini);
        StartUp r = RunStartUp(dir.path(), cfg.c_str());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.want);
        EXPECT_EQ(r.out.find("Configuration Error"), std::string::npos) << r.out;
    }
}

// Every [Access] line counts: a key given again, or in a second section,
// adds to its list, and a list however long is read whole.
TEST(InitServer, AccessRulesAreReadAndShown) {
    TempDir dir;
    dir.mkdir("d");
    dir.mkdir("z");
    std::string many;
    for (int i = 0; i < 300; i++) many += "D:, ";    // far past any list buffer
    std::string cfg = dir.write(
        "x.ini", Ini("", "[Drives]\nD=d\nZ=z\n[Access]\nReadOnly=c\nDisable=delete, SEND\n[Settings]\n"
                         "[access]\nDisable=abort,Send\nReadOnly=" + many + "Z\n"));
    StartUp r = RunStartUp(dir.path(), cfg.c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadOnlyDrives, 0u) << "the parent's copy is untouched";
    std::string screen = r.s.screen;
    EXPECT_NE(screen.find("Read-only: C: D: Z:"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Disabled: DELETE SEND ABORT"), std::string::npos) << screen;
    EXPECT_EQ(r.err, "");
}

// What the server does not read warns, one line each with its line number,
// and start-up goes on.
TEST(InitServer, UnknownSectionsAndKeysWarn) {
    TempDir dir;
    std::string cfg = dir.write("x.ini",
                                "Stray=1\n"
                                "[Settings]\n"
                                "Port=COM1\n"
                                "Baudrat=9600\n"
                                "ListenIdle=60\nPtyGroup=dialout\nPtyMode=0660\n"
                                "port=COM2\n"
                                "[Ports]\nCOM1=pty\nCOM9=pty\n"
                                "[Drives]\nC=.\n"
                                "[Colours]\nHelp_text=1\n"
                                "[Colors]\nHelp_text=2\nHelp_txt=3\n"
                                "[Services]\nDATA=c:\\x\njustaword\n"
                                "[Settings x\nPort=COM3\n");
    StartUp r = RunStartUp(dir.path(), cfg.c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.s.port_id, 0) << "the first Port counts";
    EXPECT_EQ(r.s.colours[0], 2);
    std::string f = "Warning: " + cfg + ":";
    EXPECT_EQ(r.err, f + "1: 'Stray' outside any section, ignoring\n" +
                         f + "4: Unknown key name 'Baudrat' in section [Settings], ignoring\n" +
                         f + "8: 'port' in section [Settings] given again, line 3 counts\n" +
                         f + "11: Unknown key name 'COM9' in section [Ports], ignoring\n" +
                         f + "14: Unknown section [Colours], ignoring\n" +
                         f + "18: Unknown key name 'Help_txt' in section [Colors], ignoring\n" +
                         f + "21: 'justaword' in section [Services] is not NAME=VALUE, ignoring\n" +
                         f + "22: '[Settings x' is not a section header, the lines up to the next one are ignored\n");
}

TEST(InitServer, ListenLinesOnOtherThanLoopbackArePublic) {
    const struct { const char* spec; bool public_; } cases[] = {
        {"listen:127.0.0.1:5555", false}, {"listen:127.1.2.3:5555", false},
        {"listen:localhost:5555", false}, {"LISTEN:[::1]:5555", false},
        {"listen:0.0.0.0:5555", true},    {"listen:192.168.1.20:5555", true},
        {"listen:[::]:5555", true},       {" listen:myhost:5555", true},
        {"tcp:192.168.1.20:5555", false}, {"pty", false}, {"/dev/ttyS0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ListensPublicly(c.spec), c.public_) << c.spec;
}

TEST(InitServer, LineThatCannotBeOpenedStops) {
    TempDir dir;
    for (const char* spec : {"tcp:nonsense", "/nonexistent/ttyS9", "listen:127.0.0.1:notaport"}) {
        SCOPED_TRACE(spec);
        std::string cfg = dir.write("x.ini", std::string("[Ports]\nCOM1=") + spec + "\n[Drives]\nC=.\n");
        StartUp r = RunStartUp(dir.path(), cfg.c_str());
        EXPECT_EQ(r.status, 1);
        std::string head = std::string("Configuration Error: Cannot open COM1=") + spec + ": ";
        // Only the fixed start is compared, because the reason after it depends on the kind of
        // line. The next check wants at least one character between that start and the final
        // newline.
        EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
        EXPECT_GT(r.err.size(), head.size() + 1) << "no reason given";
        EXPECT_EQ(r.err.back(), '\n');
    }
}

// ---- drive list -------------------------------------------------------------

class DriveListTest : public ::testing::Test {
protected:
    void SetUp() override {
        pc::dosfs_unmap_all();
        textmode(C4350);
        window(1, 1, 80, pc::screen_rows());
        clrscr();
    }
    void TearDown() override {
        pc::drives_fake(nullptr);
        pc::dosfs_unmap_all();
    }
    // Gives each letter a directory of its own below dir_. A failed ASSERT_TRUE leaves only this
    // function, not the test that called it.
    void Map(const char* letters) {
        for (const char* l = letters; *l; l++) {
            std::string why;
            ASSERT_TRUE(pc::dosfs_map_drive(*l, dir_.mkdir(std::string(1, *l)), &why)) << why;
        }
    }
    // The rows written, without trailing blanks, up to the first empty row.
    std::vector<std::string> Rows() {
        // Reading stops at the first blank row, so anything printed below a gap would go
        // unnoticed.
        std::vector<std::string> rows;
        for (int r = 1; r <= pc::screen_rows(); r++) {
            std::string t = pc::screen_row_text(r);
            while (!t.empty() && t.back() == ' ') t.pop_back();
            if (t.empty()) break;
            rows.push_back(t);
        }
        return rows;
    }
    TempDir dir_;
};

TEST_F(DriveListTest, TextAndFlags) {
    using Rows_t = std::vector<std::string>;
    struct Case {
        const char* what;
        const char* mapped;
        // First the redirections as pairs of local name and network path, then the CD-ROM letters
        // in one string.
        pc::DriveAnswers answers;
        Rows_t rows;
        std::vector<std::pair<char, int>> flags;   // every letter not named has 0
    };
    // Presence and network are separate flags: F: is mapped and redirected and gets both, while G:
    // is only redirected and gets DRIVE_NETWORK alone. "Network Drives: None" appears only when
    // there is no redirection of any kind.
    const Case cases[] = {
        {"A, C and D with D a CD-ROM, no network", "ACD", {{}, "D"},
         {"----- DRIVE LIST -------------", "A: C: D:", "Network Drives: None", "CDRom Drives:", " D:"},
         {{'A', DRIVE_PRESENT}, {'C', DRIVE_PRESENT}, {'D', DRIVE_PRESENT | DRIVE_CDROM}}},
        {"two CD-ROM letters from E on", "CEF", {{}, "EF"},
         {"----- DRIVE LIST -------------", "C: E: F:", "Network Drives: None", "CDRom Drives:", " E:",
          " F:"},
         {{'C', DRIVE_PRESENT}, {'E', DRIVE_PRESENT | DRIVE_CDROM}, {'F', DRIVE_PRESENT | DRIVE_CDROM}}},
        {"a network drive, and one whose letter cannot be made current", "CF",
         {{{"F:", "\\\\SERVER\\SHARE"}, {"G:", "//nas/music"}}, ""},
         {"----- DRIVE LIST -------------", "C: F:", "Network Drives:", " F:  \\\\SERVER\\SHARE",
          " G:  //nas/music", "CDRom Drives: None"},
         {{'C', DRIVE_PRESENT}, {'F', DRIVE_PRESENT | DRIVE_NETWORK}, {'G', DRIVE_NETWORK}}},
        // A printer is no drive: no line for it, and no "None" either.
        {"only a printer redirected", "C", {{{"LPT1", "\\\\SERVER\\LASER"}}, ""},
         {"----- DRIVE LIST -------------", "C:", "Network Drives:", "CDRom Drives: None"},
         {{'C', DRIVE_PRESENT}}},
        {"entries that are not drive letters change no flag", "C",
         {{{"1:", "x"}, {"", "y"}, {"c:", "z"}}, ""},
         {"----- DRIVE LIST -------------", "C:", "Network Drives:", "CDRom Drives: None"},
         {{'C', DRIVE_PRESENT}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The framework calls SetUp once per test, not per case, so the drives and the screen of
        // the case before are cleared by hand.
        SetUp();
        Map(c.mapped);
        pc::drives_fake(&c.answers);
        memset(drive_char, 0xFF, sizeof drive_char);     // the list clears what was there
        Drive_List();
        EXPECT_EQ(Rows(), c.rows);
        for (int d = 0; d < 26; d++) {
            int f = 0;
            for (auto [letter, flags] : c.flags)
                if (letter == 'A' + d) f = flags;
            EXPECT_EQ(drive_char[d], f) << "drive " << char('A' + d);
        }
    }
}

TEST_F(DriveListTest, CurrentDriveIsKeptAndTheTableRebuilt) {
    Map("CDE");
    dos_setdrive(3);
    ASSERT_EQ(dos_getdrive(), 3u);
    pc::DriveAnswers cd{{}, "E"};
    pc::drives_fake(&cd);
    Drive_List();
    EXPECT_EQ(dos_getdrive(), 3u);
    EXPECT_EQ(drive_char['E' - 'A'], DRIVE_PRESENT | DRIVE_CDROM);

    // Run again (the D key) after the disc went and a network drive came.
    pc::DriveAnswers net{{{"G:", "//srv/share"}}, ""};
    pc::drives_fake(&net);
    Drive_List();
    EXPECT_EQ(dos_getdrive(), 3u);
    // E: is still mapped, so it stays present and loses only the CD-ROM flag; old flags must not
    // be merged into the new table.
    EXPECT_EQ(drive_char['E' - 'A'], DRIVE_PRESENT);
    EXPECT_EQ(drive_char['G' - 'A'], DRIVE_NETWORK);
}

// ---- mount table ------------------------------------------------------------

TEST(Drives, MountTableDecidesNetworkAndCdRom) {
    TempDir dir;
    std::string net = dir.mkdir("net");
    std::string cd = dir.mkdir("cd");
    std::string blank = dir.mkdir("my share");
    std::string over = dir.mkdir("over");
    std::string plain = dir.mkdir("plain");
    std::string netx = dir.mkdir("netx");      // a sibling whose name starts like "net"
    char real[PATH_MAX];
    // The table needs resolved paths, as the kernel would list them. The result is copied into a
    // string at once, because all calls share the buffer real.
    auto R = [&](const std::string& p) { return std::string(realpath(p.c_str(), real)); };
    std::string esc = R(blank);
    // The mount table separates its fields by blanks, so a blank inside a path is written as the
    // octal escape \040.
    esc.replace(esc.find(' '), 1, "\\040");
    // Lines follow the format of /proc/self/mountinfo: the fifth field is the mount point, and
    // type and source come after the lone "-". The number of fields before that dash varies, as
    // with "shared:5 master:2", so it has to be searched for, not counted.
    std::string table =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "30 22 0:40 / " + R(net) + " rw - nfs4 fileserver:/export/home rw,vers=4.2\n"
        "31 22 11:0 / " + R(cd) + " ro - iso9660 /dev/sr0 ro\n"
        "32 22 0:41 / " + esc + " rw shared:5 master:2 - cifs //nas/my\\040share rw\n"
        "33 22 0:42 / " + R(over) + " rw - fuse.sshfs me@host:/data rw\n"
        "34 33 8:2 / " + R(over) + " rw - ext4 /dev/sdb1 rw\n"    // mounted over the sshfs
        "garbage line\n";
    std::string table_file = dir.write("mountinfo", table);
    pc::drives_set_mount_table(table_file);
    // The longest mount point that contains the directory decides, and of two on the same point
    // the later one. "netx" must not match the mount "net" just because the letters agree, so it
    // falls through to "/", as does "plain".
    struct {
        std::string dir;
        pc::MountKind kind;
        const char* source;
    } cases[] = {
        {net, pc::MountKind::Network, "fileserver:/export/home"},
        {net + "/.", pc::MountKind::Network, "fileserver:/export/home"},
        {cd, pc::MountKind::CdRom, "/dev/sr0"},
        {blank, pc::MountKind::Network, "//nas/my share"},
        {over, pc::MountKind::Local, "/dev/sdb1"},
        {plain, pc::MountKind::Local, "/dev/sda1"},
        {netx, pc::MountKind::Local, "/dev/sda1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        pc::MountAnswer a = pc::mount_of(c.dir);
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(a.source, c.source);
    }

    // The DOS-side answers for mapped drives.
    pc::dosfs_unmap_all();
    std::string why;
    ASSERT_TRUE(pc::dosfs_map_drive('C', plain, &why)) << why;
    ASSERT_TRUE(pc::dosfs_map_drive('E', cd, &why)) << why;
    ASSERT_TRUE(pc::dosfs_map_drive('N', net, &why)) << why;
    char local[128], network[128];
    // Index 0 is N: although it was mapped last, since only network drives are listed. Index 1
    // then gives 18, the DOS code for no more entries.
    ASSERT_EQ(dos_get_redirection(0, local, network), 0);
    EXPECT_STREQ(local, "N:");
    EXPECT_STREQ(network, "fileserver:/export/home");
    EXPECT_EQ(dos_get_redirection(1, local, network), 18);
    unsigned count = 0, first = 0;
    cdrom_install_check(&count, &first);
    EXPECT_EQ(count, 1u);
    // Drive numbers count from 0 for A here, so 4 is E:.
    EXPECT_EQ(first, 4u);

    // A table that cannot be read makes every drive local.
    pc::drives_set_mount_table(dir.path() + "/none");
    EXPECT_EQ(pc::mount_of(net).kind, pc::MountKind::Local);
    EXPECT_NE(dos_get_redirection(0, local, network), 0);
    // The mount table and the drive mappings outlive the test, so both are reset for whatever runs
    // next in this process.
    pc::drives_set_mount_table("");
    pc::dosfs_unmap_all();
}

} // namespace
