// SERIAL: the driver's records and static port tables, the UART interrupt
// service with its modem-line handshaking, and the 8259 mask and EOI
// operations. Shared by SER_ITF (the comm port operations) and the interrupt
// entry points; nothing outside the driver touches these records. Calls only
// the platform's port I/O, interrupt-state and vector calls.
//
// Divisions: UART registers, 8259 interrupt controllers, records, tables,
// interrupt service, transmitter and handshake, interrupt controller.
#pragma once
#include <cstdint>
#include "platform/bus.h"
#include "ser_itf.h"

// ---- UART registers ---------------------------------------------------------
// Offsets from the port's base.
enum : uint16_t {
    UART_RBR = 0,  // receive buffer (read)
    UART_THR = 0,  // transmit holding register (write)
    UART_DLL = 0,  // divisor latch low byte while LCR_DLAB
    UART_IER = 1,  // interrupt enable
    UART_DLM = 1,  // divisor latch high byte while LCR_DLAB
    UART_IIR = 2,  // interrupt identification (read)
    UART_FCR = 2,  // FIFO control (write)
    UART_LCR = 3,  // line control
    UART_MCR = 4,  // modem control
    UART_LSR = 5,  // line status
    UART_MSR = 6,  // modem status
    UART_SCR = 7,  // scratch
};

enum : uint8_t {
    IER_RDI = 0x01,       // received data available
    IER_THRI = 0x02,      // transmit holding register empty
    IER_RLSI = 0x04,      // receiver line status
    IER_MSI = 0x08,       // modem status
    IER_RUN = IER_RDI | IER_RLSI | IER_MSI,  // what an attached port listens to

    IIR_NO_INT = 0x01,    // clear while an interrupt is pending
    IIR_ID = 0x06,        // the source: index into Iir2Handler after >> 1
    IIR_FIFO = 0xC0,      // both set only while a 16550 FIFO is on

    FCR_ENABLE = 0x01,    // FIFO on
    FCR_CLEAR_RX = 0x02,  // reset the receive FIFO
    FCR_CLEAR_TX = 0x04,  // reset the transmit FIFO
    FCR_TRIGGER_1 = 0x00, // receive interrupt at 1 byte

    LCR_DLAB = 0x80,      // divisor latch access

    MCR_DTR = 0x01,
    MCR_RTS = 0x02,
    MCR_OUT2 = 0x08,      // gates the UART's interrupt line onto the bus

    LSR_DR = 0x01,        // data ready
    LSR_OE = 0x02,        // overrun
    LSR_PE = 0x04,        // parity error
    LSR_FE = 0x08,        // framing error
    LSR_BI = 0x10,        // break
    LSR_ERRORS = LSR_OE | LSR_PE | LSR_FE | LSR_BI,
    LSR_THRE = 0x20,      // transmit holding register empty

    MSR_DCTS = 0x01,      // CTS changed since the last read
    MSR_CTS = 0x10,
    MSR_DSR = 0x20,

    SCR_PROBE = 0xAA,     // the scratch-register test pattern
};

// The mode 1 start and end values of the whole modem control register.
enum : uint8_t {
    MCR_TX_START = MCR_DTR | MCR_RTS | MCR_OUT2,
    MCR_TX_END = MCR_OUT2,
};

// ---- 8259 interrupt controllers ---------------------------------------------
enum : uint16_t {
    PIC1_CMD = 0x20, PIC1_MASK = 0x21,  // master
    PIC2_CMD = 0xA0, PIC2_MASK = 0xA1,  // slave
};
enum : uint8_t {
    PIC_EOI = 0x20,        // non-specific end of interrupt
    PIC_CASCADE_IRQ = 2,   // the slave's input on the master
    PIC_SLAVE_FIRST = 8,   // IRQ 8..15 belong to the slave
};

// ---- records ----------------------------------------------------------------
enum : uint16_t { MAX_GROUP = 2, MAX_PORT = 4 };

// RS_Port.flags
enum : uint16_t {
    PF_ACTIVE = 0x01,   // entry point installed for the port, UART interrupts on
    PF_TXQUEUE = 0x02,  // a transmit ring is present
    PF_TXALLOC = 0x04,  // the transmit ring's storage is the driver's
    PF_RXQUEUE = 0x08,  // a receive ring is present
    PF_RXALLOC = 0x10,  // the receive ring's storage is the driver's
    PF_FIFO = 0x20,     // the UART's FIFO is on
};

// RS_Port.errorBits: bit 0 is the driver's own, bits 1..4 are LSR bits 1..4.
enum : uint16_t {
    RSE_RXDROPPED = 0x01,  // a byte found the receive ring full
    RSE_OVERRUN = LSR_OE,
    RSE_PARITY = LSR_PE,
    RSE_FRAMING = LSR_FE,
    RSE_BREAK = LSR_BI,
};

// RS_Port.eventBits: set when a threshold callback fired and is not re-armed.
enum : uint16_t { EV_RXFIRED = 0x01, EV_TXFIRED = 0x02 };

