// GETINI: reads one value, or the key names of a section, from an INI file.
#include "src/getini.h"

int16_t GetIniStr(const char*, const char*, const char*, char*, int16_t, const char*) { return 1; }
