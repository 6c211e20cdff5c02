// UTILS (placeholder until the module lands).
#include "src/utils.h"
uint16_t Crc16CalcBlock(const uint8_t*, uint16_t, uint16_t crc) { return crc; }
bool CreateIsoDateString(const ftime*, char* out) { out[0] = 0; return true; }
bool ConvertIsoDateToDateTime(const char*, ftime* ft) { *ft = ftime{}; return true; }
void Conv2Chars(char* out, int) { out[0] = '0'; out[1] = '0'; }
int conv2bytes(const char*) { return 0; }
char* strcatbackslash(char* path) { return path; }
namespace utils {
int16_t atoi(const char*) { return 0; }
char* strlcpy(char* dst, const char*, size_t) { dst[0] = 0; return dst; }
}
