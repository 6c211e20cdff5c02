// BLOCKIO: the block framing. Builds a block around a body (8-byte header
// "F" "T" type command length CRC, then the body and its CRC), sends it and
// waits for the peer's one-byte answer, repeats it when the peer reports it
// damaged or does not answer; on the receiving side finds a block on the
// line, checks it and delivers its command letter and body. Answering a
// received block is the caller's task. Keeps no state between calls. Calls
// LOWLVLIO, Crc16CalcBlock and ShowStatus.
//
// Divisions: header, send, receive.
#include "blockio.h"
#include <cstring>
#include "lowlvlio.h"
#include "server.h"
#include "utils.h"

// ---- header ------------------------------------------------------------------

namespace {

constexpr int HDR_LEN = 8;              // mark, mark, type, command, length (2), CRC (2)
constexpr uint16_t LEN_NOBODY = 8;      // block length of a block without a body
constexpr uint16_t LEN_OVERHEAD = 10;   // header and body CRC around a body
constexpr int32_t SEND_MS = 5000;       // each piece of a block, and the first answer byte
constexpr int32_t WAIT_MS = 60000;      // each answer byte after "<"
constexpr int32_t STRAY_MS = 100;       // each byte after one that is no answer
constexpr int32_t BODY_RUN_MS = 5000;   // each run of a received body
constexpr uint32_t BODY_RUN = 8192;     // bytes in one run of a received body
constexpr int32_t BODY_CRC_MS = 1000;   // the two body CRC bytes
constexpr int32_t DRAIN_MS = 250;       // silence that ends the drain after a bad header
constexpr int RETRIES = 10;             // repetitions after the first send

uint16_t get_be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
void put_be16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }

// The body CRC continues the header's register over the two header CRC bytes
// as they stand, then over the body; for a good header that equals the CRC
// of the body alone.
uint16_t body_crc(const uint8_t* hdr, const uint8_t* body, uint16_t n)
{
    uint16_t crc = Crc16CalcBlock(hdr, 6, 0);
    crc = Crc16CalcBlock(hdr + 6, 2, crc);
    return Crc16CalcBlock(body, n, crc);
}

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

// ---- send --------------------------------------------------------------------

uint8_t SendNextBlock(uint8_t cmd, const uint8_t* body, uint32_t len, uint8_t seq)
{
    if (!Connected())
        return ANS_FAILED;
    uint16_t n = uint16_t(len & 0xFFFF);

    uint8_t hdr[HDR_LEN];
    hdr[0] = BLK_MARK1;
    hdr[1] = BLK_MARK2;
    hdr[2] = cmd == BLK_BODY ? seq : uint8_t(BLK_TYPE_H);
    hdr[3] = cmd;
    put_be16(hdr + 4, n ? uint16_t(n + LEN_OVERHEAD) : LEN_NOBODY);
    put_be16(hdr + 6, Crc16CalcBlock(hdr, 6, 0));

    int r = TimedSendBytes(hdr, HDR_LEN, SEND_MS);
    if (r != LL_OK) {
        ShowStatus("Header Write error!");
        return failed(r);
    }
    if (n) {
        uint8_t crc[2];
        put_be16(crc, body_crc(hdr, body, n));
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
            LinkPause(1000);
            ClearOutputBuffer();
            ClearInputBuffer();
            ShowStatus("Timeout!");
            LinkPause(4000);
        }
        if ((out == ANS_AGAIN || out == SB_NOANSWER) && pass < RETRIES)
            continue;
        return out;
    }
}

// ---- receive -----------------------------------------------------------------

namespace {

// The first position k (0..5) where a header may start: "F" "T" and either the
// type "H" or the command "b"; bytes beyond the eighth count as not matching.
int find_header(const uint8_t* h)
{
    for (int k = 0; k <= 5; k++) {
        if (h[k] != BLK_MARK1 || h[k + 1] != BLK_MARK2)
            continue;
        if ((k + 2 < HDR_LEN && h[k + 2] == BLK_TYPE_H) || (k + 3 < HDR_LEN && h[k + 3] == BLK_BODY))
            return k;
    }
    return -1;
}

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
        int k = find_header(hdr);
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
    bool marks = hdr[0] == BLK_MARK1 && hdr[1] == BLK_MARK2;
    bool kind = hdr[2] == BLK_TYPE_H || hdr[3] == BLK_BODY;
    bool crc_ok = Crc16CalcBlock(hdr, 6, 0) == get_be16(hdr + 6);
    uint16_t blen = get_be16(hdr + 4);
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
    uint16_t n = blen < LEN_OVERHEAD ? 0 : uint16_t(blen - LEN_OVERHEAD);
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
        if (r != LL_OK || get_be16(crc) != body_crc(hdr, buf, n)) {
            ShowStatus("BAD CRC of body");
            return RB_CRCERR;
        }
    }
    return hdr[3];
}
