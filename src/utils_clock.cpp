// UTILS, the clock: milliseconds since midnight from the BIOS tick count.
#include "utils.h"
#include "platform/bios.h"

uint32_t GetTickCount(void)
{
    // 55 ms a tick (1/18.2 s), kept in 32 bits as under DOS.
    return uint32_t(biostime_ticks() * 55u);
}
