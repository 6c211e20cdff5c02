// GETINI: reads one value, or the key names of a section, from an INI file.
// Calls only the C library. Every call opens the file, walks it once from the
// top and closes it; nothing is cached. Divisions: line reading, line
// classification, value extraction, the lookup.
#include "getini.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

enum {
    INI_LINE = 200,     // line piece buffer: at most 199 characters and a NUL
};

// IsItMine results; a positive value is a match (for the enumerating form,
// the length of the key name).
enum { INI_END_OF_SECTION = -1, INI_NO_MATCH = 0, INI_KEY_MATCH = 1 };

enum IniState { LOOKING_FOR_SECTION, IN_SECTION, DONE };

int IniReadError = 0;
FILE* (*IniOpen)(const char* path, const char* mode) = fopen;

static int IsItMine(const char* line, const char* key);
static int GetString(const char* line, int* start);
static int AddString(char* pos, int left, const char* text, int len);

/* ---------------------------------------------------------------- line reading */

// Reads the next piece of a line as fgets would with a 200-byte buffer, in
// DOS text mode: CR LF arrives as LF, Ctrl-Z ends the file. Returns false at
// end of file when nothing was read.
static bool ReadPiece(FILE* f, char* buf)
{
    int n = 0;
    while (n < INI_LINE - 1) {
        int c = getc(f);
        if (c == EOF || c == 0x1A) break;
        if (c == '\r') {
            int next = getc(f);
            if (next == '\n') c = '\n';
            else if (next != EOF) ungetc(next, f);
        }
        buf[n++] = (char)c;
        if (c == '\n') break;
    }
    buf[n] = 0;
    return n > 0;
}

/* -------------------------------------------------------- line classification */

static bool IsSplit(char c) { return c == ' ' || c == '\r' || c == '\n'; }

// Classifies one line for a key (or, with the key "[Name]", for a section
// header). Only the space counts as a blank; a tab is an ordinary character.
static int IsItMine(const char* line, const char* key)
{
    if (line[0] == 0 || line[0] == ';') return INI_NO_MATCH;
    if (line[0] == '[' && key[0] != '[') return INI_END_OF_SECTION;

    if (key[0] == 0) {
        // The name is everything in front of the first '=', blanks included.
        // A line starting with '=' has no name, and an empty name would end
        // the list, so it delivers nothing.
        const char* eq = strchr(line, '=');
        if (!eq) return INI_NO_MATCH;
        return (int)(eq - line);
    }

    size_t klen = strlen(key);
    if (strncasecmp(line, key, klen) != 0) return INI_NO_MATCH;
    const char* rest = line + klen;
    while (IsSplit(*rest)) rest++;
    if (*rest == 0 || *rest == '=') return INI_KEY_MATCH;
    return INI_NO_MATCH;
}

/* ------------------------------------------------------------ value extraction */

// The text between the first and the last quote q of raw[0..len), when the
// first non-blank character is q and only blanks follow the last one.
static bool Quoted(const char* raw, int len, char q, int* start, int* vlen)
{
    int first = 0;
    while (first < len && raw[first] == ' ') first++;
    if (first >= len || raw[first] != q) return false;
    int last = len - 1;
    while (last > first && raw[last] != q) last--;
    if (last == first) return false;
    for (int i = last + 1; i < len; i++)
        if (raw[i] != ' ') return false;
    *start = first + 1;
    *vlen = last - first - 1;
    return true;
}

// The value of a key line: its start inside the line in *start, its length as
// the result. A line without '=' (the key alone) has an empty value.
static int GetString(const char* line, int* start)
{
    const char* eq = strchr(line, '=');
    if (!eq) {
        *start = (int)strlen(line);
        return 0;
    }
    const char* raw = eq + 1;
    const char* semi = strchr(raw, ';');    // an inline comment, also inside quotes
    int len = semi ? (int)(semi - raw) : (int)strlen(raw);
    int base = (int)(raw - line);
    int s, n;
    if (Quoted(raw, len, '"', &s, &n) || Quoted(raw, len, '\'', &s, &n)) {
        *start = base + s;
        return n;
    }
    s = 0;
    while (s < len && raw[s] == ' ') s++;
    while (len > s && raw[len - 1] == ' ') len--;
    *start = base + s;
    return len - s;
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

/* -------------------------------------------------------------------- lookup */

int16_t GetIniStr(const char* section, const char* key, const char* def,
                  char* dest, int16_t size, const char* file)
{
    if (!section || !section[0] || !file || !file[0] || !dest || size <= 0) return 1;
    if (!key) key = "";
    if (!def) def = "";

    // A file that cannot be read gives an empty value: the destination may
    // hold an earlier lookup's bytes, or none ever written.
    auto unread = [&](int err) {
        memset(dest, 0, (size_t)size);
        IniReadError = err ? err : EIO;
        return (int16_t)1;
    };
    FILE* f = IniOpen(file, "r");
    if (!f) return unread(errno);
    struct stat st;
    int fd = fileno(f);
    if (fd >= 0 && (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))) {  // opens, but reads nothing
        fclose(f);
        return unread(EISDIR);
    }

    char header[INI_LINE];
    snprintf(header, sizeof header, "[%s]", section);
    memset(dest, 0, (size_t)size);
    int left = size;
    long delivered = 0;
    char* pos = dest;
    IniState state = LOOKING_FOR_SECTION;
    char line[INI_LINE];

    while (state != DONE && ReadPiece(f, line)) {
        size_t n = strlen(line);
        if (n > 0 && line[n - 1] == '\n') line[n - 1] = 0;

        if (state == LOOKING_FOR_SECTION) {
            if (IsItMine(line, header) > 0) state = IN_SECTION;
            continue;
        }
        int r = IsItMine(line, key);
        if (r == INI_END_OF_SECTION) {
            state = DONE;
            continue;
        }
        if (r == INI_NO_MATCH) continue;

        const char* text = line;
        int len = r;                        // a key name: the characters before '='
        if (key[0]) {
            int start;
            len = GetString(line, &start);
            text = line + start;
        }
        int used = AddString(pos, left, text, len);
        left -= used;
        pos += used;
        delivered += len + 1;               // counted in full even when cut
    }
    bool failed = ferror(f) != 0;
    int err = errno;
    fclose(f);
    if (failed) return unread(err);         // what came before the failure may be cut short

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
