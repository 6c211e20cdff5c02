// protocol: what the server and the client say to each other over the line:
// the command letters and one table of their facts, the answer bytes, the
// block kinds and the 8-byte header, the time limits and repetition counts,
// and the listing line.
//
// Divisions: commands, answers, blocks, time limits, listing lines.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace wire {

// ---- commands ---------------------------------------------------------------

// Command letters of command blocks, the receiver statuses a server logs
// under a name of their own ('1' is also the ABORT command), and the block
// letters of a stream.
namespace cmd {
constexpr uint8_t Abort = '1', RecvErr = '2', CrcErr = '3', Timeout = '4';
constexpr uint8_t List = 'L', Get = 'G', Send = 'S', Delete = 'D', RenameFrom = 'F', RenameTo = 'T',
                  CopyTo = 'O', Mkdir = 'M', Connect = 'C', SetAttr = 'A', SetTime = 'I', Restart = 'R',
                  GetSize = 'Q', Overwrite = 'W', Checksum = 'K';
constexpr uint8_t Size = 's', Body = 'b', Eof = 'e';
} // namespace cmd

// What a command is, as both sides need to know it.
enum CommandFact : uint8_t {
    TakesPath = 1,          // its argument is a remote path
    ChangesDrive = 2,       // it changes the drive of the path its argument names
    ChangesFrom = 4,        // it changes the drive of the last RENFR's path too
    PathValue = 8,          // its argument is a path, a TAB and a value
    MayDisable = 16,        // [Access] Disable= may name it
    Carries = 32,           // a modifier: it serves the command that follows it
    KeepsCarry = 64,        // it does not use up what a modifier left for the next command
};

struct Command {
    uint8_t code;
    const char* name;       // as the log writes it
    uint8_t facts;          // CommandFact bits
};

// Every code that has a name, in the order the log's table lists them. A RENFR
// alone changes nothing: the RENTO that follows it does, on both sides; a
// copy changes only its target. A damaged block between a modifier and its
// command does not cancel the modifier.
inline constexpr Command kCommands[] = {
    {cmd::Abort, "ABORT", MayDisable},
    {cmd::RecvErr, "RECVERR", 0},
    {cmd::CrcErr, "CRCERR", KeepsCarry},
    {cmd::Timeout, "TIMEOUT", 0},
    {cmd::List, "LIST", TakesPath | MayDisable},
    {cmd::Get, "GET", TakesPath | MayDisable},
    {cmd::Send, "SEND", TakesPath | ChangesDrive | MayDisable},
    {cmd::Delete, "DELETE", TakesPath | ChangesDrive | MayDisable},
    {cmd::RenameFrom, "RENFR", TakesPath | MayDisable},
    {cmd::RenameTo, "RENTO", TakesPath | ChangesDrive | ChangesFrom | MayDisable},
    {cmd::CopyTo, "COPYTO", TakesPath | ChangesDrive | MayDisable},
    {cmd::Mkdir, "MKDIR", TakesPath | ChangesDrive | MayDisable},
    {cmd::Connect, "CONNECT", 0},
    {cmd::SetAttr, "SETATTR", TakesPath | ChangesDrive | PathValue | MayDisable},
    {cmd::SetTime, "SETTIME", TakesPath | ChangesDrive | PathValue | MayDisable},
    {cmd::Restart, "RESTART", Carries},
    {cmd::GetSize, "GETSIZE", TakesPath | MayDisable},
    {cmd::Overwrite, "OVERWRITE", Carries},
    {cmd::Checksum, "CHECKSUM", TakesPath | MayDisable},
    {cmd::Size, "SIZE", 0},
    {cmd::Body, "BODY", 0},
    {cmd::Eof, "EOF", 0},
};

// The entry of a code, or null for a code without one.
const Command* find_command(uint8_t code);
// The entry whose name is name, in any letter case, or null.
const Command* command_named(const char* name, size_t length);
// True when the code's entry has every bit of fact.
bool has_fact(uint8_t code, uint8_t fact);

// ---- answers ----------------------------------------------------------------

