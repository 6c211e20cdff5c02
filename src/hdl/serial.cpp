// SERIAL: the UART interrupt service. Two entry points, one per interrupt
// group, poll every port of their group and dispatch on the identification
// register; the handlers move one byte each between the UART and the port's
// rings and apply the handshake of the port's mode. Also the static port
// tables, the transmitter kick and stop, and the 8259 operations. Calls only
// the platform's port I/O and interrupt-state calls.
//
// Divisions: tables, entry points and service loop, event handlers, transmitter
// and handshake, interrupt controller.
#include "serial.h"

// ---- tables -----------------------------------------------------------------

const uint8_t Irq2Int[16] = {
    0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,  // master: IRQ 0..7
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77,  // slave: IRQ 8..15
};

// Every port starts closed, with the standard 1.8432 MHz crystal's top speed.
#define RS_PORT_INIT(b) { (b), 1152, {'P', 'O', 'R', 'T'}, 0, 0, 0, 0, 0, 0, \
    {}, {}, nullptr, 0, 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0 }

RS_Port RS_PortGroup_1[2] = { RS_PORT_INIT(0x3F8), RS_PORT_INIT(0x3E8) };
RS_Port RS_PortGroup_2[2] = { RS_PORT_INIT(0x2F8), RS_PORT_INIT(0x2E8) };

RS_Group RS_GroupArray[MAX_GROUP] = {
    { 4, _IsrGroup1, nullptr, 2, 0, RS_PortGroup_1 },
    { 3, _IsrGroup2, nullptr, 2, 0, RS_PortGroup_2 },
};

OpenInfo pOpenInfo[MAX_PORT];
uint16_t _OpenCount = 0;
uint8_t _DsrChange = 0;

const IirHandler Iir2Handler[4] = {
    _ModemStatusInt,  // 0: modem status
    _TxInt,           // 1: transmit holding register empty
    _RxInt,           // 2: received data, and the FIFO character time-out
    _LineStatusInt,   // 3: receiver line status
};

// The handle a callback receives: the open slot that holds the port.
static HCOMM _PortHandle(RS_Port* port)
{
    return &pOpenInfo[port->slot - 1];
}

// A short pause between line changes; the passes only need to outlast a
// line driver's settling time, so an uncounted empty loop serves.
enum {
    PAUSE_DTR_TOGGLE = 101,     // mode HS_DTR_TOGGLE: before DTR goes back on
    PAUSE_LINE_TURN = 40,       // mode HS_LINE_TURN: before RTS and DTR drop
};
static void _BusyPause(int passes)
{
    volatile int sink = 0;
    for (int i = 0; i < passes; i++)
        sink = i;
    (void)sink;
}

// ---- entry points and service loop ------------------------------------------

// The end of interrupt goes out before the service while the line is masked,
// so events arriving during the service raise a new request that waits for
// the unmask instead of being lost.
static void _IsrEntry(uint16_t group)
{
    uint8_t irq = RS_GroupArray[group].irq;
    PhysMask(irq);
    PhysEOI(irq);
    enable();
    _ServiceGroup(group);
    disable();
    PhysUnMask(irq);
}

void _IsrGroup1(void) { _IsrEntry(0); }
void _IsrGroup2(void) { _IsrEntry(1); }

// Passes over every port of the group repeat until one whole pass finds
// nothing pending: ports share the IRQ line, and an event on a port already
// passed would otherwise wait behind the masked line.
void _ServiceGroup(uint16_t group)
{
    RS_Group* grp = &RS_GroupArray[group];
    uint8_t i = 0;
    bool quiet = false;
    for (;;) {
        if (i == 0)
            quiet = true;
        RS_Port* port = &grp->ports[i];
        uint8_t iir = inp(port->base + UART_IIR);
        while (!(iir & IIR_NO_INT)) {
            quiet = false;
            Iir2Handler[(iir & IIR_ID) >> 1](port);
            iir = inp(port->base + UART_IIR);
        }
        i = i + 1;
        if (i >= grp->portCount)
            i = 0;
        if (i == 0 && quiet)
            return;
    }
}

