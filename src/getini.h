// GETINI: reads the configuration file once into memory, then gives one value,
// or the key names of a section, or every line that means something.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

enum {
    INI_SIZE_LIMIT = 1024 * 1024,   // the largest configuration file read, in bytes
};

// One section header or key line of the file.
struct IniItem {
    int line;               // 1-based line number in the file
    std::string section;    // the section it stands in, as written; "" before the first header
    std::string name;       // a key line: what stands before its '=' (or the whole line), blanks behind kept
    std::string key;        // name without the blanks behind it; "" for a header
    std::string value;      // a key line's value: quotes and comment taken off
    bool header;            // a section header ([Name], blanks and a comment allowed)
    bool bad_header;        // a line that begins with '[' but is not a header: it ends the section
    bool has_equals;        // a key line with an '=' (a line of the key alone has none)
};

// Reads file into memory for the lookups that follow, replacing what was read
// before. Only a regular file of at most INI_SIZE_LIMIT bytes is read; it is
// opened so that a FIFO or a device cannot make the call wait. False, with a
// reason in why, when it cannot be read.
bool IniLoad(const char* file, std::string* why);

// The lines of the file last read, in file order; empty when none was read.
const std::vector<IniItem>& IniItems();

// The value of key in section (every section of that name counts, in file
// order; every matching line delivers a string), or with an empty key the
// names of the section's keys, into dest of size bytes as zero-terminated
// strings; the default when nothing matches. A file other than the one last
// read is read first. A file that cannot be read empties dest and gives 1.
int16_t GetIniStr(const char* section, const char* key, const char* def,
                  char* dest, int16_t size, const char* file);
