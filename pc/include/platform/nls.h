// nls: the character set of file names on the wire, as the server's
// configuration names it ([Settings] Charset): UTF-8, or a DOS code page.
// Names on the host are UTF-8; a client reads and writes them in the wire's
// character set. The file services take host names.
#pragma once
#include <cstddef>

// The host name of a name from the wire, and the wire name of a host name,
// into out (size bytes, terminated). 0, or -1 with errno EILSEQ when a
// character does not convert, ENAMETOOLONG when out has no room.
int nls_to_host(const char* wire, char* out, size_t size);
int nls_to_wire(const char* host, char* out, size_t size);
// The wire's character set: "UTF-8", "CP850", ...
const char* nls_charset_name();
