// The two interrupt controllers, programmed through their ports and driven by
// raw IRQ lines; the CPU's acknowledge is called by hand so each step shows.
// Groups:
//   Priority   fixed order, in-service bits holding the same and lower back
//   Masking    a masked request waits and comes when unmasked
//   Edges      a line held high gives one request; falling and rising gives another
//   Cascade    the slave's lines through master input 2, EOI to both
//   Commands   ICW sequence, OCW3 register reads, specific EOI
#include <gtest/gtest.h>

#include "pc/bus.h"
#include "pc/machine.h"
#include "pc/pic8259.h"

using namespace pc;

namespace {

class Pic : public ::testing::Test {
protected:
    void SetUp() override
    {
        machine_init();
        disable();                    // no delivery by the pump: we acknowledge ourselves
        outp(PIC_MASTER_DATA, 0x00);
        outp(PIC_SLAVE_DATA, 0x00);
    }
    void TearDown() override { machine_init(); }
    // A short pulse on a line: the edge is latched, the line is low again.
    void Pulse(int irq)
    {
        bus_set_irq(irq, true);
        bus_set_irq(irq, false);
    }
    void Eoi() { outp(PIC_MASTER_CMD, PIC_OCW2_EOI); }
};

TEST_F(Pic, MachineVectorsAndBootMasks)
{
    machine_init();
    EXPECT_EQ(inp(PIC_MASTER_DATA), 0xB8);
    EXPECT_EQ(inp(PIC_SLAVE_DATA), 0xFF);
    disable();
    outp(PIC_MASTER_DATA, 0);
    outp(PIC_SLAVE_DATA, 0);
    struct Case { int irq; int vector; };
    for (Case c : {Case{0, 0x08}, Case{3, 0x0B}, Case{4, 0x0C}, Case{7, 0x0F}, Case{8, 0x70}, Case{15, 0x77}}) {
        Pulse(c.irq);
        EXPECT_EQ(pic_acknowledge(), c.vector) << "irq " << c.irq;
        pic_eoi_irq(c.irq);
    }
}

TEST_F(Pic, InServiceHoldsSameAndLowerPriorityUntilEoi)
{
    Pulse(4);
    Pulse(3);
    Pulse(5);
    EXPECT_EQ(pic_acknowledge(), 0x0B) << "IRQ 3 ranks above 4 and 5";
    EXPECT_EQ(pic_isr(0), 0x08);
    EXPECT_EQ(pic_acknowledge(), -1) << "4 and 5 wait behind 3 in service";
    Pulse(3);
    EXPECT_EQ(pic_acknowledge(), -1) << "the same level waits too";
    Pulse(1);
    EXPECT_EQ(pic_acknowledge(), 0x09) << "a higher level nests";
    EXPECT_EQ(pic_isr(0), 0x0A);
    Eoi();                                        // non-specific: the highest, IRQ 1
    EXPECT_EQ(pic_isr(0), 0x08);
    EXPECT_EQ(pic_acknowledge(), -1);
    Eoi();
    EXPECT_EQ(pic_acknowledge(), 0x0B) << "the second IRQ 3 pulse";
    Eoi();
    EXPECT_EQ(pic_acknowledge(), 0x0C);
    Eoi();
    EXPECT_EQ(pic_acknowledge(), 0x0D);
    Eoi();
    EXPECT_EQ(pic_acknowledge(), -1);
    EXPECT_EQ(pic_isr(0), 0);
}

TEST_F(Pic, MaskedRequestWaitsUntilUnmasked)
{
    outp(PIC_MASTER_DATA, 0x10);
    Pulse(4);
    EXPECT_FALSE(pic_intr());
    EXPECT_EQ(pic_acknowledge(), -1);
    EXPECT_EQ(pic_irr(0), 0x10) << "latched while masked";
    outp(PIC_MASTER_DATA, 0x00);
    EXPECT_TRUE(pic_intr());
    EXPECT_EQ(pic_acknowledge(), 0x0C);
    // Masking a level in service does not let lower ones past it (that would
    // take the special mask mode, which the PC never sets).
    outp(PIC_MASTER_DATA, 0x10);
    Pulse(6);
    EXPECT_EQ(pic_acknowledge(), -1);
    Eoi();
    EXPECT_EQ(pic_acknowledge(), 0x0E);
}

TEST_F(Pic, LevelHeldHighGivesOneRequest)
{
    bus_set_irq(4, true);
    EXPECT_EQ(pic_acknowledge(), 0x0C);
    Eoi();
    EXPECT_EQ(pic_acknowledge(), -1) << "no new edge while the line stays high";
    bus_set_irq(4, false);
    bus_set_irq(4, true);
    EXPECT_EQ(pic_acknowledge(), 0x0C);
    Eoi();
    bus_set_irq(4, false);
}

TEST_F(Pic, SlaveCascadesThroughMasterInputTwo)
{
    Pulse(10);
    EXPECT_EQ(pic_irr(0) & 0x04, 0x04);
    EXPECT_EQ(pic_acknowledge(), 0x72);
    EXPECT_EQ(pic_isr(0), 0x04);
    EXPECT_EQ(pic_isr(1), 0x04);
    Pulse(5);
    EXPECT_EQ(pic_acknowledge(), -1) << "master level 2 in service ranks above 5";
    Pulse(9);
    EXPECT_EQ(pic_acknowledge(), -1) << "so does the rest of the slave";
    outp(PIC_SLAVE_CMD, PIC_OCW2_EOI);
    Eoi();
    EXPECT_EQ(pic_acknowledge(), 0x71);
    outp(PIC_SLAVE_CMD, PIC_OCW2_EOI);
    Eoi();
    EXPECT_EQ(pic_acknowledge(), 0x0D);
    Eoi();
    // The cascade input masked at the master keeps every slave line out.
    outp(PIC_MASTER_DATA, 0x04);
    Pulse(12);
    EXPECT_EQ(pic_acknowledge(), -1);
    outp(PIC_MASTER_DATA, 0x00);
    EXPECT_EQ(pic_acknowledge(), 0x74);
    outp(PIC_SLAVE_CMD, PIC_OCW2_EOI);
    Eoi();
    // And the slave's own mask.
    outp(PIC_SLAVE_DATA, 0x01);
    Pulse(8);
    EXPECT_EQ(pic_acknowledge(), -1);
    outp(PIC_SLAVE_DATA, 0x00);
    EXPECT_EQ(pic_acknowledge(), 0x70);
}

TEST_F(Pic, CommandsInitReadbackAndSpecificEoi)
{
    // Re-initialise the master with another vector base, as a BIOS does.
    outp(PIC_MASTER_CMD, PIC_ICW1_INIT | PIC_ICW1_IC4);
    outp(PIC_MASTER_DATA, 0x20);                  // ICW2
    outp(PIC_MASTER_DATA, 0x04);                  // ICW3: slave on input 2
    outp(PIC_MASTER_DATA, 0x01);                  // ICW4: 8086 mode
    EXPECT_EQ(inp(PIC_MASTER_DATA), 0x00) << "ICW1 clears the mask";
    outp(PIC_MASTER_DATA, 0x5A);
    EXPECT_EQ(inp(PIC_MASTER_DATA), 0x5A);
    outp(PIC_MASTER_DATA, 0x00);

    Pulse(3);
    Pulse(6);
    outp(PIC_MASTER_CMD, PIC_OCW3_SEL | PIC_OCW3_RR);          // read IRR
    EXPECT_EQ(inp(PIC_MASTER_CMD), 0x48);
    EXPECT_EQ(pic_acknowledge(), 0x23);
    outp(PIC_MASTER_CMD, PIC_OCW3_SEL | PIC_OCW3_RR | PIC_OCW3_RIS);  // read ISR
    EXPECT_EQ(inp(PIC_MASTER_CMD), 0x08);
    outp(PIC_MASTER_CMD, PIC_OCW3_SEL | PIC_OCW3_RR);
    EXPECT_EQ(inp(PIC_MASTER_CMD), 0x40);
    outp(PIC_MASTER_CMD, PIC_OCW2_EOI | PIC_OCW2_SL | 5);      // specific EOI of a level not in service
    EXPECT_EQ(pic_isr(0), 0x08);
    outp(PIC_MASTER_CMD, PIC_OCW2_EOI | PIC_OCW2_SL | 3);
    EXPECT_EQ(pic_isr(0), 0x00);
    EXPECT_EQ(pic_acknowledge(), 0x26);

    // Automatic EOI: nothing stays in service.
    outp(PIC_MASTER_CMD, PIC_ICW1_INIT | PIC_ICW1_IC4);
    outp(PIC_MASTER_DATA, 0x08);
    outp(PIC_MASTER_DATA, 0x04);
    outp(PIC_MASTER_DATA, 0x01 | PIC_ICW4_AEOI);
    Pulse(4);
    EXPECT_EQ(pic_acknowledge(), 0x0C);
    EXPECT_EQ(pic_isr(0), 0);
}

} // namespace
