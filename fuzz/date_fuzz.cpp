// Fuzz target: the date-string conversions. Any text converts without reading
// past its end; the date string written for the result reads back to the
// same packed date.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "src/utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy with its terminator, so that reading past the string
    // is caught by the address sanitizer.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    ftime ft{};
    ConvertIsoDateToDateTime(text.data(), &ft);

    char out[15];
    CreateIsoDateString(&ft, out);
    if (strlen(out) != 14)
        abort();
    ftime back{};
    ConvertIsoDateToDateTime(out, &back);
    if (memcmp(&ft, &back, sizeof ft) != 0)
        abort();
    conv2bytes(text.data());
    return 0;
}
