// BLOCKIO: the block framing. Builds a block around a body (8-byte header
// "F" "T" type command length CRC, then the body and its CRC), sends it and
// waits for the peer's one-byte answer, repeats it when the peer reports it
// damaged or does not answer; on the receiving side finds a block on the
// line, checks it and delivers its command letter and body. Answering a
// received block is the caller's task. Keeps no state between calls. Calls
// LOWLVLIO, the protocol library and ShowStatus.
//
// Divisions: header, send, receive.
#include "blockio.h"
#include <cstring>
#include "lowlvlio.h"
#include "server.h"

// ---- header -----------------------------------------------------------------

namespace {

constexpr int HDR_LEN = int(wire::kHeaderSize);   // mark, mark, type, command, length (2), CRC (2)
constexpr uint16_t LEN_NOBODY = wire::kLengthNoBody;
constexpr uint16_t LEN_OVERHEAD = wire::kLengthOverhead;
constexpr int32_t SEND_MS = wire::limits::kSendMs;
constexpr int32_t WAIT_MS = wire::limits::kWaitMs;
constexpr int32_t STRAY_MS = wire::limits::kStrayMs;
constexpr int32_t BODY_RUN_MS = wire::limits::kBodyRunMs;
constexpr uint32_t BODY_RUN = wire::limits::kBodyRun;
constexpr int32_t BODY_CRC_MS = wire::limits::kBodyCrcMs;
constexpr int32_t DRAIN_MS = wire::limits::kDrainMs;
constexpr int RETRIES = wire::limits::kRetries;

using wire::get_be16;
using wire::put_be16;

bool is_answer(uint8_t b)
{
    return b == ANS_ESC || b == ANS_AGAIN || b == ANS_REFUSED || b == ANS_FAILED;
}

// The outcome of a send or answer wait that failed.
uint8_t failed(int r)
{
    return r == LL_USERSTOP ? SB_USERSTOP : SB_NOANSWER;
}

} // namespace

// ---- send -------------------------------------------------------------------

uint8_t SendNextBlock(uint8_t cmd, const uint8_t* body, uint32_t len, uint8_t seq)
{
    if (!Connected())
        return ANS_FAILED;
    uint16_t n = uint16_t(len & 0xFFFF);

    uint8_t hdr[HDR_LEN];
    wire::encode_header(hdr, cmd, n, seq);

    int r = TimedSendBytes(hdr, HDR_LEN, SEND_MS);
    if (r != LL_OK) {
        ShowStatus("Header Write error!");
        return failed(r);
    }
    if (n) {
        uint8_t crc[2];
        put_be16(crc, wire::body_crc(body, n));
        // One call for the whole body: its 5000 ms cover all of it.
        r = TimedSendBytes(body, n, SEND_MS);
        if (r != LL_OK) {
            ShowStatus("Body Write error!");
            return failed(r);
        }
        r = TimedSendBytes(crc, 2, SEND_MS);
        if (r != LL_OK) {
            ShowStatus("CRC Write error!");
            return failed(r);
        }
    }

    uint8_t a = 0;
    r = TimedReceiveChar(&a, SEND_MS);
    if (r != LL_OK)
        return failed(r);
    while (a == ANS_WAIT) {             // busy: the real answer follows
        r = TimedReceiveChar(&a, WAIT_MS);
        if (r != LL_OK)
            return failed(r);
    }
    if (a == BLK_MARK1)
        return ANS_FAILED;              // the peer began a block of its own; it stays on the line
    while (!is_answer(a)) {
        uint8_t next = 0;
        r = TimedReceiveChar(&next, STRAY_MS);
        if (r != LL_OK)
            break;                      // stop with the byte held
        a = next;
    }
    if (is_answer(a))
        return a;
    return failed(r);
}

