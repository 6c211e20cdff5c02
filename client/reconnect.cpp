// reconnect: the back-off and one attempt to open a lost line and connect.
#include "client/reconnect.h"

#include <algorithm>
#include <chrono>

namespace client {

void Backoff::failed(int64_t now_ms)
{
    // With the default limits the waits run 250, 500, 1000, 2000, 4000 and then stay at 4000.
    wait_ms_ = wait_ms_ == 0 ? first_ms_ : std::min(wait_ms_ * 2, cap_ms_);
    // Counted from the time the caller passed in, so the time a failed attempt itself took uses up
    // part of the wait.
    next_ms_ = now_ms + wait_ms_;
}

void Backoff::succeeded()
{
    wait_ms_ = 0;
    next_ms_ = 0;
}

int64_t Reconnect::clock_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool Reconnect::down()
{
    // Latched: a reopened line no longer reports gone, yet the session stays down until a CONNECT
    // in restore() succeeds.
    if (!down_ && s_.line().gone())
        down_ = true;
    return down_;
}

Status Reconnect::restore(int64_t now_ms)
{
    Line& line = s_.line();
    if (line.gone()) {
        down_ = true;
        std::string error;
        if (!line.reopen(&error, kReopenMs)) {
            backoff_.failed(now_ms);
            return {Fail::Closed, "the line was lost, and opening it again failed: " + error};
        }
    }
    // A short CONNECT: a server that is there answers at once.
    Timing& t = s_.timing();
    // t refers to the session's own timing, so the short limits must be undone before either
    // return below.
    Timing saved = t;
    t.retries = 1;
    t.connect_ms = kConnectMs;
    Status st = s_.connect();
    t = saved;
    if (!st) {
        backoff_.failed(now_ms);
        return st;
    }
    backoff_.succeeded();
    down_ = false;
    return {};
}

Status Reconnect::restore_when_due(int64_t now_ms)
{
    if (!backoff_.due(now_ms)) {
        int64_t left = backoff_.next_ms() - now_ms;
        // Rounded up: 1 ms left reads as 1 s, 1001 ms as 2 s.
        return {Fail::Closed, "the line was lost; it is tried again in " + std::to_string((left + 999) / 1000) + " s"};
    }
    return restore(now_ms);
}

} // namespace client
