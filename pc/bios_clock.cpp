// bios_clock: the BIOS tick count. The count follows the host's local time of
// day, as the real BIOS's count did after boot, so it wraps at midnight.
#include "pc/bios.h"
#include "pc/bus.h"
#include <ctime>

namespace {
int64_t clock_offset_ms = 0;     // test shift of the clock, ms
constexpr uint32_t TICKS_PER_DAY = 0x1800B0; // 1573040: the BIOS's count wraps here
}

uint32_t biostime_ticks()
{
    // Read in every wait loop: the local time of day is worked out once a
    // second (the zone's rules are costly), the milliseconds in between.
    static time_t cached_secs = -1;      // the second cached_day_s belongs to
    static int64_t cached_day_s = 0;     // seconds since local midnight then
    pc::pump();
    int64_t ms = pc::wall_clock_ms() + clock_offset_ms;
    time_t secs = time_t(ms / 1000);
    if (secs != cached_secs) {
        tm local;
        localtime_r(&secs, &local);
        cached_day_s = int64_t(local.tm_hour) * 3600 + local.tm_min * 60 + local.tm_sec;
        cached_secs = secs;
    }
    int64_t day_ms = cached_day_s * 1000 + ms % 1000;
    // 1193180 / 65536 ticks a second.
    uint32_t ticks = uint32_t(day_ms * 1193180 / 65536 / 1000);
    return ticks % TICKS_PER_DAY;
}

void pc::bios_clock_offset_ms(int64_t ms) { clock_offset_ms = ms; }
