// BLOCKIO: frames blocks with a CRC, sends them and waits for the answer
// byte, repeats them, and finds, checks and delivers received blocks. Calls
// LOWLVLIO and Crc16CalcBlock.
#pragma once
#include <cstdint>

// Answer and reply bytes on the cable.
enum : uint8_t {
    ANS_ESC = 27,       // done / accepted
    ANS_FAILED = 'U',   // not carried out
    ANS_REFUSED = 'I',  // refused, or the stop of a transfer
    ANS_WAIT = '<',     // interim: the final answer follows
    ANS_AGAIN = 'c',    // damaged block: send it again
    ANS_START = 'w',    // the receiving side of a stream is ready
};

// Status letters of ReceiveNextBlock (the codes ABORT, RECVERR, CRCERR, TIMEOUT).
enum : uint8_t { RB_ABORT = '1', RB_RECVERR = '2', RB_CRCERR = '3', RB_TIMEOUT = '4' };

// Block marks and kinds.
enum : uint8_t { BLK_MARK1 = 'F', BLK_MARK2 = 'T', BLK_TYPE_H = 'H',
                 BLK_SIZE = 's', BLK_BODY = 'b', BLK_EOF = 'e',
                 BLK_CHECKSUM = 'K' };  // CHECKSUM's answer carries its own letter

// SendNextBlock's outcomes besides the answer bytes ANS_ESC, ANS_AGAIN,
// ANS_REFUSED and ANS_FAILED.
enum : uint8_t {
    SB_USERSTOP = 0,    // the operator asked to stop
    SB_NOANSWER = 1,    // a send failed or timed out, or no usable answer came
};

uint8_t SendNextBlock(uint8_t cmd, const uint8_t* body, uint32_t len, uint8_t seq);
uint8_t SendNextBlockRetry10(uint8_t cmd, const uint8_t* body, uint16_t len, uint8_t seq);
uint8_t ReceiveNextBlock(uint8_t* buf, uint32_t maxbody, uint32_t* bodylen, uint8_t* type);
