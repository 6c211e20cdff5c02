// GETINI: reads one value, or the key names of a section, from an INI file.
#pragma once
#include <cstdint>

int16_t GetIniStr(const char* section, const char* key, const char* def,
                  char* dest, int16_t size, const char* file);
