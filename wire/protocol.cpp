// protocol: the command table's look-ups, the header codec, the listing line.
//
// Divisions: commands, blocks, listing lines.
#include "wire/protocol.h"
#include <cstdio>
#include <cstring>
#include <strings.h>
#include "wire/crc.h"

namespace wire {

// ---- commands ---------------------------------------------------------------

const Command* find_command(uint8_t code)
{
    for (const Command& c : kCommands)
        if (c.code == code)
            return &c;
    return nullptr;
}

const Command* command_named(const char* name, size_t length)
{
    // The length test comes first because strncasecmp alone would let "REN" match RENFR; name
    // needs no NUL.
    for (const Command& c : kCommands)
        if (strlen(c.name) == length && strncasecmp(c.name, name, length) == 0)
            return &c;
    return nullptr;
}

bool has_fact(uint8_t code, uint8_t fact)
{
    const Command* c = find_command(code);
    // Every bit asked for must be set: ChangesDrive | ChangesFrom holds for RENTO but not for
    // SEND.
    return c != nullptr && (c->facts & fact) == fact;
}

// ---- blocks -----------------------------------------------------------------

void encode_header(uint8_t* out, uint8_t command, size_t length, uint8_t seq)
{
    out[0] = kMark1;
    out[1] = kMark2;
    // seq goes out only in body blocks; for other commands it is ignored.
    out[2] = command == cmd::Body ? seq : kTypeHeader;
    out[3] = command;
    // A body of 100 bytes gives 110, and 65525 gives 65535, the most the field holds.
    put_be16(out + 4, length ? uint16_t(length + kLengthOverhead) : kLengthNoBody);
    // Comes last, since the CRC covers the six bytes written above.
    put_be16(out + 6, crc16(out, 6));
}

Header decode_header(const uint8_t* h)
{
    Header hd;
    hd.type = h[2];
    hd.command = h[3];
    hd.length = get_be16(h + 4);
    hd.marks = h[0] == kMark1 && h[1] == kMark2;
    // A body block has its sequence number as type, so there the command decides.
    hd.kind = h[2] == kTypeHeader || h[3] == cmd::Body;
    hd.crc = crc16(h, 6) == get_be16(h + 6);
    return hd;
}

int find_header(const uint8_t* h, size_t count)
{
    for (size_t k = 0; k + 1 < count && k <= 5; ++k) {
        if (h[k] != kMark1 || h[k + 1] != kMark2)
            continue;
        // Each test has its own bound, so "FTH" cut after three bytes still matches.
        if ((k + 2 < count && h[k + 2] == kTypeHeader) || (k + 3 < count && h[k + 3] == cmd::Body))
            return int(k);
    }
    return -1;
}

uint16_t body_crc(const uint8_t* body, size_t length)
{
    return crc16(body, length);
}

// ---- listing lines ----------------------------------------------------------

std::string listing_line(const char* name, bool directory, unsigned long size, const char* date,
                         unsigned attributes)
{
    char tail[64];
    // The name stays out of the buffer, so its length is not limited by tail.
    snprintf(tail, sizeof tail, "%s\t%lu\t%s\t%u\r\n", directory ? "\\" : "", size, date, attributes);
    return std::string(name) + tail;
}

} // namespace wire
