// pic8259: the master and slave interrupt controllers, edge triggered, fixed
// priority (IRQ 0 highest on each chip; the slave's lines rank at master
// input 2). pic_update() recomputes the cascade line and the INT output after
// every change, so any state maps to one output.
#include "pc/pic8259.h"
#include "pc/bus.h"

namespace {

using pc::pic_detail::Chip;
using pc::pic_detail::g_chip;

// The input to serve next: the highest-priority unmasked request above every
// in-service level; -1 when none.
int chip_next(const Chip& c)
{
    unsigned req = uint8_t(c.irr & ~c.imr);
    if (!req) return -1;
    int i = __builtin_ctz(req);
    if (c.isr && __builtin_ctz(c.isr) <= i) return -1;   // same or lower priority: held back
    return i;
}

void chip_line(Chip& c, int input, bool high)
{
    uint8_t m = uint8_t(1u << input);
    if (high && !(c.level & m))
        c.irr |= m;                          // rising edge
    c.level = high ? uint8_t(c.level | m) : uint8_t(c.level & ~m);
}

void pic_update()
{
    chip_line(g_chip[0], pc::PIC_CASCADE_IRQ, chip_next(g_chip[1]) >= 0);
    pc::cpu_pins.intr = chip_next(g_chip[0]) >= 0;
}

// IRQ 0 ranks first: the highest level in service is the lowest bit set.
void chip_eoi_highest(Chip& c) { c.isr &= uint8_t(c.isr - 1); }

void chip_command(Chip& c, uint8_t v)
{
    if (v & pc::PIC_ICW1_INIT) {
        // ICW1 resets the edge detection and the masks and starts the sequence.
        c.irr = c.isr = c.imr = 0;
        c.level = 0;
        c.read_isr = false;
        c.aeoi = false;
        c.need_icw4 = v & pc::PIC_ICW1_IC4;
        c.single = v & pc::PIC_ICW1_SNGL;
        c.init_step = 1;
    } else if ((v & 0x18) == pc::PIC_OCW3_SEL) {
        if (v & pc::PIC_OCW3_RR)
            c.read_isr = v & pc::PIC_OCW3_RIS;
    } else if (v & pc::PIC_OCW2_EOI) {
        // Rotating variants end the interrupt the same way; priority stays fixed.
        if (v & pc::PIC_OCW2_SL)
            c.isr &= uint8_t(~(1u << (v & 7)));
        else
            chip_eoi_highest(c);
    }
}

void chip_data(Chip& c, uint8_t v)
{
    switch (c.init_step) {
    case 1:
        c.vbase = v & 0xF8;
        c.init_step = c.single ? (c.need_icw4 ? 3 : 0) : 2;
        break;
    case 2:
        c.init_step = c.need_icw4 ? 3 : 0;   // ICW3: the wiring is fixed
        break;
    case 3:
        c.aeoi = v & pc::PIC_ICW4_AEOI;
        c.init_step = 0;
        break;
    default:
        c.imr = v;
        break;
    }
}

class PicPorts final : public pc::PortDevice {
public:
    explicit PicPorts(int chip) : chip_(chip) {}
    uint8_t io_read(uint16_t offset) override
    {
        const Chip& c = g_chip[chip_];
        if (offset == 1) return c.imr;
        return c.read_isr ? c.isr : c.irr;
    }
    void io_write(uint16_t offset, uint8_t value) override
    {
        Chip& c = g_chip[chip_];
        if (offset == 1) chip_data(c, value);
        else chip_command(c, value);
        pic_update();
    }
private:
    int chip_;
};

PicPorts g_master_ports(0), g_slave_ports(1);

} // namespace

void pc::pic_init()
{
    g_chip[0] = Chip{};
    g_chip[1] = Chip{};
    g_chip[0].vbase = 0x08;
    g_chip[1].vbase = 0x70;
    g_chip[0].imr = 0xB8;
    g_chip[1].imr = 0xFF;
    pc::cpu_pins.intr = false;
    bus_register(PIC_MASTER_CMD, 2, &g_master_ports);
    bus_register(PIC_SLAVE_CMD, 2, &g_slave_ports);
}

pc::pic_detail::Chip pc::pic_detail::g_chip[2];

void pc::pic_detail::update() { pic_update(); }

int pc::pic_acknowledge()
{
    Chip& m = g_chip[0];
    int i = chip_next(m);
    if (i < 0) return -1;
    m.irr &= uint8_t(~(1u << i));
    if (!m.aeoi) m.isr |= uint8_t(1u << i);
    int vector;
    if (i == PIC_CASCADE_IRQ) {
        Chip& s = g_chip[1];
        int j = chip_next(s);
        if (j < 0) {
            vector = s.vbase + 7;            // the slave's spurious IRQ 15
        } else {
            s.irr &= uint8_t(~(1u << j));
            if (!s.aeoi) s.isr |= uint8_t(1u << j);
            vector = s.vbase + j;
        }
    } else {
        vector = m.vbase + i;
    }
    pic_update();
    return vector;
}

void pc::pic_eoi_irq(int irq)
{
    if (irq >= 8) {
        g_chip[1].isr &= uint8_t(~(1u << (irq - 8)));
        irq = PIC_CASCADE_IRQ;
    }
    if (irq >= 0 && irq < 8)
        g_chip[0].isr &= uint8_t(~(1u << irq));
    pic_update();
}

uint8_t pc::pic_irr(int chip) { return g_chip[chip & 1].irr; }
uint8_t pc::pic_isr(int chip) { return g_chip[chip & 1].isr; }
uint8_t pc::pic_imr(int chip) { return g_chip[chip & 1].imr; }
