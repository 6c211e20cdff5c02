// hostile_server: a scripted stand-in for the server on a new pseudo-terminal,
// for the tests of what the client does when a server does not keep to the
// protocol. The real comdrive binary opens path(); a thread on the master
// side takes the client's blocks with the harness's own block reader
// (proto_block, its own CRC) and hands each command block to the test's
// script, which answers with whatever bytes and blocks it likes. A command
// the script leaves alone gets the server's usual answers: ESC for CONNECT,
// 'U' for anything else.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/proto_block.h"

namespace e2e {

class HostileServer {
public:
    // Returns true when it answered the block itself.
    using Script = std::function<bool(HostileServer&, const proto::Block&)>;

    explicit HostileServer(Script script);
    ~HostileServer();
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    bool ok() const { return master_ >= 0; }
    const std::string& path() const { return path_; }   // the line for comdrive -l
    int slave_fd() const { return slave_; }              // held open, so the line stays up between clients

    // For the script, on the server's thread.
    void send(const proto::Bytes& data);
    void send(uint8_t byte) { send(proto::Bytes{byte}); }
    int read_byte(int ms);                               // -1 when nothing came in time
    std::optional<proto::Block> read_block(int ms);      // the next whole block, stray bytes before it skipped
    bool stopping() const { return stop_; }
    // A download stream: waits for 'w', sends the size block (size_text and
    // its NUL), then body(i) for i = 0, 1, ... until it gives nothing, then
    // the end-of-file block (when eof). It stops at the first answer that is
    // not ESC, and counts the bodies the client acknowledged.
    size_t stream(const std::string& size_text, const std::function<std::optional<proto::Bytes>(size_t)>& body,
                  bool eof = true);
    uint8_t last_answer() const { return last_answer_; }  // the client's answer that ended stream()

    // For the test: "L \C:\" per command block, letter and argument, in order.
    std::vector<std::string> commands();

private:
    void run();
    bool fill(int ms);   // reads what the master has; false after ms without a byte

    Script script_;
    int master_ = -1, slave_ = -1;
    std::string path_;
    proto::Bytes in_;
    std::atomic<bool> stop_{false};
    std::atomic<uint8_t> last_answer_{0};
    std::mutex mu_;
    std::vector<std::string> commands_;
    std::thread thread_;
};

} // namespace e2e
