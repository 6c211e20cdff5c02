// LOWLVLIO (placeholder until the module lands).
#include "src/lowlvlio.h"
HCOMM hSerialPort = nullptr;
bool ConnectToPort(uint16_t, uint16_t) { return false; }
void ClosePorts(void) {}
bool Connected(void) { return hSerialPort != nullptr; }
int TimedSendBytes(const uint8_t*, uint16_t, int32_t) { return LL_TXFAIL; }
int TimedReceiveBytes(uint8_t*, uint32_t* count, int32_t) { *count = 0; return LL_RXFAIL; }
int TimedSendChar(uint8_t, int16_t) { return LL_TXFAIL; }
int TimedReceiveChar(uint8_t*, int32_t) { return LL_RXFAIL; }
void ClearInputBuffer(void) {}
void ClearOutputBuffer(void) {}
