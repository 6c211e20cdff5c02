// GETINI: reads one value, or the key names of a section, from an INI file.
#pragma once
#include <cstdint>
#include <cstdio>

int16_t GetIniStr(const char* section, const char* key, const char* def,
                  char* dest, int16_t size, const char* file);

// Why the latest lookup could not read the file (its errno), or 0. Such a
// lookup leaves an empty destination, never what an earlier one put there;
// start-up says so. The caller clears it.
extern int IniReadError;
// How a lookup opens the file: fopen. Tests put a stream in that fails where
// they want it to.
extern FILE* (*IniOpen)(const char* path, const char* mode);
