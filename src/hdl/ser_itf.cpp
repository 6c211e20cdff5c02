// SER_ITF: the comm port operations. Opens a port by its base address, sets it
// up from an RS_Setup record (line format, divisor, FIFO, rings, entry point,
// IRQ), and moves data between the caller and the rings that the interrupt
// service fills and drains. The foreground changes every field it shares with
// the interrupt service with interrupts disabled. Calls SERIAL and the
// platform's port I/O, interrupt-state, vector, delay and heap calls.
//
// Divisions: helpers, open and close, set-up, data, control and callbacks.
#include "ser_itf.h"
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "serial.h"

// ---- helpers ----------------------------------------------------------------

// A handle is one of our slots, in use, over a record whose tag still reads
// "PORT". The range test keeps a stray pointer from being read at all.
static RS_Port* _CheckHandle(HCOMM h)
{
    uintptr_t first = reinterpret_cast<uintptr_t>(&pOpenInfo[0]);
    uintptr_t at = reinterpret_cast<uintptr_t>(h);
    if (at < first || at - first >= sizeof pOpenInfo || (at - first) % sizeof(OpenInfo) != 0)
        return nullptr;
    if (!h->inUse || !h->port)
        return nullptr;
    if (std::memcmp(h->port->tag, "PORT", 4) != 0)
        return nullptr;
    return h->port;
}

enum : uint16_t {
    WAIT_SEND_TIME = 0xFFFF,   // WriteComm timeout: as long as the queued bytes take
    NO_THRESHOLD = 0xFFFF,     // a callback threshold that is never reached
    OPEN_COUNT_TOP = 0xFFFF,   // where _OpenCount stops
};

static uint16_t _Result(RS_Port* port, uint16_t code)
{
    port->lastError = code;
    return code;
}

// ---- open and close ---------------------------------------------------------

HCOMM OpenComm(uint16_t id, uint16_t* err)
{
    if (_OpenCount == 0)
        std::memset(pOpenInfo, 0, sizeof pOpenInfo);
    for (uint16_t g = 0; g < MAX_GROUP; g++) {
        RS_Group* grp = &RS_GroupArray[g];
        for (uint16_t i = 0; i < grp->portCount; i++) {
            RS_Port* port = &grp->ports[i];
            if (port->base != id)
                continue;
            if (port->slot != 0) {
                if (err)
                    *err = RS_ALREADYOPEN;
                return nullptr;
            }
            for (uint16_t s = 0; s < MAX_PORT; s++) {
                OpenInfo* slot = &pOpenInfo[s];
                if (slot->inUse)
                    continue;
                // An 8250 without a scratch register, or no UART at all,
                // does not hold the pattern.
                outp(port->base + UART_SCR, SCR_PROBE);
                if (inp(port->base + UART_SCR) != SCR_PROBE) {
                    if (err)
                        *err = RS_BADHANDLE;
                    return nullptr;
                }
                slot->inUse = 1;
                slot->group = grp;
                slot->port = port;
                port->slot = (uint8_t)(s + 1);
                // The count stops at its top: wrapping to 0 would make the
                // next open wipe the slots of ports still open.
                if (_OpenCount != OPEN_COUNT_TOP)
                    _OpenCount = _OpenCount + 1;
                port->lastError = RS_OK;
                port->txRunning = 0;
                port->hsMode = HS_NONE;
                if (err)
                    *err = RS_OK;
                return slot;
            }
            goto none;  // no free slot
        }
    }
none:
    if (err)
        *err = RS_NOPORT;
    return nullptr;
}

// Turns the UART's interrupts off first, so nothing below races the service.
static void _DetachPort(RS_Group* grp, RS_Port* port)
{
    outp(port->base + UART_IER, 0);
    if (port->flags & PF_ACTIVE) {
        port->flags &= ~PF_ACTIVE;
        grp->activeCount = grp->activeCount - 1;
        if (grp->activeCount == 0) {
            PhysMask(grp->irq);
            if (grp->oldVector)
                setvect(Irq2Int[grp->irq], grp->oldVector);
        }
    }
}

