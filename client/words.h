// words: a result of the session or of the command line in words for
// people, as the command line, the shell and the mount's messages show it:
// "get C:\DOC\A.TXT: not found, not a file, or cannot be opened ('U')".
#pragma once
#include <string>

#include "client/session.h"

namespace client {

// A reply byte as messages show it: "'U'", "ESC", "0x07"; "none" below 0.
std::string reply_name(int byte);

// The operation as the command line names it ("ls", "get", "connect").
const char* op_name(Op op);

// One line without a trailing newline: the operation, its path (and
// target), and why. Empty for success and for a failure already told.
std::string describe(const Status& st);

// A failure whose words the command line made itself (its usage, a local
// error); describe() gives them back as they are. Empty: already told.
Status in_words(Fail fail, const std::string& text);

} // namespace client