// ---- event handlers ---------------------------------------------------------

void _ModemStatusInt(RS_Port* port)
{
    port->lastMsr = inp(port->base + UART_MSR);  // the read acknowledges the event
    if (port->txRunning)
        _TxInt(port);  // CTS or DSR back: a held transmission may go on
}

void _TxInt(RS_Port* port)
{
    if (!port->txRunning)
        return;
    RS_Queue* q = &port->txQueue;
    if (q->count > 0 && _HS_Wait(port)) {
        outp(port->base + UART_THR, q->buffer[q->readPos]);
        q->count = q->count - 1;
        q->readPos = q->readPos + 1;
        if (q->readPos >= q->size)
            q->readPos = 0;
        if (!(port->eventBits & EV_TXFIRED) && q->count <= port->txThreshold) {
            port->eventBits |= EV_TXFIRED;
            if (port->txCallback && port->slot != 0)
                port->txCallback(_PortHandle(port), port->txUser, CE_TXTHRESHOLD);
        }
        return;
    }
    if (q->count > 0)
        return;  // held back: a modem-status or line-status event resumes it
    _HS_Change(port, 0);
    port->txRunning = 0;
    uint8_t ier = inp(port->base + UART_IER);
    outp(port->base + UART_IER, ier & ~IER_THRI);
}

void _RxInt(RS_Port* port)
{
    if (!(inp(port->base + UART_LSR) & LSR_DR))
        return;
    uint8_t byte = inp(port->base + UART_RBR);
    if (port->hsMode == HS_ECHO_DROP && port->txRunning)
        return;  // half duplex: our own echo
    RS_Queue* q = &port->rxQueue;
    if (q->count >= q->size) {
        port->errorBits |= RSE_RXDROPPED;
        return;
    }
    RX_HS_Control(port);  // sees the free space before this byte is stored
    q->buffer[q->writePos] = byte;
    q->writePos = q->writePos + 1;
    if (q->writePos == q->size)
        q->writePos = 0;
    q->count = q->count + 1;
    if (q->count >= port->rxThreshold && !(port->eventBits & EV_RXFIRED)) {
        port->eventBits |= EV_RXFIRED;
        if (port->rxCallback && port->slot != 0)
            port->rxCallback(_PortHandle(port), port->rxUser, CE_RXTHRESHOLD);
    }
}

void _LineStatusInt(RS_Port* port)
{
    uint8_t v = inp(port->base + UART_LSR);
    port->lastLsr = v;
    uint8_t e = v & LSR_ERRORS;
    port->errorBits |= e;
    if (e) {
        (void)inp(port->base + UART_RBR);  // the byte that came with the error is not kept
        if (port->hsMode == HS_LINE_TURN && port->txRunning)
            port->errorBits = 0;  // mode 1: errors during our own transmission are line turn-around noise
    } else if (v & LSR_DR) {
        _RxInt(port);
    }
    if (port->txRunning)
        _TxInt(port);
}

// ---- transmitter and handshake ----------------------------------------------

void _KickTx(RS_Port* port)
{
    uint8_t ier = inp(port->base + UART_IER);
    if (ier & IER_THRI)
        return;  // already running
    _HS_Change(port, 1);
    port->txRunning = 1;
    // With the holding register empty, enabling THRI raises the interrupt
    // that sends the first byte.
    outp(port->base + UART_IER, ier | IER_THRI);
}

void _StopTx(RS_Port* port)
{
    uint16_t flags = save_flags();
    disable();
    uint8_t ier = inp(port->base + UART_IER);
    outp(port->base + UART_IER, ier & ~IER_THRI);
    port->txQueue.readPos = 0;
    port->txQueue.writePos = 0;
    port->txQueue.count = 0;
    _HS_Change(port, 0);
    port->txRunning = 0;
    restore_flags(flags);
}

