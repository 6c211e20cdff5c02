// machine: assembles the stand-in PC: the two PICs, the UART models at the
// COM port addresses (0x3F8, 0x2F8, 0x3E8, 0x2E8 on IRQ 4, 3, 4, 3), the
// BIOS, and the host lines behind the UARTs.
#pragma once
#include <memory>
#include <string>
#include "pc/line.h"

namespace pc {

enum class UartVariant { U16550, U16450, U8250 }; // 8250: no scratch register, no FIFO

class Uart16550;

// Builds the machine: PICs and four UART models with no line attached (a
// disconnected connector: nothing arrives, CTS/DSR/DCD off). Safe to call again
// (tests): everything is rebuilt from scratch.
void machine_init();

// The UART model at COM index 0..3, or one placed by a test.
Uart16550* com_uart(int index);

// Connects a host line to COM index 0..3 (replacing any earlier one).
void attach_line(int index, std::unique_ptr<Line> line);
Line* com_line(int index);

// For tests: a UART model of the given variant at any base address and IRQ.
// One placed at a COM port's address takes that port's place (com_uart then
// gives null for it); machine_init() removes them all.
Uart16550* add_uart(uint16_t base, int irq, UartVariant variant);

} // namespace pc
