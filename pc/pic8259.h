// pic8259: the two cascaded interrupt controllers of the PC/AT. The master
// decodes ports 0x20/0x21 and serves IRQ 0-7, the slave 0xA0/0xA1 serves
// IRQ 8-15 and signals through master input 2.
//
// Inputs are edge triggered, as the PC programs them: a rising edge of an IRQ
// line latches its request bit (whether or not the line is masked); the request
// is taken when the CPU acknowledges it, which moves it into the in-service
// register. An in-service bit keeps requests of the same and lower priority
// back until an end of interrupt clears it. A device whose line stays high
// after the acknowledge makes no new edge, so its next event is lost until the
// line falls and rises again, exactly the fault of a driver that leaves an
// interrupt condition unserviced.
//
// Command port: ICW1 starts the init sequence (ICW2 vector base, ICW3, ICW4 if
// asked; auto-EOI honoured, the rest accepted), OCW2 non-specific and specific
// EOI (rotation accepted and treated as plain EOI), OCW3 selects whether reads
// of the command port give IRR (default) or ISR. Data port: the mask (OCW1).
#pragma once
#include <cstdint>
#include <cstring>

namespace pc {

enum : uint16_t {
    PIC_MASTER_CMD = 0x20, PIC_MASTER_DATA = 0x21,
    PIC_SLAVE_CMD = 0xA0, PIC_SLAVE_DATA = 0xA1,
};
enum : uint8_t {
    PIC_ICW1_INIT = 0x10,   // command byte with bit 4 set: ICW1
    PIC_ICW1_IC4 = 0x01,    // an ICW4 follows
    PIC_ICW1_SNGL = 0x02,   // single controller: no ICW3
    PIC_ICW4_AEOI = 0x02,   // automatic end of interrupt
    PIC_OCW3_SEL = 0x08,    // command byte with bits 4,3 = 0,1: OCW3
    PIC_OCW3_RR = 0x02,     // read register command
    PIC_OCW3_RIS = 0x01,    // with RR: read ISR instead of IRR
    PIC_OCW2_EOI = 0x20,    // end of interrupt
    PIC_OCW2_SL = 0x40,     // specific: level in bits 0-2
    PIC_CASCADE_IRQ = 2,    // master input the slave is wired to
};

// Power-on state: vectors 0x08 and 0x70, masks as the BIOS leaves them
// (master 0xB8: timer, keyboard, cascade and IRQ 6 open, the serial lines
// masked; slave 0xFF), nothing requested or in service. Also decodes the ports.
void pic_init();

// The controllers' state, for the inline edge path below; pic8259.cpp owns it.
namespace pic_detail {
struct Chip {
    uint8_t irr = 0;        // requests latched by a rising edge, cleared by acknowledge
    uint8_t isr = 0;        // in service, cleared by EOI
    uint8_t imr = 0xFF;     // masked inputs (OCW1)
    uint8_t level = 0;      // the input lines' present levels, for edge detection
    uint8_t vbase = 0x08;   // ICW2: vector of input 0
    bool read_isr = false;  // OCW3: the command port reads ISR instead of IRR
    int init_step = 0;      // 0 normal; 1 expecting ICW2, 2 ICW3, 3 ICW4
    bool need_icw4 = false;
    bool single = false;
    bool aeoi = false;      // ICW4: automatic EOI on acknowledge
};
extern Chip g_chip[2];      // 0 master, 1 slave
void update();              // the cascade line and the INT output from the state
}

// One input of the controllers: the chip and the input's bit. The bus finds
// a device's input once and steps it at every change of the device's line.
struct PicInput {
    pic_detail::Chip* chip = nullptr;   // null: no such input
    uint8_t mask = 0;
};
inline PicInput pic_input(int irq)
{
    if (irq < 0 || irq > 15) return {};
    return {&pic_detail::g_chip[irq >> 3], uint8_t(1u << (irq & 7))};
}

// An input at its new level. Inline: a UART's line falls and rises at every
// byte it moves.
inline void pic_set_input(PicInput in, bool level)
{
    pic_detail::Chip& c = *in.chip;
    uint8_t m = in.mask;
    if (!level) {
        c.level &= uint8_t(~m);             // a falling edge changes no output
        return;
    }
    if (c.level & m) return;
    c.level |= m;
    // A rising edge latches the request; only a new request on an open input
    // can change the outputs.
    bool fresh = !((c.irr | c.imr) & m);
    c.irr |= m;
    if (fresh) pic_detail::update();
}

// The CPU's side of an interrupt: the master's INT output at its INTR input
// (this model writes it) and its interrupt flag (the bus keeps it). Side by
// side, as the pump after every port access tests both at once.
struct CpuPins {
    bool intr = false;      // the master's INT output asserted
    bool if_flag = true;    // the CPU's interrupt flag
};
extern CpuPins cpu_pins;

// True when the master's INT output is asserted (a request the CPU would take).
inline bool pic_intr() { return cpu_pins.intr; }

// IF set and INTR asserted: the CPU takes an interrupt now. One compare.
inline bool cpu_interrupt_due()
{
    static_assert(sizeof(CpuPins) == 2);
    uint16_t both;
    std::memcpy(&both, &cpu_pins, sizeof both);
    return both == 0x0101;
}

// The CPU's acknowledge: returns the vector of the highest-priority request and
// marks it in service, or -1 when none is deliverable.
int pic_acknowledge();

// A specific end of interrupt for irq, as the BIOS's default handler gives
// when no vector is installed.
void pic_eoi_irq(int irq);

// Test access. chip 0 master, 1 slave.
uint8_t pic_irr(int chip);
uint8_t pic_isr(int chip);
uint8_t pic_imr(int chip);

} // namespace pc
