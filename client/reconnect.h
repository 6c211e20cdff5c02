// reconnect: bringing a session back after its line went away (a server
// that ended and started again, a device unplugged and plugged in, a TCP
// peer that returned): the line is opened again from its text and the
// server greeted with CONNECT. Attempts while nothing is there are spaced
// by a back-off, so a server that stays away costs next to nothing, and
// each attempt is short, so no operation waits long for it.
#pragma once
#include <cstdint>
#include <string>

#include "client/session.h"

namespace client {

// The wait between attempts: kFirstMs after the first failure, doubled after
// each further one up to kCapMs, and none again once one has worked. Times
// are milliseconds of any steady clock the caller keeps (a test keeps its own).
class Backoff {
public:
    static constexpr int kFirstMs = 250;
    static constexpr int kCapMs = 4000;

    explicit Backoff(int first_ms = kFirstMs, int cap_ms = kCapMs) : first_ms_(first_ms), cap_ms_(cap_ms) {}

    bool due(int64_t now_ms) const { return now_ms >= next_ms_; }
    // When the next attempt is due (0: at once).
    int64_t next_ms() const { return next_ms_; }
    void failed(int64_t now_ms);
    void succeeded();

private:
    int first_ms_;
    int cap_ms_;
    int wait_ms_ = 0;       // the wait after the last failure; 0 before any
    int64_t next_ms_ = 0;   // no attempt before then
};

class Reconnect {
public:
    // How long opening a line again may take (a TCP connect, a listen line's
    // wait for its server), and the whole CONNECT after it.
    static constexpr int kReopenMs = 1000;
    static constexpr int kConnectMs = 4000;

    explicit Reconnect(Session& s, Backoff backoff = Backoff()) : s_(s), backoff_(backoff) {}

    // True while the line's far end is gone and no CONNECT over a new one has
    // worked yet.
    bool down();
    // One attempt: opens the line again when its end is gone, then CONNECT.
    // Fails (Fail::Closed, or the CONNECT's failure) when nothing answers.
    Status restore(int64_t now_ms);
    // restore() when the back-off allows at now_ms; before that it fails at
    // once, touching nothing.
    Status restore_when_due(int64_t now_ms);
    // Milliseconds of the steady clock, for now_ms.
    static int64_t clock_ms();

private:
    Session& s_;
    Backoff backoff_;
    bool down_ = false;   // see down()
};

} // namespace client
