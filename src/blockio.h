// BLOCKIO: frames blocks with a CRC, sends them and waits for the answer
// byte, repeats them, and finds, checks and delivers received blocks. Calls
// LOWLVLIO and the protocol library.
#pragma once
#include <cstdint>
#include "wire/protocol.h"

// Answer and reply bytes on the cable.
enum : uint8_t {
    ANS_ESC = wire::ans::Done,         // done / accepted
    ANS_FAILED = wire::ans::Failed,    // not carried out
    ANS_REFUSED = wire::ans::Refused,  // refused, or the stop of a transfer
    ANS_WAIT = wire::ans::Wait,        // interim: the final answer follows
    ANS_AGAIN = wire::ans::Again,      // damaged block: send it again
    ANS_START = wire::ans::Start,      // the receiving side of a stream is ready
};

// Status letters of ReceiveNextBlock (the codes ABORT, RECVERR, CRCERR, TIMEOUT).
enum : uint8_t { RB_ABORT = wire::cmd::Abort, RB_RECVERR = wire::cmd::RecvErr, RB_CRCERR = wire::cmd::CrcErr,
                 RB_TIMEOUT = wire::cmd::Timeout };

// Block marks and kinds.
enum : uint8_t { BLK_MARK1 = wire::kMark1, BLK_MARK2 = wire::kMark2, BLK_TYPE_H = wire::kTypeHeader,
                 BLK_SIZE = wire::cmd::Size, BLK_BODY = wire::cmd::Body, BLK_EOF = wire::cmd::Eof,
                 BLK_CHECKSUM = wire::cmd::Checksum };  // CHECKSUM's answer carries its own letter

// SendNextBlock's outcomes besides the answer bytes ANS_ESC, ANS_AGAIN,
// ANS_REFUSED and ANS_FAILED.
enum : uint8_t {
    SB_USERSTOP = 0,    // the operator asked to stop
    SB_NOANSWER = 1,    // a send failed or timed out, or no usable answer came
};

uint8_t SendNextBlock(uint8_t cmd, const uint8_t* body, uint32_t len, uint8_t seq);
uint8_t SendNextBlockRetry10(uint8_t cmd, const uint8_t* body, uint16_t len, uint8_t seq);
uint8_t ReceiveNextBlock(uint8_t* buf, uint32_t maxbody, uint32_t* bodylen, uint8_t* type);