// Frees a ring the driver allocated and forgets it; a ring on the caller's
// storage stays as it is (the caller owns it).
static void _ReleaseQueue(RS_Port* port, RS_Queue* q, uint16_t present, uint16_t alloc)
{
    if ((port->flags & (present | alloc)) != (present | alloc))
        return;
    std::free(q->buffer);
    port->flags &= ~(present | alloc);
    std::memset(q, 0, sizeof *q);
}

uint16_t CloseComm(HCOMM h)
{
    RS_Port* port = _CheckHandle(h);
    if (!port)
        return RS_BADHANDLE;
    _DetachPort(h->group, port);
    _ReleaseQueue(port, &port->rxQueue, PF_RXQUEUE, PF_RXALLOC);
    _ReleaseQueue(port, &port->txQueue, PF_TXQUEUE, PF_TXALLOC);
    port->slot = 0;
    h->inUse = 0;
    h->group = nullptr;
    h->port = nullptr;
    return _Result(port, RS_OK);
}

// ---- set-up -----------------------------------------------------------------

enum { QUEUE_RX, QUEUE_TX };

// 1: ring present; 0: size 0, no ring; -1: allocation failed.
static int _SetQueue(RS_Port* port, uint16_t size, uint8_t* buffer, int which)
{
    RS_Queue* q = which == QUEUE_RX ? &port->rxQueue : &port->txQueue;
    uint16_t present = which == QUEUE_RX ? PF_RXQUEUE : PF_TXQUEUE;
    uint16_t alloc = which == QUEUE_RX ? PF_RXALLOC : PF_TXALLOC;
    q->count = 0;
    q->size = 0;
    q->writePos = 0;
    q->readPos = 0;
    if ((port->flags & (present | alloc)) == (present | alloc))
        std::free(q->buffer);
    q->buffer = nullptr;
    port->flags &= ~(present | alloc);
    if (size == 0)
        return 0;
    if (buffer) {
        q->buffer = buffer;
    } else {
        q->buffer = static_cast<uint8_t*>(std::malloc(size));
        if (!q->buffer)
            return -1;
        port->flags |= alloc;
    }
    q->size = size;
    port->flags |= present;
    return 1;
}

static void _ProgramPort(RS_Group* grp, RS_Port* port, bool setSpeed)
{
    uint16_t base = port->base;
    outp(base + UART_LCR, (uint8_t)(port->parity | port->dataBits | port->stopBits));
    if (setSpeed) {
        uint16_t divisor = port->clock / port->speed;
        uint8_t lcr = inp(base + UART_LCR) & ~LCR_DLAB;
        outp(base + UART_LCR, lcr | LCR_DLAB);
        outp(base + UART_DLL, (uint8_t)divisor);
        outp(base + UART_DLM, (uint8_t)(divisor >> 8));
        outp(base + UART_LCR, lcr);
    }
    // Trigger level 1: the receive interrupt comes with the first byte, and
    // the FIFO holds whatever arrives before the service reads it.
    outp(base + UART_FCR, FCR_ENABLE | FCR_CLEAR_RX | FCR_CLEAR_TX | FCR_TRIGGER_1);
    port->flags |= PF_FIFO;
    if ((inp(base + UART_IIR) & IIR_FIFO) != IIR_FIFO) {
        port->flags &= ~PF_FIFO;  // a 16450 or 8250: no FIFO
        outp(base + UART_FCR, 0);
    }
    if (grp->activeCount == 0) {
        grp->oldVector = getvect(Irq2Int[grp->irq]);
        setvect(Irq2Int[grp->irq], grp->isr);
    }
    grp->activeCount = grp->activeCount + 1;
    port->flags |= PF_ACTIVE;
    while (inp(base + UART_LSR) & LSR_DR)
        (void)inp(base + UART_RBR);

    uint16_t flags = save_flags();
    disable();
    outp(base + UART_MCR, inp(base + UART_MCR) | MCR_OUT2);
    outp(base + UART_IER, IER_RUN);
    // Clear whatever the UART had latched before its interrupts came on.
    (void)inp(base + UART_MSR);
    (void)inp(base + UART_LSR);
    (void)inp(base + UART_RBR);
    PhysUnMask(grp->irq);
    restore_flags(flags);
}

