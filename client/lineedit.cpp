// lineedit: raw-mode line editing on a terminal. The terminal is in raw mode
// only while a line is read, so signals and output of commands behave as
// usual in between. UTF-8 sequences move as one character.
#include "client/lineedit.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace client {

namespace {

constexpr size_t kHistoryMax = 1000;

bool continuation(char c)
{
    // UTF-8 continuation bytes have 10 as their top two bits, so 0x80 to 0xBF match: 0xA9 & 0xC0
    // is 0x80, while the lead byte 0xC3 gives 0xC0.
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Counts characters rather than bytes by skipping continuation bytes: "é" is two bytes but counts
// as one. refresh() needs this because the terminal moves its cursor by columns.
size_t width(const std::string& s, size_t from, size_t to)
{
    size_t w = 0;
    for (size_t i = from; i < to && i < s.size(); ++i)
        if (!continuation(s[i]))
            ++w;
    return w;
}

std::string common_prefix(const std::vector<std::string>& v)
{
    if (v.empty())
        return "";
    std::string p = v[0];
    for (const auto& s : v) {
        size_t i = 0;
        while (i < p.size() && i < s.size() && p[i] == s[i])
            ++i;
        p.resize(i);
    }
    return p;
}

// read_line() fills this before it sets raw_, so the destructor never puts back settings that were
// not read.
termios g_saved;

} // namespace

LineEditor::LineEditor(int in_fd, int out_fd) : in_(in_fd), out_(out_fd)
{
    interactive_ = isatty(in_fd) && isatty(out_fd);
}

LineEditor::~LineEditor()
{
    // Still set here only if read_line() was left early, for instance by an exception from the
    // completer.
    if (raw_)
        tcsetattr(in_, TCSAFLUSH, &g_saved);
}

void LineEditor::out(const std::string& s)
{
    if (quiet_)
        return;
    const char* p = s.data();
    size_t n = s.size();
    while (n > 0) {
        // A write may take only part of the text, so the loop goes on with the rest. An
        // interrupted call is repeated; any other failure silently drops what is left.
        ssize_t w = ::write(out_, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void LineEditor::add_history(const std::string& line)
{
    if (line.find_first_not_of(" \t") == std::string::npos)
        return;
    // Only a repeat of the newest entry is dropped: "a", "b", "a" stays three entries.
    if (!history_.empty() && history_.back() == line)
        return;
    history_.push_back(line);
    if (history_.size() > kHistoryMax)
        history_.erase(history_.begin());
}

void LineEditor::load_history(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    // Going through add_history() applies the same filters and the same limit to the file. A file
    // that cannot be opened simply adds nothing.
    while (std::getline(in, line))
        add_history(line);
}

void LineEditor::save_history(const std::string& path) const
{
    std::ofstream o(path, std::ios::trunc);
    for (const auto& h : history_)
        o << h << '\n';
}

void LineEditor::reset(const std::string& prompt)
{
    prompt_ = prompt;
    buf_.clear();
    pos_ = 0;
    // One past the last entry stands for the new line. It has to be set again for each line, since
    // add_history() may have changed the size in between.
    hist_pos_ = history_.size();
    saved_.clear();
    tabbed_ = false;
}

void LineEditor::refresh()
{
    // Redraws in place: back to the first column, everything printed again, then the rest of the
    // row cleared so that a shortened line leaves no remains.
    std::string s = "\r" + prompt_ + buf_ + "\x1b[K";
    size_t back = width(buf_, pos_, buf_.size());
    // Terminals take a count of 0 as 1, so the sequence must be left out when the cursor is
    // already at the end.
    if (back)
        s += "\x1b[" + std::to_string(back) + "D";
    out(s);
}

void LineEditor::complete()
{
    if (!completer_)
        return;
    size_t start = pos_;
    bool quoted = false;
    // The word before the cursor; an open quote makes blanks part of it.
    size_t quotes = static_cast<size_t>(std::count(buf_.begin(), buf_.begin() + static_cast<long>(pos_), '"'));
    if (quotes % 2 == 1) {
        // An odd count means at least one quote before the cursor, so pos_ is at least 1 here and
        // the search finds the open one. In get "My D the word becomes My D.
        start = buf_.rfind('"', pos_ - 1) + 1;
        quoted = true;
    } else {
        while (start > 0 && buf_[start - 1] != ' ' && buf_[start - 1] != '\t')
            --start;
    }
    std::string word = buf_.substr(start, pos_ - start);
    std::vector<std::string> c = completer_(buf_.substr(0, quoted ? start - 1 : start), word);
    if (c.empty()) {
        out("\a");
        tabbed_ = false;
        return;
    }
    std::string common = common_prefix(c);
    std::string insert;
    if (c.size() == 1) {
        insert = c[0];
        bool dir = !insert.empty() && (insert.back() == '\\' || insert.back() == '/');
        bool needs_quote = !quoted && insert.find(' ') != std::string::npos;
        if (needs_quote)
            insert = "\"" + insert;
        if (!dir)
            insert += (quoted || needs_quote) ? "\" " : " ";
    } else if (common.size() > word.size()) {
        // Several candidates agree on more than was typed: "r" with "readme" and "report" grows to
        // "re". The next Tab finds nothing to add and rings the bell, and the one after that lists
        // both.
        insert = common;
    } else {
        if (tabbed_) {
            std::string list = "\r\n";
            for (const auto& s : c)
                list += s + "  ";
            out(list + "\r\n");
        } else {
            out("\a");
        }
        tabbed_ = true;
        refresh();
        return;
    }
    // Only the word is replaced; an open quote before start and the text after the cursor stay.
    buf_.replace(start, pos_ - start, insert);
    pos_ = start + insert.size();
    tabbed_ = false;
    refresh();
}

LineEditor::Step LineEditor::key(const std::string& k)
{
    bool was_tab = tabbed_;
    if (k != "\t")
        tabbed_ = false;
    auto left = [this] {
        if (pos_ == 0)
            return;
        // Steps back at least one byte, then on until a lead byte, so pos_ never rests inside a
        // character.
        do
            --pos_;
        while (pos_ > 0 && continuation(buf_[pos_]));
    };
    auto right = [this] {
        if (pos_ >= buf_.size())
            return;
        do
            ++pos_;
        while (pos_ < buf_.size() && continuation(buf_[pos_]));
    };
    auto history_to = [this](size_t i) {
        // The draft is saved only on leaving the new line. Changes to a recalled entry are not
        // written to history_ and are lost on moving to another.
        if (hist_pos_ == history_.size())
            saved_ = buf_;
        hist_pos_ = i;
        buf_ = i == history_.size() ? saved_ : history_[i];
        pos_ = buf_.size();
    };
    if (k == "\r" || k == "\n") {
        out("\r\n");
        return Step::Done;
    }
    if (k == "\x04") {   // Ctrl-D
        if (buf_.empty()) {
            out("\r\n");
            return Step::End;
        }
        if (pos_ < buf_.size()) {
            size_t p = pos_;
            right();
            buf_.erase(p, pos_ - p);
            pos_ = p;
        }
    } else if (k == "\x03") {   // Ctrl-C gives up the line
        // With ISIG off, Ctrl-C arrives as a plain byte. Editing goes on with an empty line, which
        // refresh() draws below.
        out("^C\r\n");
        buf_.clear();
        pos_ = 0;
        hist_pos_ = history_.size();
    } else if (k == "\x7f" || k == "\x08") {
        size_t p = pos_;
        left();
        buf_.erase(pos_, p - pos_);
    } else if (k == "\x1b[3~") {
        size_t p = pos_;
        right();
        buf_.erase(p, pos_ - p);
        pos_ = p;
    } else if (k == "\x01" || k == "\x1b[H" || k == "\x1bOH" || k == "\x1b[1~" || k == "\x1b[7~") {
        pos_ = 0;
    } else if (k == "\x05" || k == "\x1b[F" || k == "\x1bOF" || k == "\x1b[4~" || k == "\x1b[8~") {
        pos_ = buf_.size();
    } else if (k == "\x02" || k == "\x1b[D" || k == "\x1bOD") {
        left();
    } else if (k == "\x06" || k == "\x1b[C" || k == "\x1bOC") {
        right();
    } else if (k == "\x0b") {
        buf_.erase(pos_);
    } else if (k == "\x15") {
        buf_.erase(0, pos_);
        pos_ = 0;
    } else if (k == "\x17") {   // Ctrl-W: the word before the cursor
        size_t p = pos_;
        while (p > 0 && buf_[p - 1] == ' ')
            --p;
        while (p > 0 && buf_[p - 1] != ' ' && buf_[p - 1] != '\\' && buf_[p - 1] != '/')
            --p;
        // Right after a separator neither loop moves, so the separator itself goes. From
        // C:\DOC\A.TXT, repeated presses remove A.TXT, then the backslash, then DOC.
        if (p == pos_ && p > 0)
            --p;
        buf_.erase(p, pos_ - p);
        pos_ = p;
    } else if (k == "\x0c") {
        out("\x1b[H\x1b[2J");
    } else if (k == "\x10" || k == "\x1b[A" || k == "\x1bOA") {
        if (hist_pos_ > 0)
            history_to(hist_pos_ - 1);
    } else if (k == "\x0e" || k == "\x1b[B" || k == "\x1bOB") {
        if (hist_pos_ < history_.size())
            history_to(hist_pos_ + 1);
    } else if (k == "\t") {
        tabbed_ = was_tab;
        complete();
        // complete() does its own redrawing, so the refresh below is skipped.
        return Step::More;
    } else if (!k.empty() && static_cast<unsigned char>(k[0]) >= 0x20 && k[0] != 0x7f) {
        // k may be a whole UTF-8 sequence and goes in as one piece. Unbound control keys and
        // escape sequences match no branch and change nothing.
        buf_.insert(pos_, k);
        pos_ += k.size();
    }
    refresh();
    return Step::More;
}

LineEditor::Step LineEditor::feed(const std::string& keys)
{
    quiet_ = true;
    Step s = Step::More;
    size_t i = 0;
    while (i < keys.size() && s == Step::More) {
        // Cuts the string into the units key() expects, without the time limits of read_key().
        // Keys after the one that ends the line are not looked at.
        std::string k(1, keys[i++]);
        if (k[0] == '\x1b' && i < keys.size() && (keys[i] == '[' || keys[i] == 'O')) {
            k += keys[i++];
            while (i < keys.size()) {
                char c = keys[i++];
                k += c;
                if ((c >= 'A' && c <= 'Z') || c == '~')
                    break;
            }
        } else if (static_cast<unsigned char>(k[0]) >= 0xC0) {
            while (i < keys.size() && continuation(keys[i]))
                k += keys[i++];
        }
        s = key(k);
    }
    return s;
}

bool LineEditor::read_key(std::string* seq)
{
    auto byte = [this](char* c, int timeout_ms) -> int {
        if (timeout_ms >= 0) {
            pollfd p{in_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0)
                return 0;
        }
        for (;;) {
            ssize_t n = ::read(in_, c, 1);
            if (n < 0 && errno == EINTR)
                continue;
            return n == 1 ? 1 : -1;
        }
    };
    char c;
    if (byte(&c, -1) != 1)
        return false;
    *seq = std::string(1, c);
    if (c == '\x1b') {
        char d;
        // The rest of an escape sequence follows at once, so 50 ms of silence means the Escape key
        // alone, which key() ignores.
        if (byte(&d, 50) != 1)
            return true;
        *seq += d;
        if (d != '[' && d != 'O')
            return true;
        while (byte(&d, 50) == 1) {
            *seq += d;
            if ((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z') || d == '~')
                break;
        }
    } else if (static_cast<unsigned char>(c) >= 0xC0) {
        // The lead byte tells how many bytes follow: 0xC3 one, 0xE2 two, 0xF0 three.
        int more = (static_cast<unsigned char>(c) >= 0xF0) ? 3 : (static_cast<unsigned char>(c) >= 0xE0) ? 2 : 1;
        for (int i = 0; i < more; ++i) {
            char d;
            if (byte(&d, 50) != 1)
                break;
            *seq += d;
        }
    }
    return true;
}

bool LineEditor::read_line(const std::string& prompt, std::string* line)
{
    quiet_ = false;
    if (!interactive_) {
        // Plain lines, for scripts: no echo, no editing.
        for (;;) {
            // One read may bring several lines. After "a\nb\n" the first call returns "a" and the
            // next takes "b" from pending_ without reading.
            size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                *line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                if (!line->empty() && line->back() == '\r')
                    line->pop_back();
                return true;
            }
            if (eof_) {
                // A last line without a newline is still returned; the call after it reports the
                // end.
                if (pending_.empty())
                    return false;
                *line = pending_;
                pending_.clear();
                return true;
            }
            char buf[4096];
            ssize_t n = ::read(in_, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                eof_ = true;
            else
                pending_.append(buf, static_cast<size_t>(n));
        }
    }
    termios raw;
    if (tcgetattr(in_, &g_saved) != 0)
        return false;
    raw = g_saved;
    // Without ICRNL Enter arrives as \r, and without IXON and ISIG the control keys reach key()
    // instead of stopping output or raising signals.
    raw.c_iflag &= ~(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_cflag |= CS8;
    raw.c_lflag &= ~(ECHO | ICANON | IEXTEN | ISIG);
    // A read blocks until one byte is there; read_key() gets its time limits from poll() instead.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(in_, TCSAFLUSH, &raw);
    raw_ = true;
    reset(prompt);
    refresh();
    Step s = Step::More;
    std::string k;
    while (s == Step::More) {
        if (!read_key(&k)) {
            s = Step::End;
            break;
        }
        s = key(k);
    }
    tcsetattr(in_, TCSAFLUSH, &g_saved);
    raw_ = false;
    if (s == Step::End)
        return false;
    *line = buf_;
    return true;
}

} // namespace client
