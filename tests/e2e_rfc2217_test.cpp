// Both programs through a real console server: Debian's ser2net on
// 127.0.0.1, with a configuration the test writes, in front of a
// pseudo-terminal. Skipped, saying so, when ser2net is not installed.
//
// Groups:
//   Ser2net - the client on rfc2217: to the server's pseudo-terminal, and
//             the server on rfc2217: to a pseudo-terminal pair the client is
//             on: 1 MiB and a file of 0xFF bytes both ways unchanged; the
//             speed each programs reaching the port's termios.
// What ser2net cannot show in front of a pseudo-terminal: DTR and RTS (a pty
// has no modem lines, ser2net does not acknowledge their settings, and its
// traces hold data only) and a modem state that changes (it reports every
// line off). The scripted console server of pc_lines_test shows both.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "tests/support/e2e_process.h"
#include "tests/support/e2e_server.h"

namespace {

const char* kSer2net = "/usr/sbin/ser2net";

// ser2net serving `device` on 127.0.0.1:port with RFC 2217; stopped at the end.
class Ser2net {
public:
    Ser2net(const std::string& dir, const std::string& device, int port)
    {
        std::string yaml = dir + "/ser2net.yaml";
        std::ofstream(yaml) << "%YAML 1.1\n---\nconnection: &port\n"
                            << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << port << "\n"
                            << "  connector: serialdev," << device << ",9600n81,local\n";
        pid_ = e2e::spawn({kSer2net, "-n", "-c", yaml, "-P", dir + "/ser2net.pid"}, dir,
                          dir + "/ser2net.out", dir + "/ser2net.err");
        // Ready when it accepts (it serves one peer and drops this one).
        for (int i = 0; i < 200 && !ready_; i++) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(port));
            ready_ = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (!ready_)
                usleep(50000);
        }
    }
    ~Ser2net()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            e2e::wait_for(pid_, 10000);
        }
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// A pseudo-terminal pair: the test moves bytes between two masters, so that
// the slaves are the two ends of a cable.
class PtyPair {
public:
    PtyPair()
    {
        for (auto& e : end_) {
            char name[64];
            openpty(&e.master, &e.slave, name, nullptr, nullptr);
            e.name = name;
            termios t;
            tcgetattr(e.slave, &t);
            cfmakeraw(&t);
            tcsetattr(e.slave, TCSANOW, &t);
            fcntl(e.master, F_SETFL, O_NONBLOCK);
        }
        relay_ = std::thread([this] { run(); });
    }
    ~PtyPair()
    {
        stop_ = true;
        relay_.join();
        for (auto& e : end_) {
            ::close(e.master);
            ::close(e.slave);
        }
    }
    const std::string& a() const { return end_[0].name; }
    const std::string& b() const { return end_[1].name; }

private:
    void run()
    {
        std::string wait[2];                       // bytes for end_[i]'s master
        while (!stop_) {
            pollfd p[2];
            for (int i = 0; i < 2; i++)
                p[i] = {end_[i].master, short(POLLIN | (wait[i].empty() ? 0 : POLLOUT)), 0};
            poll(p, 2, 50);
            for (int i = 0; i < 2; i++) {
                char buf[4096];
                ssize_t n = wait[1 - i].size() < (1 << 20) ? ::read(end_[i].master, buf, sizeof buf) : 0;
                if (n > 0)
                    wait[1 - i].append(buf, size_t(n));
                if (!wait[i].empty()) {
                    ssize_t w = ::write(end_[i].master, wait[i].data(), wait[i].size());
                    if (w > 0)
                        wait[i].erase(0, size_t(w));
                }
            }
        }
    }
    struct End {
        int master = -1, slave = -1;
        std::string name;
    } end_[2];
    std::thread relay_;
    std::atomic<bool> stop_{false};
};

std::string random_bytes(size_t n)
{
    std::mt19937 rng(2217);
    std::string s(n, '\0');
    for (char& c : s)
        c = char(rng());
    return s;
}

// The speed set on a device's termios, waited for since the peer sets it a
// moment after it connects.
speed_t speed_of(const std::string& device, speed_t want)
{
    speed_t got = 0;
    for (int i = 0; i < 200; i++) {
        int fd = ::open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        termios t;
        if (fd >= 0 && tcgetattr(fd, &t) == 0)
            got = cfgetospeed(&t);
        if (fd >= 0)
            ::close(fd);
        if (got == want)
            break;
        usleep(50000);
    }
    return got;
}