uint16_t SetupComm(HCOMM h, const RS_Setup* setup)
{
    RS_Port* port = _CheckHandle(h);
    if (!port)
        return RS_BADHANDLE;
    if (!setup || setup->version != RS_SETUP_VERSION || setup->size != RS_SETUP_SIZE)
        return _Result(port, RS_BADSETUP);
    RS_Group* grp = h->group;
    _DetachPort(grp, port);

    bool setSpeed = false;
    if (setup->mask & RSM_SPEED) {
        if (setup->speed > port->clock)
            return _Result(port, RS_SPEEDHIGH);
        if (setup->speed == 0 || port->clock % setup->speed != 0)
            return _Result(port, RS_BADSPEED);
        port->speed = setup->speed;
        setSpeed = true;
    }
    if (setup->mask & RSM_PARITY)
        port->parity = setup->parity;
    if (setup->mask & RSM_DATABITS)
        port->dataBits = setup->dataBits;
    if (setup->mask & RSM_STOPBITS)
        port->stopBits = setup->stopBits;
    if (setup->mask & RSM_HSMODE) {
        if (setup->hsMode < HS_FIRST || setup->hsMode > HS_LAST)
            return _Result(port, RS_BADHSMODE);
        port->hsMode = setup->hsMode;
    }
    if (setup->mask & RSM_RXQUEUE) {
        int r = _SetQueue(port, setup->rxSize, setup->rxBuffer, QUEUE_RX);
        if (r < 0)
            return _Result(port, RS_NOMEMORY);
        if (r == 0)
            return _Result(port, RS_RXSIZE0);
    }
    if (setup->mask & RSM_TXQUEUE) {
        if (_SetQueue(port, setup->txSize, setup->txBuffer, QUEUE_TX) < 0)
            return _Result(port, RS_NOMEMORY);
    }
    _ProgramPort(grp, port, setSpeed);

    uint16_t flags = save_flags();
    disable();
    RX_HS_Control(port);
    restore_flags(flags);
    return _Result(port, RS_OK);
}

// ---- data -------------------------------------------------------------------

uint16_t WriteComm(HCOMM h, const uint8_t* data, int16_t count, uint16_t* written, uint16_t timeout)
{
    RS_Port* port = _CheckHandle(h);
    if (!port)
        return RS_BADHANDLE;
    if (!(port->flags & PF_ACTIVE))
        return _Result(port, RS_NOTSETUP);
    if (written)
        *written = 0;
    if (count < 0 || !data)
        count = 0;  // nothing to send; a negative count would run the copy wild

    RS_Queue* q = &port->txQueue;
    uint16_t n = 0;
    if (port->flags & PF_TXQUEUE) {
        // Behind our back the service only lowers count, so this room is a
        // lower bound: the copy never overwrites a byte not yet sent.
        uint16_t room = q->size - q->count;
        if (room > 0) {
            n = room < (uint16_t)count ? room : (uint16_t)count;
            uint16_t first = q->size - q->writePos;
            if (first > n)
                first = n;
            std::memcpy(q->buffer + q->writePos, data, first);
            if (n > first) {
                std::memcpy(q->buffer, data + first, n - first);
                q->writePos = n - first;
            } else {
                q->writePos = q->writePos + n;
            }
            if (q->writePos > q->size)
                return _Result(port, RS_TXOVERRUN);
            disable();
            q->count = q->count + n;
        } else {
            disable();
        }
    } else {
        // Direct mode: the caller's bytes are sent in place.
        disable();
        q->buffer = const_cast<uint8_t*>(data);
        q->size = (uint16_t)count;
        q->count = (uint16_t)count;
        q->readPos = 0;
        q->writePos = 0;
        n = (uint16_t)count;
    }
    enable();

    uint16_t flags = save_flags();
    disable();
    if (q->count >= port->txThreshold)
        port->eventBits &= ~EV_TXFIRED;
    _KickTx(port);
    restore_flags(flags);

    if (written)
        *written = n;
    if (timeout == 0)
        return _Result(port, RS_OK);

    uint32_t wait;
    if (timeout == WAIT_SEND_TIME) {
        // The queued bytes at 10 bits a byte; a port never given a speed is
        // timed at the slowest one rather than divided by zero.
        uint32_t speed = port->speed ? port->speed : 1;
        wait = (uint32_t)q->count * 100u / speed;
    } else {
        wait = timeout;
    }
    wait += 5;
    while (port->txRunning && wait > 0) {
        delay(1);
        wait--;
    }
    if (port->txRunning) {
        flags = save_flags();
        disable();
        if (written) {
            int32_t left = (int32_t)count - (int32_t)q->count;
            *written = left > 0 ? (uint16_t)left : 0;
            _StopTx(port);
        }
        restore_flags(flags);
        return _Result(port, RS_TIMEOUT);
    }
    return _Result(port, RS_OK);
}

