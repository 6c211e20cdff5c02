// mount_link: the mount's one session as its pieces share it: the line made
// free before each command, a failure turned into an errno value (noting a
// broken line), and messages for the user. A line whose far end went away
// is opened again and greeted before the next command, no sooner than the
// back-off allows; until then commands fail at once.
#pragma once
#include <chrono>
#include <ctime>
#include <functional>
#include <string>

#include "client/reconnect.h"
#include "client/session.h"

namespace client::mount {

using Clock = std::chrono::steady_clock;

// How often a line failure in one transfer is followed by a new try.
constexpr int kLineRetries = 5;

std::string upper(std::string s);
// The date the server keeps for a time: DOS dates step by two seconds.
std::string dos_date(time_t t);

class Link {
public:
    Link(Session& s, bool foreground) : s_(s), foreground_(foreground), reconnect_(s) {}

    Session& session() { return s_; }
    // Run before every command: ends an open stream.
    void set_before_command(std::function<void()> f) { before_ = std::move(f); }
    // Run after the line was opened again and the server greeted: what was
    // cached from before may be out of date.
    void set_after_reconnect(std::function<void()> f) { after_reconnect_ = std::move(f); }
    // Makes the line free for a command: ends an open stream, and after a
    // line failure brings the server back to its command loop first; a line
    // that went away is opened again first (-EIO at once while the back-off
    // holds, or when that fails).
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
    bool told_down_ = false;      // the user was told that the line went
    std::function<void()> before_;
    std::function<void()> after_reconnect_;
    Reconnect reconnect_;
};

} // namespace client::mount