// Answer and reply bytes on the cable.
namespace ans {
constexpr uint8_t Done = 27;      // ESC: done, accepted
constexpr uint8_t Failed = 'U';   // not carried out
constexpr uint8_t Refused = 'I';  // refused, or the stop of a transfer
constexpr uint8_t Wait = '<';     // interim: the final answer follows
constexpr uint8_t Again = 'c';    // damaged block: send it again
constexpr uint8_t Start = 'w';    // the receiving side of a stream is ready
} // namespace ans

// ---- blocks -----------------------------------------------------------------

// A block: mark, mark, type, command, length (2), header CRC (2), then when
// the length is above 10 the body and its CRC. The type is 'H', or the
// sequence number of a body block. Lengths 8 to 10 mean no body.
constexpr uint8_t kMark1 = 'F', kMark2 = 'T', kTypeHeader = 'H';
constexpr size_t kHeaderSize = 8;
constexpr uint16_t kLengthNoBody = 8;     // block length of a block without a body
constexpr uint16_t kLengthOverhead = 10;  // header and body CRC around a body
constexpr size_t kMaxBody = 65525;        // the 16-bit length field holds body + 10

// Writes the 8 header bytes of a block whose body is length bytes (at most
// kMaxBody; 0 for none).
void encode_header(uint8_t* out, uint8_t command, size_t length, uint8_t seq = 0);

// What a header holds, and what is right about it.
struct Header {
    uint8_t type = 0;
    uint8_t command = 0;
    uint16_t length = 0;      // the block length field
    bool marks = false;       // "F" "T"
    bool kind = false;        // type 'H', or command 'b'
    bool crc = false;         // the header CRC matches
    // The length of the body that follows (0 for block lengths 8 to 10).
    size_t body_length() const { return length < kLengthOverhead ? 0 : length - kLengthOverhead; }
    // All of it sound, and the length no less than 8.
    bool good() const { return marks && kind && crc && length >= kLengthNoBody; }
};
Header decode_header(const uint8_t* h);

// Position 0 to 5 where a header seems to start among count bytes ("F" "T",
// then an 'H' type or a 'b' command), or -1. Bytes past count do not match.
int find_header(const uint8_t* h, size_t count);

// The CRC that follows a body on the wire: it continues the header's register
// over the two header CRC bytes, which brings it back to 0, so it is the
// body's CRC from 0.
uint16_t body_crc(const uint8_t* body, size_t length);

inline uint16_t get_be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline void put_be16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// ---- time limits ------------------------------------------------------------

// In milliseconds. The sender of a block waits send_ms for each piece it puts
// on the line and for the first answer byte, wait_ms for each one after '<'.
namespace limits {
constexpr int kSendMs = 5000;         // each piece of a block, and the first answer byte
constexpr int kWaitMs = 60000;        // the server: each answer byte after "<"
constexpr int kStrayMs = 100;         // each byte after one that is no answer
constexpr int kBodyRunMs = 5000;      // each run of a received body
constexpr unsigned kBodyRun = 8192;   // bytes in one run of a received body
constexpr int kBodyCrcMs = 1000;      // the two body CRC bytes
constexpr int kDrainMs = 250;         // silence that ends the drain after a bad header
constexpr int kPause1Ms = 1000;       // after a send without answer: pause, clear,
constexpr int kPause2Ms = 4000;       //   pause again, then repeat
constexpr int kRetries = 10;          // repetitions of a block after the first send
// The client's own.
constexpr int kClientWaitMs = 3600000;  // the final answer after '<' (a long copy)
constexpr int kStreamBlockMs = 25000;   // the next block of a stream (the server resends after about 10 s)
constexpr int kIdleMs = 3000;           // the next byte inside a block
constexpr int kStartMs = 10000;         // the server's start byte 'w' of an upload
constexpr int kConnectMs = 30000;       // the whole of connecting
} // namespace limits

// ---- listing lines ----------------------------------------------------------

// A listing line: "name TAB size TAB date TAB attributes CR LF", a directory's
// name with a "\" after it and the size 0; a root listing has "X:\" or
// "NAME\" lines, a drive line with the fields of a file line when it has
// attributes to show. date is 14 digits.
std::string listing_line(const char* name, bool directory, unsigned long size, const char* date,
                         unsigned attributes);

} // namespace wire
