// UTILS: date strings, the small string routines, the server's own decimal
// conversion, the CRC of the block framing, and the millisecond clock.
// The CRCs and the date strings are the protocol library's (wire/), under the
// names the server's modules use.
#pragma once
#include <cstddef>
#include <cstdint>
#include "platform/ftime.h"

// CRC-16/XMODEM over count bytes, continuing the register crc (table-driven).
uint16_t Crc16CalcBlock(const uint8_t* data, uint16_t count, uint16_t crc);

// CRC-32 of zlib (the one gzip and PNG use) over count bytes, continuing
// crc; 0 starts a new one.
uint32_t Crc32CalcBlock(const uint8_t* data, size_t count, uint32_t crc);

// ftime -> 14 digits YYYYMMDDhhmmss and a NUL; out needs 15 bytes. Always true.
bool CreateIsoDateString(const ftime* ft, char* out);
// 14 digits -> ftime, each field cut to its bit width; reads only what the
// string holds (missing fields are 0). Always true.
bool ConvertIsoDateToDateTime(const char* text, ftime* ft);
// Writes 0..99 as two digits ("07"); from 10 on followed by a NUL.
void Conv2Chars(char* out, int value);
// The number in the first two characters of text.
int conv2bytes(const char* text);
// Appends "\" to a non-empty path not ending in one; returns path.
char* strcatbackslash(char* path);

namespace utils {
// The server's atoi: read as atol does, keep the low 16 bits.
int16_t atoi(const char* text);
// Copies at most n characters and always terminates (dst holds n + 1 bytes).
char* strlcpy(char* dst, const char* src, size_t n);
}

// Milliseconds since midnight in steps of 55 ms: the BIOS tick count times 55.
uint32_t GetTickCount(void);
