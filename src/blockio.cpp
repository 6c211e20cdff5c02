// BLOCKIO (placeholder until the module lands).
#include "src/blockio.h"
uint8_t SendNextBlock(uint8_t, const uint8_t*, uint32_t, uint8_t) { return ANS_FAILED; }
uint8_t SendNextBlockRetry10(uint8_t, const uint8_t*, uint16_t, uint8_t) { return ANS_FAILED; }
uint8_t ReceiveNextBlock(uint8_t*, uint32_t, uint32_t*, uint8_t*) { return RB_RECVERR; }