// Runs the client; true when it ended well.
bool client(const std::string& dir, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {COMDRIVE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = e2e::spawn(argv, dir, dir + "/client.out", dir + "/client.err");
    bool ok = e2e::wait_for(pid, 120000) == 0;
    if (!ok)
        ADD_FAILURE() << e2e::read_file(dir + "/client.err");
    return ok;
}

// Down, up and down again: every byte as it was.
void transfer_both_ways(e2e::Server& server, const std::vector<std::string>& line_args)
{
    std::string big = random_bytes(1 << 20);
    std::string ffs(256 * 1024, '\xFF');
    std::ofstream(server.drive() + "/BIG.BIN", std::ios::binary) << big;
    std::ofstream(server.drive() + "/FF.BIN", std::ios::binary) << ffs;
    std::string here = server.dir() + "/here";
    mkdir(here.c_str(), 0700);
    auto args = [&](std::vector<std::string> cmd) {
        std::vector<std::string> a = line_args;
        a.push_back("-q");
        a.insert(a.end(), cmd.begin(), cmd.end());
        return a;
    };
    ASSERT_TRUE(client(here, args({"get", "C:\\BIG.BIN", here + "/big"})));
    ASSERT_TRUE(client(here, args({"get", "C:\\FF.BIN", here + "/ff"})));
    EXPECT_TRUE(e2e::read_file(here + "/big") == big) << "the download differs";
    EXPECT_TRUE(e2e::read_file(here + "/ff") == ffs) << "the 0xFF download differs";
    ASSERT_TRUE(client(here, args({"put", here + "/big", "C:\\BIGUP.BIN"})));
    ASSERT_TRUE(client(here, args({"put", here + "/ff", "C:\\FFUP.BIN"})));
    EXPECT_TRUE(e2e::read_file(server.drive() + "/BIGUP.BIN") == big) << "the upload differs";
    EXPECT_TRUE(e2e::read_file(server.drive() + "/FFUP.BIN") == ffs) << "the 0xFF upload differs";
}

TEST(Ser2net, TheClientOnRfc2217ToTheServersPseudoTerminal)
{
    if (access(kSer2net, X_OK) != 0)
        GTEST_SKIP() << "ser2net is not installed";
    e2e::Server server;
    e2e::ServerOptions opt;
    opt.open_line = false;                       // ser2net holds the line
    opt.debug = 2;
    ASSERT_TRUE(server.start(opt)) << server.error();
    int port = e2e::free_port();
    Ser2net s2n(server.dir(), server.line_path(), port);
    ASSERT_TRUE(s2n.ready()) << e2e::read_file(server.dir() + "/ser2net.err");

    std::string line = "rfc2217:127.0.0.1:" + std::to_string(port);
    transfer_both_ways(server, {"-l", line, "-b", "57600"});

    // The client's -b goes out as the port's speed: seen while a shell waits
    // for its first command (the port's settings are ser2net's only while a
    // client is connected).
    std::string dir = server.dir(), fifo = dir + "/commands";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int commands = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);   // a writer, so the shell's open does not wait
    pid_t shell = e2e::spawn({COMDRIVE_PATH, "-l", line, "-b", "57600", "shell"}, dir,
                             dir + "/shell.out", dir + "/shell.err", fifo);
    EXPECT_EQ(speed_of(server.line_path(), B57600), speed_t(B57600));
    ::close(commands);                           // the end of its script
    EXPECT_EQ(e2e::wait_for(shell, 30000), 0) << e2e::read_file(dir + "/shell.err");
}

TEST(Ser2net, TheServerOnRfc2217AndTheClientAtTheOtherEndOfThePair)
{
    if (access(kSer2net, X_OK) != 0)
        GTEST_SKIP() << "ser2net is not installed";
    PtyPair pair;
    e2e::Server server;
    int port = e2e::free_port();
    Ser2net s2n(server.dir(), pair.a(), port);
    ASSERT_TRUE(s2n.ready()) << e2e::read_file(server.dir() + "/ser2net.err");
    e2e::ServerOptions opt;
    // A pseudo-terminal has no modem lines, and ser2net reports them all
    // off: ",local" keeps the driver from waiting for CTS.
    opt.line_spec = "rfc2217:127.0.0.1:" + std::to_string(port) + ",local";
    opt.settings = "Baudrate=57600";
    opt.debug = 2;
    ASSERT_TRUE(server.start(opt)) << server.error();
    // The server's Baudrate, programmed into its UART, is the port's speed.
    EXPECT_EQ(speed_of(pair.a(), B57600), speed_t(B57600));
    transfer_both_ways(server, {"-l", pair.b(), "-b", "57600"});
}

} // namespace
