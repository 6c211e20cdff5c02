// dostime: the DOS file date and time and their wire form, 14 digits
// YYYYMMDDhhmmss, as listings, size blocks and SETTIME carry them.
#pragma once

namespace wire {

// The packed DOS date and time, field by field (the layout of a DOS ftime).
struct DosTime {
    unsigned tsec : 5;    // seconds / 2
    unsigned min : 6;
    unsigned hour : 5;
    unsigned day : 5;
    unsigned month : 4;
    unsigned year : 7;    // years since 1980
};

// DosTime -> 14 digits and a NUL; out needs 15 bytes.
void format_date(const DosTime& t, char* out);
// 14 digits -> DosTime, each field cut to its bit width. Reads only what the
// text holds, up to 14 characters: a field that starts past its end is 0.
// A field is read as atol reads it (blanks, a sign, digits).
DosTime parse_date(const char* text);

} // namespace wire
