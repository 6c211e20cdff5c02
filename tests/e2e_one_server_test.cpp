// One line, one server: a second server given the line a live one holds (the
// same pty path, the same listen port) is refused at start-up with a message
// naming the path or port and the holder, ends with status 1, and the first
// goes on serving. A server that ends removes its link and lock, but not a
// link that someone has pointed elsewhere meanwhile.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/e2e_server.h"

namespace {

struct Outcome {
    int status = -1;
    std::string err;            // standard error
};

// Runs a second server on the given line until it ends (it is expected to
// stop at start-up); a directory and configuration of its own, the same line.
Outcome RunSecond(const std::string& line)
{
    e2e::Server second;
    e2e::ServerOptions opt;
    opt.line_spec = line;
    opt.debug = -1;
    Outcome r;
    if (second.start(opt))
        return r;               // it came up: status stays -1
    r.status = second.wait_exit(20000);
    r.err = second.errors();
    return r;
}

bool IsLink(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(OneServer, SecondOnTheSamePtyPathIsRefusedAndTheFirstServesOn)
{
    e2e::Server first;
    ASSERT_TRUE(first.start()) << first.error();
    std::string link = first.line_path();
    std::string target = std::filesystem::read_symlink(link);

    Outcome second = RunSecond("pty:" + link);
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_NE(second.err.find(link + " is served by another server"), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("pid " + std::to_string(first.pid())), std::string::npos) << second.err;
    EXPECT_EQ(second.err.back(), '\n');
    // The link still leads to the first server's terminal, which still answers.
    EXPECT_EQ(std::string(std::filesystem::read_symlink(link)), target);
    EXPECT_EQ(first.command('C'), 27);

    // ABORT ends it; its link and lock go with it.
    EXPECT_EQ(first.command('1'), 27);
    EXPECT_EQ(first.wait_exit(), 1);
    EXPECT_FALSE(IsLink(link));
    EXPECT_FALSE(std::filesystem::exists(link + ".lock"));
}

TEST(OneServer, LinkPointedElsewhereIsLeftWhenTheServerEnds)
{
    e2e::Server server;
    ASSERT_TRUE(server.start()) << server.error();
    std::string link = server.line_path();
    // Someone else's link now stands at the path (made as the server does, by rename).
    std::string other = link + ".other";
    ASSERT_EQ(symlink("/dev/null", other.c_str()), 0);
    ASSERT_EQ(rename(other.c_str(), link.c_str()), 0);
    EXPECT_EQ(server.command('1'), 27);
    EXPECT_EQ(server.wait_exit(), 1);
    ASSERT_TRUE(IsLink(link));
    EXPECT_EQ(std::string(std::filesystem::read_symlink(link)), "/dev/null");
}

TEST(OneServer, SecondOnTheSameListenPortIsRefusedAndTheFirstServesOn)
{
    e2e::Server first;
    e2e::ServerOptions opt;
    opt.line_spec = "listen:127.0.0.1:0";
    ASSERT_TRUE(first.start(opt)) << first.error();
    // The start-up lines name the port the system chose: "01: listen 127.0.0.1:N ...".
    int port = 0;
    const std::string shown = "01: listen 127.0.0.1:";
    for (const std::string& l : first.log())
        if (l.rfind(shown, 0) == 0)
            port = atoi(l.c_str() + shown.size());
    ASSERT_GT(port, 0);

    Outcome second = RunSecond("listen:127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_NE(second.err.find("cannot listen on 127.0.0.1:" + std::to_string(port) + ": the port is in use"),
              std::string::npos)
        << second.err;

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto connect_block = proto::block('C', "");
    ASSERT_EQ(write(fd, connect_block.data(), connect_block.size()), ssize_t(connect_block.size()));
    pollfd p{fd, POLLIN, 0};
    uint8_t reply = 0;
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ASSERT_EQ(read(fd, &reply, 1), 1);
    EXPECT_EQ(reply, 27);
    close(fd);
}

} // namespace
