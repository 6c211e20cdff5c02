// console_log: log mode, the console without a screen. Every message that LOG
// shows becomes one line "NN: text" on standard output; text written to the
// active window (the banner, the settings, the drive list, the services
// list, the separator, the closing line) becomes lines of level 1, as the
// status lines are. Lines are flushed one by one, so a journal or a test
// reading a pipe sees each as it happens. No control character reaches the
// output: the window's own ("\n", "\r", bell, backspace) are applied or
// dropped, and any other (an escape from a client's path, say) is removed.
// When standard output is the journal's stream, each line starts with its
// syslog priority ("<3>"), which the journal takes off and keeps.
#include "pc/console_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Window text is the operator's record beside the status lines: level 1.
constexpr unsigned WINDOW_TEXT_LEVEL = 1;

std::string pending;     // window text since the last line end, as written
bool to_journal;         // standard output is the journal: lines carry their priority

void write_line(unsigned level, const std::string& text)
{
    char prefix[24];
    int n = to_journal ? snprintf(prefix, sizeof prefix, "<%d>", pc::log_priority(level, text.c_str())) : 0;
    n += snprintf(prefix + n, sizeof prefix - size_t(n), "%02u: ", level);
    std::string line = prefix + text;
    while (line.back() == ' ')
        line.pop_back();
    fwrite(line.data(), 1, line.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

} // namespace

namespace pc {

int log_priority(unsigned level, const char* text)
{
    enum { LOG_ERR = 3, LOG_WARNING = 4, LOG_INFO = 6, LOG_DEBUG = 7 };
    switch (level) {
    case 0:
    case 1:
        return LOG_INFO;        // status lines and the operator's record
    case 2:
        // The error level holds the warnings too; they say so first.
        return strncmp(text, "Warning", 7) == 0 ? LOG_WARNING : LOG_ERR;
    case 3:
        return LOG_WARNING;
    case 4:
        return LOG_INFO;
    default:
        return LOG_DEBUG;       // the protocol trace
    }
}

bool journal_stream_is(const char* value, int fd)
{
    // "DEVICE:INODE" in decimal, as the service manager sets it.
    unsigned long long dev = 0, ino = 0;
    char end = 0;
    struct stat st;
    if (value == nullptr || sscanf(value, "%llu:%llu%c", &dev, &ino, &end) != 2 || fstat(fd, &st) != 0)
        return false;
    return st.st_dev == dev && st.st_ino == ino;
}

void log_start()
{
    to_journal = journal_stream_is(getenv("JOURNAL_STREAM"), STDOUT_FILENO);
}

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
    for (size_t i = first; i <= last;) {
        uint32_t cp;
        i += text_char(bytes.data(), last + 1, i, &cp);
        utf8_append(out, cp);
    }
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
        write_line(WINDOW_TEXT_LEVEL, line);
}

void console_log_line(unsigned level, const char* text)
{
    log_flush_pending();
    write_line(level, log_clean(text, strlen(text)));
}

} // namespace pc
