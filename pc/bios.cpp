// bios: keyboard (int 16h) and video pages (stub until the module lands).
#include "pc/bios.h"
uint16_t bioskey(int) { return 0; }
void bios_set_video_page(int) {}
void pc::bios_push_key(uint16_t) {}
