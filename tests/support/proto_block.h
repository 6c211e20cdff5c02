// proto_block: blocks as the cable carries them, built and taken apart on the
// peer's side of the tests of the transfer protocol. The CRC here is the plain
// bitwise one, independent of the server's table, so a fault in either shows.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace proto {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t ESC = 27;

Bytes bytes(const std::string& text);
std::string text(const Bytes& data);

// CRC-16/XMODEM, bit by bit.
uint16_t crc16(const uint8_t* data, size_t len, uint16_t crc = 0);

// A whole block: header ("F" "T" type cmd length CRC), body, body CRC.
Bytes block(uint8_t cmd, const Bytes& body = {}, uint8_t type = 'H');
Bytes block(uint8_t cmd, const std::string& body, uint8_t type = 'H');
// The blocks of a stream: size (text and its NUL), body (seq as type), end of file.
Bytes size_block(const std::string& text);
Bytes body_block(uint8_t seq, const Bytes& data);
Bytes eof_block();
// A command block whose argument is text (no NUL, as the client sends it).
Bytes command_block(uint8_t cmd, const std::string& arg = "");

// Concatenation, for scripts that send several pieces at once.
Bytes operator+(Bytes a, const Bytes& b);

struct Block {
    uint8_t type = 0;
    uint8_t cmd = 0;
    uint16_t length = 0;        // the length field
    Bytes body;
    bool header_crc_ok = false;
    bool body_crc_ok = false;
    Bytes raw;                  // every byte of the block as it came
    bool ok() const { return header_crc_ok && body_crc_ok; }
};

// Takes a block from the start of data. Returns the bytes it spans, or 0 when
// the block is not complete yet. data[0] must be 'F'.
size_t parse_block(const uint8_t* data, size_t len, Block* out);

} // namespace proto
