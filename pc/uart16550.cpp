#include "pc/uart16550.h"
namespace pc {
Uart16550::Uart16550(uint16_t base, int irq, UartVariant variant) : base_(base), irq_(irq), variant_(variant)
{
    bus_register(base, 8, this);
    bus_add_source(this);
}
Uart16550::~Uart16550() { bus_unregister(this); bus_remove_source(this); bus_drive_irq(irq_, this, false); }
uint8_t Uart16550::io_read(uint16_t offset) { return offset == 7 ? scr_ : 0; }
void Uart16550::io_write(uint16_t offset, uint8_t value) { if (offset == 7) scr_ = value; }
void Uart16550::collect(std::vector<pollfd>&, int64_t*) {}
void Uart16550::service(int64_t) {}
void Uart16550::attach(std::unique_ptr<Line> line) { line_ = std::move(line); }
void Uart16550::receive(uint8_t, uint8_t) {}
uint8_t Uart16550::peek_lsr() const { return LSR_THRE | LSR_TEMT; }
uint32_t Uart16550::baud() const { return 9600; }
}
