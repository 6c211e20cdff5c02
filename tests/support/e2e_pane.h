// e2e_pane: a program on a real terminal for end-to-end tests. Each Pane is
// one detached tmux session ("t") on a server of its own (its own socket), so
// tests running at the same time never see each other's panes; the test types
// keys into it and reads the screen back with capture-pane.
#pragma once
#include <string>
#include <vector>

namespace e2e {

class Pane {
public:
    static bool available();     // tmux is installed
    Pane();
    ~Pane();                     // ends the tmux server and whatever runs in it
    Pane(const Pane&) = delete;
    Pane& operator=(const Pane&) = delete;

    // Runs command (a shell command line) in a cols x rows terminal; env:
    // "NAME=value" pairs for its environment. False when tmux refused.
    bool start(const std::string& command, int cols, int rows, const std::vector<std::string>& env = {});
    // Runs a tmux command against this pane's server ("send-keys -t t x");
    // its output, standard error included.
    std::string tmux(const std::string& args) const;
    void keys(const std::string& keys) const { tmux("send-keys -t t " + keys); }
    void resize(int cols, int rows) const;

    // What the terminal shows now (with -e escapes when colours), one line
    // per row without trailing blanks.
    std::string screen(bool colours = false) const;
    std::vector<std::string> lines() const;
    // Waits until the screen shows text, or every one of texts; last gets
    // the final capture. Bounded: 10 s by default, for a loaded machine.
    bool wait_for(const std::string& text, int timeout_ms = 10000) const;
    bool wait_for(const std::vector<std::string>& texts, std::string* last, int timeout_ms = 10000) const;
    // Whether the session still runs, and a wait for its end.
    bool alive() const;
    bool wait_gone(int timeout_ms = 10000) const;
    void kill();                 // ends the tmux server now

private:
    std::string socket_;
};

// Quotes text for a POSIX shell: 'text', with embedded quotes escaped.
std::string shell_quote(const std::string& text);

} // namespace e2e
