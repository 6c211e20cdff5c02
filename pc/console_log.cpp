// console_log: log mode, the console without a screen. Every message that LOG
// shows becomes one line "NN: text" on standard output; text written to the
// active window (the drive list, the services list, the separator) becomes
// lines too. Lines are flushed one by one, so a journal or a test reading a
// pipe sees each as it happens. No control character reaches the output: the
// window's own ("\n", "\r", bell, backspace) are applied or dropped, and any
// other (an escape from a client's path, say) is removed.
#include "pc/console_host.h"

#include <cstdio>
#include <cstring>

namespace {

std::string pending;     // window text since the last line end, code page 437

void write_line(const std::string& line)
{
    fwrite(line.data(), 1, line.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

} // namespace

namespace pc {

std::string log_clean(const char* text, size_t len)
{
    std::string bytes;
    bool line_break = false;
    for (size_t i = 0; i < len; ++i) {
        uint8_t ch = uint8_t(text[i]);
        if (ch == '\n' || ch == '\r') {
            line_break = true;
            continue;
        }
        if (ch == '\b') {
            if (!bytes.empty())
                bytes.pop_back();
            continue;
        }
        if (ch == '\t')
            ch = ' ';
        if (ch < 0x20 || ch == 0x7F)
            continue;
        // A line break inside one message keeps the words apart on its one line.
        if (line_break && !bytes.empty() && bytes.back() != ' ')
            bytes += ' ';
        line_break = false;
        bytes += char(ch);
    }
    size_t first = bytes.find_first_not_of(' ');
    if (first == std::string::npos)
        return std::string();
    size_t last = bytes.find_last_not_of(' ');
    std::string out;
    out.reserve(last - first + 1);
    for (size_t i = first; i <= last; ++i)
        utf8_append(out, cp437_unicode[uint8_t(bytes[i])]);
    return out;
}

void log_text(const char* text, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        if (text[i] == '\n' || text[i] == '\r')
            log_flush_pending();
        else
            pending += text[i];
    }
}

void log_flush_pending()
{
    if (pending.empty())
        return;
    std::string line = log_clean(pending.data(), pending.size());
    pending.clear();
    if (!line.empty())
        write_line(line);
}

void console_log_line(unsigned level, const char* text)
{
    log_flush_pending();
    char prefix[16];
    snprintf(prefix, sizeof prefix, "%02u: ", level);
    std::string line = prefix + log_clean(text, strlen(text));
    while (line.back() == ' ')
        line.pop_back();
    write_line(line);
}

} // namespace pc
