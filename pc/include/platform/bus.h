// bus: the processor's side of the stand-in PC as a DOS program sees it. Byte
// port I/O, the interrupt flag, the interrupt vector table and the
// millisecond delay. Every call with the interrupt flag set serves pending
// hardware interrupts, as the real machine would between instructions.
#pragma once
#include <cstdint>

uint8_t inp(uint16_t port);              // IN AL,DX
void outp(uint16_t port, uint8_t value); // OUT DX,AL
void disable();                          // CLI
void enable();                           // STI; delivers pending interrupts
uint16_t save_flags();                   // PUSHF: nonzero when the interrupt flag is set
void restore_flags(uint16_t flags);      // POPF of a saved state
typedef void (*IntVector)(void);         // a hardware-interrupt entry point
IntVector getvect(int intno);            // read vector 0..255
void setvect(int intno, IntVector isr);  // install vector 0..255
void delay(unsigned ms);                 // wait ms milliseconds, serving interrupts
// The same pause, ended early when a UART transmitter goes idle (its driver
// turned the transmit interrupt off, which it does when its queue drained):
// for a caller that only waits for its bytes to leave.
void delay_until_tx_idle(unsigned ms);
// The program waits for n more bytes from its serial line, all of one run: a
// line that gathers a trickle waits for those and no more. A hint; wrong
// figures cost time, never bytes.
void expect_rx(unsigned n);
