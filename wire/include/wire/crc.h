// crc: the two checksums of the protocol. CRC-16 frames every block; CRC-32
// (zlib's, the one gzip and PNG use) is the whole-file checksum of CHECKSUM.
#pragma once
#include <cstddef>
#include <cstdint>

namespace wire {

// CRC-16/XMODEM over count bytes, continuing the register crc (0 to start).
uint16_t crc16(const uint8_t* data, size_t count, uint16_t crc = 0);
// CRC-32 over count bytes, continuing crc (0 to start).
uint32_t crc32(const uint8_t* data, size_t count, uint32_t crc = 0);

} // namespace wire