uint16_t ReadComm(HCOMM h, uint8_t* dest, int16_t count, uint16_t* read, uint16_t timeout)
{
    RS_Port* port = _CheckHandle(h);
    if (!port)
        return RS_BADHANDLE;
    if (port->flags == 0)
        return _Result(port, RS_NOTSETUP);
    if (!dest)
        count = 0;

    RS_Queue* q = &port->rxQueue;
    uint16_t n = 0;
    if (count > 0) {
        for (uint16_t waits = 0; q->count < (uint16_t)count && waits < timeout; waits++)
            delay(1);
        uint16_t have = q->count;
        if (have > 0) {
            n = have < (uint16_t)count ? have : (uint16_t)count;
            uint16_t first = q->size - q->readPos;
            if (first > n)
                first = n;
            std::memcpy(dest, q->buffer + q->readPos, first);
            if (n > first) {
                std::memcpy(dest + first, q->buffer, n - first);
                q->readPos = n - first;
            } else {
                q->readPos = q->readPos + n;
            }
            uint16_t flags = save_flags();
            disable();
            q->count = q->count - n;
            if (q->count < port->rxThreshold)
                port->eventBits &= ~EV_RXFIRED;
            restore_flags(flags);
        }
    }
    if (read)
        *read = n;

    uint16_t flags = save_flags();
    disable();
    uint16_t errors = port->errorBits;  // taken and cleared as one step
    port->errorBits = 0;
    uint16_t code;  // one call reports one error: the lowest bit wins
    if (errors & RSE_RXDROPPED)
        code = RS_RXDROPPED;
    else if (errors & RSE_OVERRUN)
        code = RS_OVERRUN;
    else if (errors & RSE_PARITY)
        code = RS_PARITY;
    else if (errors & RSE_FRAMING)
        code = RS_FRAMING;
    else if (errors & RSE_BREAK)
        code = RS_BREAK;
    else
        code = (count > 0 && n < (uint16_t)count && timeout != 0) ? RS_TIMEOUT : RS_OK;
    port->lastError = code;
    // The read may have made room: RTS back on. Done with interrupts off so
    // that the service cannot drop RTS between our read and write of MCR.
    RX_HS_Control(port);
    restore_flags(flags);
    return code;
}

uint16_t PurgeComm(HCOMM h, uint16_t queue)
{
    RS_Port* port = _CheckHandle(h);
    if (!port)
        return RS_BADHANDLE;
    uint16_t flags = save_flags();
    disable();
    if (queue == 0) {
        _StopTx(port);
        port->txQueue.count = 0;
        port->txQueue.readPos = 0;
        port->txQueue.writePos = 0;
    } else if (queue == 1) {
        port->eventBits &= ~EV_RXFIRED;
        port->rxQueue.count = 0;
        port->rxQueue.readPos = 0;
        port->rxQueue.writePos = 0;
    } else {
        restore_flags(flags);
        return _Result(port, RS_BADQUEUE);
    }
    restore_flags(flags);
    return _Result(port, RS_OK);
}

// ---- control and callbacks --------------------------------------------------

enum EscAction : uint8_t { ESC_CLEAR_MCR, ESC_SET_MCR, ESC_TEST_MCR, ESC_TEST_MSR, ESC_RXCOUNT };