uint8_t SendNextBlockRetry10(uint8_t cmd, const uint8_t* body, uint16_t len, uint8_t seq)
{
    for (int pass = 0;; pass++) {
        uint8_t out = SendNextBlock(cmd, body, len, seq);
        if (!Connected())
            return ANS_FAILED;
        if (out == ANS_AGAIN) {
            ClearOutputBuffer();
            ClearInputBuffer();
            ShowStatus("GET CRC error");
        } else if (out == SB_NOANSWER) {
            // No usable answer: let the line settle before the next try.
            LinkPause(wire::limits::kPause1Ms);
            ClearOutputBuffer();
            ClearInputBuffer();
            ShowStatus("Timeout!");
            LinkPause(wire::limits::kPause2Ms);
        }
        if ((out == ANS_AGAIN || out == SB_NOANSWER) && pass < RETRIES)
            continue;
        return out;
    }
}

// ---- receive ----------------------------------------------------------------

namespace {

// After a bad header: take what the line still holds until it has been
// silent for 250 ms, so that the peer's next block starts clean. The
// operator's stop ends it early.
void drain_line(void)
{
    uint8_t junk[HDR_LEN];
    int r;
    do {
        uint32_t count = HDR_LEN;
        r = TimedReceiveBytes(junk, &count, DRAIN_MS);
    } while (r == LL_OK);
    if (r == LL_USERSTOP)
        return;
    do {
        r = TimedReceiveChar(junk, DRAIN_MS);
    } while (r == LL_OK);
}

} // namespace

uint8_t ReceiveNextBlock(uint8_t* buf, uint32_t maxbody, uint32_t* bodylen, uint8_t* type)
{
    if (!Connected())
        return RB_RECVERR;

    uint8_t hdr[HDR_LEN] = {};
    uint32_t count = HDR_LEN;
    int r = TimedReceiveBytes(hdr, &count, -1);
    if (r == LL_USERSTOP)
        return RB_ABORT;

    if (r == LL_OK) {
        int k = wire::find_header(hdr, HDR_LEN);
        if (k > 0) {
            ShowStatus("Try to fix header!");
            memmove(hdr, hdr + k, size_t(HDR_LEN - k));
            count = uint32_t(k);
            r = TimedReceiveBytes(hdr + HDR_LEN - k, &count, -1);
            if (r == LL_USERSTOP)
                return RB_ABORT;
        }
    }

    if (type)
        *type = hdr[2];

    bool received = r == LL_OK;
    wire::Header h = wire::decode_header(hdr);
    bool marks = h.marks, kind = h.kind, crc_ok = h.crc;
    uint16_t blen = h.length;
    bool len_ok = blen >= LEN_NOBODY && uint64_t(blen) <= uint64_t(maxbody) + LEN_OVERHEAD;

    if (!(received && marks && kind && crc_ok && len_ok)) {
        if (!received) {
            ShowStatus("Timeout!");
            if (buf)
                buf[0] = 0;
            return RB_TIMEOUT;
        }
        if (!marks)
            ShowStatus("Bad header!");
        else if (!crc_ok)
            ShowStatus("Bad CRC");
        else
            ShowStatus("Header bad");
        drain_line();
        return RB_CRCERR;
    }

    // Lengths 8, 9 and 10 all mean no body.
    uint16_t n = uint16_t(h.body_length());
    if (bodylen)
        *bodylen = n;
    // The header says how much is still to come: the body and its CRC.
    struct Expecting {
        ~Expecting() { ExpectBytes(0); }
    } expecting;
    if (n)
        ExpectBytes(uint32_t(n) + 2);
    for (uint32_t done = 0; done < n;) {
        uint32_t run = n - done < BODY_RUN ? n - done : BODY_RUN;
        count = run;
        r = TimedReceiveBytes(buf + done, &count, BODY_RUN_MS);
        if (r == LL_USERSTOP) {
            ShowStatus("Aborting...");
            return RB_ABORT;
        }
        if (r != LL_OK) {
            ShowStatus("Transfer error...");
            return Connected() ? RB_TIMEOUT : RB_RECVERR;
        }
        done += run;
    }

    if (n) {
        uint8_t crc[2] = {};
        count = 2;
        r = TimedReceiveBytes(crc, &count, BODY_CRC_MS);
        if (r == LL_USERSTOP)
            return RB_ABORT;
        if (r != LL_OK || get_be16(crc) != wire::body_crc(buf, n)) {
            ShowStatus("BAD CRC of body");
            return RB_CRCERR;
        }
    }
    return hdr[3];
}
