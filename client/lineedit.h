// lineedit: a small line editor on termios for the shell: cursor keys,
// Emacs-style control keys, a history, and completion on Tab. Where the
// input is not a terminal it reads plain lines.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace client {

class LineEditor {
public:
    // Candidates for the word that ends at the cursor: whole words that may
    // replace it. line is the text before the word.
    using Completer = std::function<std::vector<std::string>(const std::string& line, const std::string& word)>;

    LineEditor(int in_fd, int out_fd);
    ~LineEditor();

    bool interactive() const { return interactive_; }
    void set_completer(Completer c) { completer_ = std::move(c); }

    // Reads one line. False at the end of the input (Ctrl-D on an empty line).
    bool read_line(const std::string& prompt, std::string* line);

    void add_history(const std::string& line);
    const std::vector<std::string>& history() const { return history_; }
    void load_history(const std::string& path);
    void save_history(const std::string& path) const;

    // The editing steps, apart from the terminal, for tests: feeds one key
    // sequence and tells whether the line is complete (Enter), given up
    // (Ctrl-D on an empty line) or goes on.
    enum class Step { More, Done, End };
    void reset(const std::string& prompt);
    Step feed(const std::string& keys);
    const std::string& buffer() const { return buf_; }
    size_t cursor() const { return pos_; }

private:
    Step key(const std::string& seq);
    void refresh();
    void complete();
    void out(const std::string& s);
    bool read_key(std::string* seq);

    int in_ = 0;
    int out_ = 1;
    bool interactive_ = false;
    bool raw_ = false;
    std::string prompt_;
    std::string buf_;
    size_t pos_ = 0;
    std::vector<std::string> history_;
    size_t hist_pos_ = 0;     // history_.size() while editing a new line
    std::string saved_;       // the new line while browsing the history
    bool tabbed_ = false;     // the last key was Tab (a second one lists the candidates)
    Completer completer_;
    std::string pending_;     // bytes read ahead of a plain line
    bool eof_ = false;
    bool quiet_ = false;      // no terminal output (tests)
};

} // namespace client
