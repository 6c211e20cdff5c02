// bios: the BIOS services the server uses. The tick clock (int 1Ah / the
// 0040:006C count, ticks since midnight of the host's local time, about 18.2 a
// second), the keyboard (int 16h), the video page (int 10h function 05h), and
// the run-time library's spawn.
#pragma once
#include <cstdint>

// Ticks since midnight (0 .. 0x1800AF), as int 1Ah function 0 reports them. Pumps.
uint32_t biostime_ticks();

// int 16h: cmd 0 waits for a key and returns it (character code low byte, scan
// code high byte); cmd 1 returns nonzero when a key is waiting, without taking it.
uint16_t bioskey(int cmd);

// int 10h function 05h: select the displayed video page (0 the server's screen,
// 1 the page the command shell writes to).
void bios_set_video_page(int page);

// The run-time library's spawn with P_WAIT: runs the program at path with no
// arguments on the terminal and waits for it; its exit status, or -1 when it
// could not be started.
int spawn_wait(const char* path);
