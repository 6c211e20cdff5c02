// SERTRANS (placeholder until the module lands).
#include "src/sertrans.h"
bool SerialConnect(uint16_t, uint16_t, int) { return false; }
void SerialCloseConnection(void) {}
bool SerialConnected(void) { return false; }
void SerialSendFlush(void) {}
int SerialSendChar(uint8_t) { return 3; }
int SerialSendFile(int, const char*, uint8_t*, uint32_t, bool) { return 2; }
int SerialReceiveFile(int, const char*, uint8_t*, uint32_t) { return 3; }
bool IsCommand(uint8_t code) { return code >= 'A' && code <= 'Z'; }
