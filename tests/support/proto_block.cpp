// proto_block: the peer's block builder and parser (see the header).
#include "tests/support/proto_block.h"

namespace proto {

// Turns commands and bodies into the bytes of a block, and such bytes back into a Block. The
// stream and command builders all go through block(), which adds the big-endian length and the
// CRCs; parse_block undoes that and checks both CRCs with the same crc16.
Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string text(const Bytes& data) { return std::string(data.begin(), data.end()); }

uint16_t crc16(const uint8_t* data, size_t len, uint16_t crc)
{
    for (size_t i = 0; i < len; i++) {
        // Each byte enters at the top of the register. From 0, the byte 0x01 gives 0x0100; seven
        // shifts make 0x8000, and the eighth drops the top bit and leaves 0x1021.
        crc ^= uint16_t(data[i] << 8);
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

Bytes block(uint8_t cmd, const Bytes& body, uint8_t type)
{
    // The length counts the whole block: 8 header bytes, the body and its 2 CRC bytes, so a 5-byte
    // body gives 15. A body must not exceed 65525 bytes to fit the field.
    uint16_t length = body.empty() ? 8 : uint16_t(body.size() + 10);
    Bytes b = {'F', 'T', type, cmd, uint8_t(length >> 8), uint8_t(length)};
    uint16_t hcrc = crc16(b.data(), 6);
    b.push_back(uint8_t(hcrc >> 8));
    b.push_back(uint8_t(hcrc));
    if (!body.empty()) {
        b.insert(b.end(), body.begin(), body.end());
        uint16_t bcrc = crc16(body.data(), body.size());
        b.push_back(uint8_t(bcrc >> 8));
        b.push_back(uint8_t(bcrc));
    }
    return b;
}

Bytes block(uint8_t cmd, const std::string& body, uint8_t type) { return block(cmd, bytes(body), type); }

Bytes size_block(const std::string& text)
{
    Bytes body = bytes(text);
    body.push_back(0);
    return block('s', body);
}

Bytes body_block(uint8_t seq, const Bytes& data) { return block('b', data, seq); }
Bytes eof_block() { return block('e'); }
Bytes command_block(uint8_t cmd, const std::string& arg) { return block(cmd, arg); }

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

size_t parse_block(const uint8_t* data, size_t len, Block* out)
{
    if (len < 8)
        return 0;
    uint16_t length = uint16_t(data[4] << 8 | data[5]);
    // A length below 10 has no room for a body and its CRC, and exactly 10 leaves a body of 0;
    // both span just the 8 header bytes.
    size_t body = length >= 10 ? length - 10u : 0u;
    size_t total = body ? 8 + body + 2 : 8;
    if (len < total)
        return 0;
    Block b;
    b.type = data[2];
    b.cmd = data[3];
    b.length = length;
    // A wrong CRC is recorded, not refused: the size is still returned, so the caller can step
    // over a damaged block.
    b.header_crc_ok = crc16(data, 6) == uint16_t(data[6] << 8 | data[7]);
    b.body.assign(data + 8, data + 8 + body);
    b.body_crc_ok = body == 0 || crc16(data + 8, body) == uint16_t(data[8 + body] << 8 | data[9 + body]);
    b.raw.assign(data, data + total);
    *out = std::move(b);
    return total;
}

} // namespace proto