void _HS_Change(RS_Port* port, uint8_t start)
{
    uint16_t mcr = port->base + UART_MCR;
    if (port->hsMode == HS_DTR_TOGGLE) {
        uint8_t v = inp(mcr) & ~MCR_DTR;  // read before the pause
        if (start) {
            outp(mcr, v);
        } else {
            v |= MCR_DTR;
            _BusyPause(PAUSE_DTR_TOGGLE);
            outp(mcr, v);
        }
    } else if (port->hsMode == HS_LINE_TURN) {
        uint16_t flags = save_flags();
        disable();
        if (start) {
            outp(mcr, MCR_TX_START);
        } else {
            _BusyPause(PAUSE_LINE_TURN);
            outp(mcr, MCR_TX_END);
            // Drop what our own transmission echoed into the receiver.
            for (int i = 0; i < ECHO_DRAIN_READS; i++)
                (void)inp(port->base + UART_RBR);
            while (inp(port->base + UART_LSR) & LSR_ERRORS)
                (void)inp(port->base + UART_RBR);
        }
        restore_flags(flags);
    }
}

uint8_t _HS_Wait(RS_Port* port)
{
    uint8_t t = (inp(port->base + UART_LSR) & LSR_THRE) ? 1 : 0;
    switch (port->hsMode) {
    case HS_CTS_CHANGE:
        // A change once seen lets further bytes go until a modem-status
        // event reads the register anew.
        for (int i = 0; i < CTS_CHANGE_POLLS && !(port->lastMsr & MSR_DCTS); i++)
            port->lastMsr = inp(port->base + UART_MSR);
        return t;
    case HS_DSR:
        port->lastMsr = inp(port->base + UART_MSR);
        return (port->lastMsr & MSR_DSR) ? t : 0;
    case HS_CTS_DSR:
        port->lastMsr = inp(port->base + UART_MSR);
        return ((port->lastMsr & (MSR_CTS | MSR_DSR)) == (MSR_CTS | MSR_DSR)) ? t : 0;
    case HS_RTS_CTS:
        port->lastMsr = inp(port->base + UART_MSR);
        return (port->lastMsr & MSR_CTS) ? t : 0;
    default:
        return t;
    }
}

// RTS/CTS, receive side: RTS falls while 10 or fewer bytes of the ring are
// free, which leaves room for what a peer still has in flight.
void RX_HS_Control(RS_Port* port)
{
    if (port->hsMode != HS_RTS_CTS)
        return;
    uint16_t mcr = port->base + UART_MCR;
    uint8_t old = inp(mcr);
    uint16_t free = port->rxQueue.size - port->rxQueue.count;
    uint8_t v = free > RX_HS_MARGIN ? (old | MCR_RTS) : (old & ~MCR_RTS);
    // Rewriting an unchanged MCR does nothing on the UART; this runs for
    // every received byte, so the write is saved.
    if (v != old)
        outp(mcr, v);
}

uint16_t GetDsrStatusChange(void)
{
    uint16_t v = _DsrChange;
    _DsrChange = 0;
    return v;
}

uint16_t GetDsrStatusNoReset(void)
{
    return _DsrChange;
}

// ---- interrupt controller ---------------------------------------------------

void PhysEOI(uint8_t irq)
{
    if (irq >= PIC_SLAVE_FIRST)
        outp(PIC2_CMD, PIC_EOI);
    outp(PIC1_CMD, PIC_EOI);
}

void PhysMask(uint8_t irq)
{
    if (irq < PIC_SLAVE_FIRST)
        outp(PIC1_MASK, inp(PIC1_MASK) | (1u << irq));
    else
        outp(PIC2_MASK, inp(PIC2_MASK) | (1u << (irq - PIC_SLAVE_FIRST)));
}

void PhysUnMask(uint8_t irq)
{
    if (irq < PIC_SLAVE_FIRST) {
        outp(PIC1_MASK, inp(PIC1_MASK) & ~(1u << irq));
    } else {
        outp(PIC2_MASK, inp(PIC2_MASK) & ~(1u << (irq - PIC_SLAVE_FIRST)));
        outp(PIC1_MASK, inp(PIC1_MASK) & ~(1u << PIC_CASCADE_IRQ));
    }
}
