// printable: text from the server (file names, and the messages that quote
// them) as a terminal may be given it. A name may hold any byte; a control
// character in it would move the cursor, retitle the window or worse.
#pragma once
#include <string>
#include <string_view>

namespace client {

// The text with every control character written as ls -b writes it: \t, \n,
// \r, and \ooo (three octal digits) for the others, DEL and the C1 controls
// in their UTF-8 form included. Everything else passes unchanged.
std::string printable(std::string_view text);

} // namespace client