struct EscapeEntry {
    uint32_t code;      // the function code
    EscAction action;   // what it does
    uint8_t bit;        // the MCR or MSR bit it concerns
};

static const EscapeEntry _EscapeTable[9] = {
    { 1, ESC_CLEAR_MCR, MCR_DTR },
    { 2, ESC_SET_MCR, MCR_DTR },
    { 3, ESC_TEST_MCR, MCR_DTR },
    { 4, ESC_CLEAR_MCR, MCR_RTS },
    { 5, ESC_SET_MCR, MCR_RTS },
    { 6, ESC_TEST_MCR, MCR_RTS },
    { 7, ESC_TEST_MSR, MSR_CTS },
    { 8, ESC_TEST_MSR, MSR_DSR },
    { 16, ESC_RXCOUNT, 0 },
};

uint16_t EscapeCommFunction(HCOMM h, uint32_t function, uint32_t value, uint16_t* result)
{
    RS_Port* port = _CheckHandle(h);
    if (!port)
        return RS_BADHANDLE;
    const EscapeEntry* e = nullptr;
    for (const EscapeEntry& cand : _EscapeTable)
        if (cand.code == function)
            e = &cand;
    if (!e)
        return _Result(port, RS_BADFUNC);

    uint16_t mcr = port->base + UART_MCR;
    uint16_t flags = save_flags();
    disable();  // the service rewrites MCR for RTS/CTS
    switch (e->action) {
    case ESC_CLEAR_MCR:
        outp(mcr, inp(mcr) & ~e->bit);
        break;
    case ESC_SET_MCR:
        outp(mcr, inp(mcr) | e->bit);
        break;
    case ESC_TEST_MCR:
        if (result)
            *result = (inp(mcr) & e->bit) ? 1 : 0;
        break;
    case ESC_TEST_MSR:
        if (result)
            *result = (inp(port->base + UART_MSR) & e->bit) ? 1 : 0;
        break;
    case ESC_RXCOUNT:
        if (result)
            *result = port->rxQueue.count;
        break;
    }
    restore_flags(flags);
    return _Result(port, RS_OK);
}

// The two threshold callbacks: the same checks and storing. A receive
// threshold above the ring would never be reached and is cut to its size; a
// transmit one is cut only where the ring is the driver's own. The transmit
// event is armed only while the ring holds at least the threshold, so that a
// drain to it can fire.
static uint16_t _SetCallback(HCOMM h, bool tx, uint16_t threshold, CommCallback cb, uint32_t user)
{
    RS_Port* port = _CheckHandle(h);
    if (!port)
        return RS_BADHANDLE;
    if (port->flags == 0)
        return _Result(port, RS_NOTSETUP);
    if (!cb)
        threshold = NO_THRESHOLD;
    if (!tx && threshold > port->rxQueue.size)
        threshold = port->rxQueue.size;
    if (tx && cb && (port->flags & PF_TXQUEUE) && threshold > port->txQueue.size)
        threshold = port->txQueue.size;
    uint16_t flags = save_flags();
    disable();
    if (tx) {
        port->txCallback = cb;
        port->txUser = user;
        port->txThreshold = threshold;
        if (port->txQueue.count < threshold)
            port->eventBits |= EV_TXFIRED;
        else
            port->eventBits &= ~EV_TXFIRED;
    } else {
        port->rxCallback = cb;
        port->rxUser = user;
        port->rxThreshold = threshold;
    }
    restore_flags(flags);
    return _Result(port, RS_OK);
}

uint16_t SetReadCallback(HCOMM h, uint16_t threshold, CommCallback cb, uint32_t user)
{
    return _SetCallback(h, false, threshold, cb, user);
}

uint16_t SetWriteCallback(HCOMM h, uint16_t threshold, CommCallback cb, uint32_t user)
{
    return _SetCallback(h, true, threshold, cb, user);
}

uint16_t GetLastCommError(HCOMM h)
{
    RS_Port* port = _CheckHandle(h);
    if (!port)
        return RS_BADHANDLE;
    uint16_t code = port->lastError;
    port->lastError = RS_OK;
    return code;
}
