// printable: text from the server (file names, and the messages that quote
// them) as a terminal may be given it. A name may hold any byte; a control
// character in it would move the cursor, retitle the window or worse.
#pragma once
#include <string>
#include <string_view>

namespace client {

// The text with every control character written as ls -b writes it: \t, \n,
// \r, and \ooo (three octal digits) for the others: C0, DEL, and the C1
// controls, both in their UTF-8 form and as the raw bytes 0x80 to 0x9F a
// terminal in an 8-bit character set takes for them. With utf8 (the
// terminal's character set is UTF-8) a well-formed UTF-8 character passes
// whole; without it, every byte 0x80 to 0x9F is escaped, also inside one.
std::string printable(std::string_view text, bool utf8);
// The same for the character set the environment names (LC_ALL, LC_CTYPE,
// LANG).
std::string printable(std::string_view text);
// A name whose bytes are not text of the local character set: every byte
// past ASCII written as \ooo too, as ls -b shows a name it cannot read.
std::string printable_bytes(std::string_view text);

} // namespace client
