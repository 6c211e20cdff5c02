// nls (host side): choosing the wire's character set, and the charset itself
// for the file services' matching. The calls for the server are in
// platform/nls.h.
#pragma once
#include <string>
#include "platform/nls.h"
#include "wire/charset.h"

namespace pc {
// Names on the wire in name from now on; false with a reason (and nothing
// changed) when it is not one the server knows.
bool nls_select(const std::string& name, std::string* error);
wire::Charset& nls_charset();
}
