// bios (host side): test access to the tick clock and the keyboard. The BIOS
// services themselves are in platform/bios.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include "platform/bios.h"

namespace pc {
// Test access: shifts the tick clock by ms milliseconds (to cross midnight).
void bios_clock_offset_ms(int64_t ms);
// Test access: puts a key into the keyboard buffer.
void bios_push_key(uint16_t key);
// Test access: terminal input as it arrives at time now_ns (escape sequences
// and a lone ESC are told apart by a short pause), and the passing of time.
void keyboard_feed(const char* bytes, size_t len, int64_t now_ns);
void keyboard_tick(int64_t now_ns);
void keyboard_clear();
constexpr int64_t ESC_PAUSE_NS = 100'000'000; // a lone ESC: nothing follows within this
}
