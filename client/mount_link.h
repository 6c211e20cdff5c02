// mount_link: the mount's one session as its pieces share it: the line made
// free before each command, a failure turned into an errno value (noting a
// broken line), and messages for the user.
#pragma once
#include <chrono>
#include <ctime>
#include <functional>
#include <string>

#include "client/session.h"

namespace client::mount {

using Clock = std::chrono::steady_clock;

std::string upper(std::string s);
// The date the server keeps for a time: DOS dates step by two seconds.
std::string dos_date(time_t t);

class Link {
public:
    Link(Session& s, bool foreground) : s_(s), foreground_(foreground) {}

    Session& session() { return s_; }
    // Run before every command: ends an open stream.
    void set_before_command(std::function<void()> f) { before_ = std::move(f); }
    // Makes the line free for a command: ends an open stream, and after a
    // line failure brings the server back to its command loop first.
    int ready();
    // The errno of a failed command (failed: for the server's 'U'), and
    // after a broken line a connect before the next command.
    int fail(const Status& st, int failed);
    void broke() { need_connect_ = true; }
    void say(const std::string& text);
    // A checksum the server did not give: true when that is because it
    // cannot check files (said once), false for a failure of the line.
    bool unchecked(const Status& st);

private:
    Session& s_;
    bool foreground_;
    bool need_connect_ = false;   // the line failed: connect before the next command
    std::function<void()> before_;
};

} // namespace client::mount
