// e2e_pane: a terminal for end-to-end tests, in a tmux session of its own.
#include "tests/support/e2e_pane.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace e2e {

namespace {

// Returns whatever cmd prints, or an empty string when popen fails. The exit status from pclose is
// dropped, so callers can judge by the text only.
std::string run(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Asks done() before looking at the clock, so it runs at least once even with a timeout of 0, and
// once more after the last sleep.
template <typename Done>
bool poll_until(int timeout_ms, Done done)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace

std::string shell_quote(const std::string& text)
{
    // A quote cannot stand inside single quotes, so each one closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    std::string q = "'";
    for (char c : text)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

bool Pane::available() { return system("command -v tmux >/dev/null 2>&1") == 0; }

Pane::Pane()
{
    // The process id keeps test processes apart, the counter the panes within one process.
    static std::atomic<int> count{0};
    socket_ = "comdrive-test-" + std::to_string(getpid()) + "-" + std::to_string(count++);
}

Pane::~Pane() { kill(); }

std::string Pane::tmux(const std::string& args) const
{
    // No configuration of the user's; UTF-8, so that frames read back as drawn.
    return run("LC_ALL=C.UTF-8 tmux -L " + socket_ + " -f /dev/null " + args + " 2>&1");
}

bool Pane::start(const std::string& command, int cols, int rows, const std::vector<std::string>& env)
{
    std::string e;
    for (const std::string& kv : env)
        e += " -e " + shell_quote(kv);
    // Goes through system() and not tmux(), because the exit status is needed here and tmux()
    // returns text only.
    std::string cmd = "LC_ALL=C.UTF-8 tmux -L " + socket_ + " -f /dev/null new-session -d -s t -x " +
                      std::to_string(cols) + " -y " + std::to_string(rows) + e + " " + shell_quote(command) +
                      " >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0)
        return false;
    // The window keeps its size when no client is attached, so resize() holds.
    tmux("set-option -t t window-size manual");
    return true;
}

void Pane::resize(int cols, int rows) const
{
    tmux("resize-window -t t -x " + std::to_string(cols) + " -y " + std::to_string(rows));
}

std::string Pane::screen(bool colours) const
{
    return tmux(std::string("capture-pane -p ") + (colours ? "-e " : "") + "-t t");
}

std::vector<std::string> Pane::lines() const
{
    // Each newline ends a row, so blank rows stay as empty strings and an index is a screen row.
    // Text after the last newline is dropped.
    std::vector<std::string> out;
    std::string s = screen();
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == '\n') {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

bool Pane::wait_for(const std::string& text, int timeout_ms) const
{
    return poll_until(timeout_ms, [&] { return screen().find(text) != std::string::npos; });
}

bool Pane::wait_for(const std::vector<std::string>& texts, std::string* last, int timeout_ms) const
{
    // All texts must stand in the same capture. last must not be null; it is overwritten at each
    // poll, so after a timeout it shows the newest screen.
    return poll_until(timeout_ms, [&] {
        *last = screen();
        for (const auto& t : texts)
            if (last->find(t) == std::string::npos)
                return false;
        return true;
    });
}

bool Pane::alive() const
{
    return system(("tmux -L " + socket_ + " has-session -t t >/dev/null 2>&1").c_str()) == 0;
}

bool Pane::wait_gone(int timeout_ms) const
{
    return poll_until(timeout_ms, [&] { return !alive(); });
}

// Calling this again is harmless: tmux then only reports an error, which is ignored.
void Pane::kill() { tmux("kill-server"); }

} // namespace e2e
