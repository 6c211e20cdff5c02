// SER_ITF: the comm port operations over 8250/16450/16550 UARTs: open by base
// address, set up from an RS_Setup record, write and read through the rings
// that the interrupt service fills and drains, purge, modem lines, callbacks.
// Calls SERIAL (interrupt service, PIC masking) and the platform's port I/O,
// interrupt-state and vector calls.
#pragma once
#include <cstdint>

struct OpenInfo;                    // an open slot; its address is the handle
typedef OpenInfo* HCOMM;

// Result codes.
enum : uint16_t {
    RS_OK = 0x0001,
    RS_NOTSETUP = 0x8000,
    RS_ALREADYOPEN = 0x8001,
    RS_BADHANDLE = 0x8002,          // also: the UART failed the scratch-register test
    RS_BADSETUP = 0x8003,
    RS_NOMEMORY = 0x8004,
    RS_TXOVERRUN = 0x8005,
    RS_RXDROPPED = 0x8006,
    RS_OVERRUN = 0x8007,
    RS_PARITY = 0x8008,
    RS_FRAMING = 0x8009,
    RS_BREAK = 0x800A,
    RS_TIMEOUT = 0x800B,
    RS_BADSPEED = 0x800C,           // does not divide clock (also speed 0)
    RS_SPEEDHIGH = 0x800D,
    RS_BADHSMODE = 0x800E,
    RS_RXSIZE0 = 0x8012,
    RS_BADQUEUE = 0x8013,
    RS_BADFUNC = 0x8016,
    RS_NOPORT = 0x8017,
};

// The settings record. Under DOS its two buffer fields were
// 32-bit far pointers and the record 30 bytes long; `size` must still say 30.
struct RS_Setup {
    uint16_t version;   // must be 0x0101
    uint16_t size;      // must be RS_SETUP_SIZE
    uint16_t mask;      // RSM_* bits: which fields apply
    uint16_t reserved;  // not read
    uint16_t speed;     // units of 100 baud
    uint16_t parity;    // LCR bits 3..5
    uint16_t dataBits;  // LCR bits 0..1
    uint16_t stopBits;  // LCR bit 2
    int16_t hsMode;     // handshake mode HS_*
    uint16_t txSize;    // transmit ring bytes; 0: none
    uint8_t* txBuffer;  // caller's storage, or null: the driver allocates
    uint16_t rxSize;    // receive ring bytes; not 0 when RSM_RXQUEUE
    uint8_t* rxBuffer;  // caller's storage, or null
};
enum : uint16_t { RS_SETUP_VERSION = 0x0101, RS_SETUP_SIZE = 30 };

// Handshake modes (hsMode): what the driver does with the modem lines around
// a transmission, before each byte it sends, and on the receive side.
enum : int16_t {
    HS_NONE = -2,           // nothing; the mode OpenComm sets
    HS_ECHO_DROP = -1,      // bytes received while transmitting are dropped
    HS_DTR_TOGGLE = 0,      // DTR off while transmitting, on after a short pause
    HS_LINE_TURN = 1,       // DTR and RTS on while transmitting; after it OUT2 only, the echo drained
    HS_CTS_CHANGE = 2,      // each byte after a bounded wait for a CTS change
    HS_DSR = 3,             // a byte goes while DSR is on
    HS_CTS_DSR = 4,         // a byte goes while CTS and DSR are on
    HS_RTS_CTS = 5,         // RTS/CTS hardware flow control: the timed byte link's mode
    HS_FIRST = HS_NONE,
    HS_LAST = HS_RTS_CTS,
};
enum : uint16_t {
    RSM_SPEED = 0x01, RSM_PARITY = 0x02, RSM_DATABITS = 0x04, RSM_STOPBITS = 0x08,
    RSM_HSMODE = 0x10, RSM_TXQUEUE = 0x20, RSM_RXQUEUE = 0x80,
};

typedef void (*CommCallback)(HCOMM handle, uint32_t user, uint32_t event);
// The event a callback is called with.
enum : uint32_t {
    CE_RXTHRESHOLD = 1,     // the receive ring has filled to its threshold
    CE_TXTHRESHOLD = 2,     // the transmit ring has drained to its threshold
};

HCOMM OpenComm(uint16_t id, uint16_t* err);
uint16_t SetupComm(HCOMM h, const RS_Setup* setup);
uint16_t CloseComm(HCOMM h);
uint16_t WriteComm(HCOMM h, const uint8_t* data, int16_t count, uint16_t* written, uint16_t timeout);
uint16_t ReadComm(HCOMM h, uint8_t* dest, int16_t count, uint16_t* read, uint16_t timeout);
uint16_t PurgeComm(HCOMM h, uint16_t queue);      // 0 transmit, 1 receive
uint16_t EscapeCommFunction(HCOMM h, uint32_t function, uint32_t value, uint16_t* result);
uint16_t SetReadCallback(HCOMM h, uint16_t threshold, CommCallback cb, uint32_t user);
uint16_t SetWriteCallback(HCOMM h, uint16_t threshold, CommCallback cb, uint32_t user);
uint16_t GetLastCommError(HCOMM h);