// The receive-side handshake keeps RTS on while more than this many bytes are free.
enum : uint16_t { RX_HS_MARGIN = 10 };
// Mode HS_LINE_TURN drains the receiver of this many reads after a
// transmission; mode HS_CTS_CHANGE reads MSR at most this often for a change.
enum { ECHO_DRAIN_READS = 30, CTS_CHANGE_POLLS = 150 };

struct RS_Queue {
    uint8_t* buffer;    // ring storage: the driver's (PF_*ALLOC) or the caller's
    uint16_t size;      // capacity in bytes
    uint16_t count;     // bytes held; changed by both sides with interrupts off
    uint16_t readPos;   // next byte to take out; may equal size, acting as 0
    uint16_t writePos;  // where the next byte goes in; may equal size, acting as 0
};

struct RS_Port {
    uint16_t base;            // I/O base; registers at base+0..7
    uint16_t clock;           // highest speed in units of 100 baud; divisor = clock / speed
    char tag[4];              // "PORT": a handle is valid only while this reads so
    uint8_t slot;             // 1-based pOpenInfo index while open, 0 while closed
    uint16_t flags;           // PF_* bits
    uint16_t speed;           // units of 100 baud; 0 until a set-up gives one
    uint16_t dataBits;        // LCR bits 0..1 (3: 8 data bits)
    uint16_t stopBits;        // LCR bit 2
    uint16_t parity;          // LCR bits 3..5
    RS_Queue rxQueue;         // receive ring: the ISR writes, ReadComm reads
    RS_Queue txQueue;         // transmit ring: WriteComm writes, the ISR reads
    CommCallback rxCallback;  // called at interrupt level when rxQueue.count reaches rxThreshold
    uint32_t rxUser;          // passed to rxCallback
    uint16_t rxThreshold;     // receive threshold in bytes
    CommCallback txCallback;  // called at interrupt level when txQueue.count drains to txThreshold
    uint32_t txUser;          // passed to txCallback
    uint16_t txThreshold;     // transmit threshold in bytes
    uint16_t lastLsr;         // LSR as read at the last line-status interrupt
    uint16_t errorBits;       // RSE_* gathered by the ISR since the last ReadComm
    uint16_t eventBits;       // EV_* bits
    uint16_t lastError;       // result of the last operation on the port (RS_OK = success)
    uint8_t lastMsr;          // MSR as last read by the driver
    uint8_t txRunning;        // nonzero from _KickTx until the ring drains or _StopTx
    int16_t hsMode;           // handshake mode HS_*
};

struct RS_Group {
    uint8_t irq;           // IRQ line 0..15, index into Irq2Int
    IntVector isr;         // the group's entry point
    IntVector oldVector;   // the vector found when isr was last installed; null until then
    uint8_t portCount;     // records in ports
    uint8_t activeCount;   // ports of the group that are attached
    RS_Port* ports;        // the group's port records
};

struct OpenInfo {
    uint8_t inUse;     // nonzero while the slot holds an open port
    RS_Group* group;   // the port's group
    RS_Port* port;     // the port record
};

// ---- tables -----------------------------------------------------------------
// SERIAL owns them; SER_ITF works on them.
extern const uint8_t Irq2Int[16];          // IRQ to vector: 0..7 -> 0x08.., 8..15 -> 0x70..
extern RS_Port RS_PortGroup_1[2];          // 0x3F8, 0x3E8 on IRQ 4
extern RS_Port RS_PortGroup_2[2];          // 0x2F8, 0x2E8 on IRQ 3
extern RS_Group RS_GroupArray[MAX_GROUP];  // the two interrupt groups
extern OpenInfo pOpenInfo[MAX_PORT];       // open slots; a slot's address is the handle
extern uint16_t _OpenCount;                // successful opens since start
extern uint8_t _DsrChange;                 // never set by this driver; reported as 0

typedef void (*IirHandler)(RS_Port* port);
extern const IirHandler Iir2Handler[4];    // by (IIR & IIR_ID) >> 1

// ---- interrupt service ------------------------------------------------------
void _IsrGroup1(void);
void _IsrGroup2(void);
void _ServiceGroup(uint16_t group);
void _ModemStatusInt(RS_Port* port);
void _TxInt(RS_Port* port);
void _RxInt(RS_Port* port);
void _LineStatusInt(RS_Port* port);

// ---- transmitter and handshake ----------------------------------------------
void _KickTx(RS_Port* port);   // call with interrupts disabled
void _StopTx(RS_Port* port);
void RX_HS_Control(RS_Port* port);
void _HS_Change(RS_Port* port, uint8_t start);
uint8_t _HS_Wait(RS_Port* port);
uint16_t GetDsrStatusChange(void);
uint16_t GetDsrStatusNoReset(void);

// ---- interrupt controller ---------------------------------------------------
void PhysEOI(uint8_t irq);
void PhysMask(uint8_t irq);
void PhysUnMask(uint8_t irq);
