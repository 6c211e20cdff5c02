// nls: the wire's character set for the server, over wire::Charset.
#include "pc/nls.h"

#include <cerrno>
#include <cstring>

namespace {

wire::Charset g_charset;    // written by nls_select; UTF-8 until then

// Fails with -1 and errno set before out is touched, so a rejected name never leaves a partial
// copy.
int put(const std::string& s, char* out, size_t size)
{
    // The terminating zero needs room too: with size 8, 7 bytes fit and 8 fail, and size 0 always
    // fails. An embedded zero would silently cut the name short for a C caller.
    if (s.size() >= size || s.find('\0') != std::string::npos) {
        errno = s.size() >= size ? ENAMETOOLONG : EILSEQ;
        return -1;
    }
    memcpy(out, s.c_str(), s.size() + 1);
    return 0;
}

} // namespace

namespace pc {

bool nls_select(const std::string& name, std::string* error) { return g_charset.open(name, "UTF-8", error); }

wire::Charset& nls_charset() { return g_charset; }

} // namespace pc

namespace {

// The member pointer how picks the direction; in must be zero-terminated, as its length is found
// by scanning.
int convert(bool (wire::Charset::*how)(std::string_view, std::string*), const char* in, char* out, size_t size)
{
    std::string s;
    if (!(g_charset.*how)(in, &s)) {
        errno = EILSEQ;
        return -1;
    }
    return put(s, out, size);
}

} // namespace

int nls_to_host(const char* wire, char* out, size_t size) { return convert(&wire::Charset::to_local, wire, out, size); }

int nls_to_wire(const char* host, char* out, size_t size) { return convert(&wire::Charset::to_wire, host, out, size); }

const char* nls_charset_name() { return g_charset.name().c_str(); }
