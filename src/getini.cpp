// GETINI: reads the configuration file once into memory and answers lookups
// from it. Calls only the C library and the host's file calls.
//
// Divisions: reading the file, line classification, value extraction, the
// lookup.
#include "getini.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

static std::string ini_file;            // the file last read; "" none
static bool ini_loaded = false;         // ini_items holds ini_file's lines
static std::vector<IniItem> ini_items;  // the file's headers and key lines, in file order

static void Classify(const std::string& text);

// ---- reading the file -------------------------------------------------------

// The whole of an open file that is regular and within the size limit; the
// reason it is not, or null.
static const char* ReadAll(int fd, std::string* text)
{
    static char too_large[64];
    snprintf(too_large, sizeof too_large, "larger than %d bytes", INI_SIZE_LIMIT);
    struct stat st;
    if (fstat(fd, &st) != 0) return strerror(errno);
    if (S_ISDIR(st.st_mode)) return strerror(EISDIR);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_size > INI_SIZE_LIMIT) return too_large;
    // Read to the end, not to the size fstat gave: a file that grew since is
    // refused as well, never cut.
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return strerror(errno);
        if (n == 0) return nullptr;
        if (text->size() + (size_t)n > INI_SIZE_LIMIT) return too_large;
        text->append(buf, (size_t)n);
    }
}

bool IniLoad(const char* file, std::string* why)
{
    ini_file = file ? file : "";
    ini_loaded = false;
    ini_items.clear();
    // O_NONBLOCK: opening a FIFO that no one writes would wait for a writer.
    int fd = open(ini_file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    std::string text;
    const char* reason = fd < 0 ? strerror(errno) : ReadAll(fd, &text);
    if (fd >= 0) close(fd);
    if (reason) {
        if (why) *why = reason;
        return false;
    }
    Classify(text);
    ini_loaded = true;
    return true;
}

const std::vector<IniItem>& IniItems() { return ini_items; }

// ---- line classification ----------------------------------------------------

// Blanks are the space and the tab: an indented line reads as if it were not.
static bool IsBlank(char c) { return c == ' ' || c == '\t'; }

static std::string Trim(const std::string& s)
{
    size_t a = 0, b = s.size();
    while (a < b && IsBlank(s[a])) a++;
    while (b > a && IsBlank(s[b - 1])) b--;
    return s.substr(a, b - a);
}

static std::string Value(const std::string& raw);

// A line that begins with '[': "[ Name ]", then nothing but blanks or a comment.
static bool Header(const std::string& line, std::string* name)
{
    size_t close = line.find(']');
    if (close == std::string::npos) return false;
    std::string rest = Trim(line.substr(close + 1));
    if (!rest.empty() && rest[0] != ';') return false;
    *name = Trim(line.substr(1, close - 1));
    return !name->empty();
}

// Splits the text into lines as DOS text mode reads them (CR LF is a line
// end, Ctrl-Z ends the file; a UTF-8 byte-order mark at the start is no text)
// and keeps the headers and key lines. Empty lines and comments are dropped.
static void Classify(const std::string& text)
{
    size_t pos = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    size_t end = text.find('\x1A');
    if (end == std::string::npos) end = text.size();
    std::string section;
    for (int number = 1; pos < end; number++) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos || nl > end) nl = end;
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t first = 0;
        while (first < line.size() && IsBlank(line[first])) first++;
        line.erase(0, first);
        if (line.empty() || line[0] == ';') continue;

        IniItem item{};
        item.line = number;
        if (line[0] == '[') {
            std::string name;
            item.header = Header(line, &name);
            item.bad_header = !item.header;
            item.section = item.header ? name : Trim(line);
            section = item.section;
            ini_items.push_back(item);
            continue;
        }
        item.section = section;
        size_t eq = line.find('=');
        item.has_equals = eq != std::string::npos;
        item.name = item.has_equals ? line.substr(0, eq) : line;
        item.key = Trim(item.name);
        if (item.has_equals) item.value = Value(line.substr(eq + 1));
        ini_items.push_back(item);
    }
}

// ---- value extraction -------------------------------------------------------

// The text between the first and the last quote q of raw, when the first
// non-blank character is q and only blanks follow the last one.
static bool Quoted(const std::string& raw, char q, std::string* out)
{
    size_t first = raw.find_first_not_of(' ');
    if (first == std::string::npos || raw[first] != q) return false;
    size_t last = raw.rfind(q);
    if (last == first) return false;
    if (raw.find_first_not_of(' ', last + 1) != std::string::npos) return false;
    *out = raw.substr(first + 1, last - first - 1);
    return true;
}

// The value of a key line from what follows its '=': cut at the first
// semicolon (an inline comment, also inside quotes), then the text inside
// quotes, or else without the spaces around it.
static std::string Value(const std::string& after)
{
    std::string raw = after.substr(0, after.find(';'));
    std::string v;
    if (Quoted(raw, '"', &v) || Quoted(raw, '\'', &v)) return v;
    size_t a = raw.find_first_not_of(' ');
    if (a == std::string::npos) return "";
    return raw.substr(a, raw.find_last_not_of(' ') - a + 1);
}

// Appends one string at pos, whose zero byte is already there from the fill.
// Returns the space used; a string that does not fit takes all that is left
// (less the two closing zero bytes), so later strings of the call are dropped.
static int AddString(char* pos, int left, const char* text, int len)
{
    if (left <= 0) return 0;
    if (len + 2 < left) {
        memcpy(pos, text, (size_t)len);
        return len + 1;
    }
    if (left > 2) memcpy(pos, text, (size_t)(left - 2));
    return left;
}

// ---- the lookup -------------------------------------------------------------

int16_t GetIniStr(const char* section, const char* key, const char* def,
                  char* dest, int16_t size, const char* file)
{
    if (!section || !section[0] || !file || !file[0] || !dest || size <= 0) return 1;
    if (!key) key = "";
    if (!def) def = "";
    if ((!ini_loaded || ini_file != file) && !IniLoad(file, nullptr)) {
        memset(dest, 0, (size_t)size);
        return 1;
    }

    // A name the enumerating form gave may end in blanks; they are no part of the key.
    std::string wanted = Trim(key);
    memset(dest, 0, (size_t)size);
    int left = size;
    long delivered = 0;
    char* pos = dest;
    bool inside = false;
    for (const IniItem& item : ini_items) {
        if (item.header || item.bad_header) {
            inside = item.header && strcasecmp(item.section.c_str(), section) == 0;
            continue;
        }
        if (!inside) continue;
        const std::string* text;
        if (key[0]) {
            if (strcasecmp(item.key.c_str(), wanted.c_str()) != 0) continue;
            text = &item.value;
        } else {
            // A line without '=', or one that begins with it, names no key:
            // an empty name would end the list.
            if (!item.has_equals || item.name.empty()) continue;
            text = &item.name;
        }
        int len = (int)text->size();
        int used = AddString(pos, left, text->c_str(), len);
        left -= used;
        pos += used;
        delivered += len + 1;               // counted in full even when cut
    }

    if (delivered == 0) {
        // The callers' defaults fit. One that would not leave the two closing
        // zero bytes is cut as a value would be, so that even an enumerating
        // call's list stays ended and nothing is written past the destination.
        size_t n = strlen(def);
        size_t room = size >= 2 ? (size_t)size - 2 : 0;
        memcpy(dest, def, n < room ? n : room);
        delivered = (long)strlen(def) + 1;
    }
    return delivered + 1 > INT16_MAX ? INT16_MAX : (int16_t)(delivered + 1);
}
