// hostile_server: the scripted server's pseudo-terminal and its reader thread.
#include "tests/support/hostile_server.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Answers a client over a pseudo-terminal from one background thread, which gathers incoming
// bytes, cuts them into blocks and lets the script or a default reply to each. Reading from the
// master happens in fill() alone; read_byte() and read_block() consume its buffer, so bytes that
// follow a block stay there for the script. That buffer has no lock and belongs to the thread,
// while the command list has a mutex because the test reads it too. The stop flag cuts short the
// waits for reading and writing, so the destructor can join.
constexpr uint8_t kConnect = 'C';
constexpr uint8_t kStart = 'w';
constexpr uint8_t kFailed = 'U';

} // namespace

HostileServer::HostileServer(Script script) : script_(std::move(script))
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        if (master_ >= 0)
            close(master_);
        master_ = -1;
        return;
    }
    path_ = ptsname(master_);
    slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (slave_ >= 0 && tcgetattr(slave_, &t) == 0) {
        // Raw mode turns off echo and line editing; otherwise the terminal would send the server's
        // own bytes back to it and alter line ends.
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
    }
    // With a non-blocking master, fill() and send() wait in poll() instead, in slices, and can see
    // the stop flag between them.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { run(); });
}

HostileServer::~HostileServer()
{
    // The thread is joined before the descriptors close because it may still be using them. A
    // constructor that failed started no thread, hence the joinable() check.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (slave_ >= 0)
        close(slave_);
    if (master_ >= 0)
        close(master_);
}

bool HostileServer::fill(int ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        uint8_t buf[65536];
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) {
            in_.insert(in_.end(), buf, buf + n);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (stop_ || left <= 0)
            return false;
        pollfd p{master_, POLLIN, 0};
        poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
    }
}

void HostileServer::send(const proto::Bytes& data)
{
    size_t done = 0;
    while (done < data.size() && !stop_) {
        ssize_t n = ::write(master_, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return;
        pollfd p{master_, POLLOUT, 0};
        poll(&p, 1, 50);
    }
}

int HostileServer::read_byte(int ms)
{
    if (in_.empty() && !fill(ms))
        return -1;
    uint8_t b = in_.front();
    in_.erase(in_.begin());
    return b;
}

std::optional<proto::Block> HostileServer::read_block(int ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Drops bytes up to a possible block start. A lone 'F' at the end stays, since its 'T' may
        // still be on the way: of x F A F only the last F remains.
        while (!in_.empty() && (in_[0] != 'F' || (in_.size() > 1 && in_[1] != 'T')))
            in_.erase(in_.begin());
        proto::Block b;
        size_t used = in_.empty() ? 0 : proto::parse_block(in_.data(), in_.size(), &b);
        if (used) {
            in_.erase(in_.begin(), in_.begin() + static_cast<long>(used));
            return b;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0 || !fill(static_cast<int>(left)))
            return std::nullopt;
    }
}

size_t HostileServer::stream(const std::string& size_text,
                             const std::function<std::optional<proto::Bytes>(size_t)>& body, bool eof)
{
    last_answer_ = 0;
    if (read_byte(5000) != kStart)
        return 0;
    send(proto::size_block(size_text));
    int a = read_byte(5000);
    last_answer_ = static_cast<uint8_t>(a < 0 ? 0 : a);
    if (a != proto::ESC)
        return 0;
    size_t acked = 0;
    for (size_t i = 0;; ++i) {
        std::optional<proto::Bytes> data = body(i);
        if (!data)
            break;
        // The sequence number is the low eight bits of the index, so body 256 goes out as 0 again.
        send(proto::body_block(static_cast<uint8_t>(i), *data));
        a = read_byte(5000);
        last_answer_ = static_cast<uint8_t>(a < 0 ? 0 : a);
        // If bodies 0 and 1 get ESC and body 2 gets another byte, the result is 2 and
        // last_answer() holds that byte, or 0 after a time-out.
        if (a != proto::ESC)
            return acked;
        ++acked;
    }
    if (eof) {
        send(proto::eof_block());
        a = read_byte(5000);
        last_answer_ = static_cast<uint8_t>(a < 0 ? 0 : a);
    }
    return acked;
}

std::vector<std::string> HostileServer::commands()
{
    std::lock_guard<std::mutex> lock(mu_);
    return commands_;
}

void HostileServer::run()
{
    while (!stop_) {
        std::optional<proto::Block> b = read_block(100);
        // A block that fails a CRC is neither recorded nor answered, so the client meets silence.
        if (!b || !b->ok())
            continue;
        std::string arg(b->body.begin(), b->body.end());
        arg = arg.substr(0, arg.find('\0'));
        {
            std::lock_guard<std::mutex> lock(mu_);
            commands_.push_back(std::string(1, static_cast<char>(b->cmd)) + " " + arg);
        }
        if (script_ && script_(*this, *b))
            continue;
        send(b->cmd == kConnect ? proto::ESC : kFailed);
    }
}

} // namespace e2e
