// Fuzz target: the INI reader on arbitrary file contents, with every form of
// lookup (a key, the enumeration of a section) and destinations small enough
// that the cutting rules run. The last two bytes of a destination must stay 0,
// and every line the reader keeps has a number within the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "src/getini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::string path = [] {
        std::string p = "/tmp/comdrive-getini-fuzz-" + std::to_string(getpid()) + ".ini";
        atexit([] { unlink(("/tmp/comdrive-getini-fuzz-" + std::to_string(getpid()) + ".ini").c_str()); });
        return p;
    }();
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    // The same name holds new contents: read them, as start-up does once.
    if (!IniLoad(path.c_str(), nullptr))
        return 0;
    int last = 0;
    for (const IniItem& item : IniItems()) {
        if (item.line <= last || size_t(item.line) > size + 1 || (item.header && item.section.empty()))
            abort();
        last = item.line;
    }

    static const char* const sections[] = {"Settings", "Services", "s", "[x]"};
    static const char* const keys[] = {"Port", "", "BufferSize", "a"};
    static const int16_t sizes[] = {1, 2, 6, 80, 512};
    for (const char* sec : sections) {
        for (const char* key : keys) {
            for (int16_t n : sizes) {
                char dest[512 + 8];
                memset(dest, 0x55, sizeof dest);
                GetIniStr(sec, key, "d", dest, n, path.c_str());
                // The reader fills the destination and must keep to its size.
                for (size_t i = size_t(n); i < sizeof dest; ++i)
                    if (dest[i] != 0x55)
                        abort();
                if (n >= 2 && dest[0] != 0x55 && (dest[n - 1] != 0 || dest[n - 2] != 0))
                    abort();
            }
        }
    }
    return 0;
}
