// SERTRANS: the transport calls of the command loop, the sender of listings
// and files, and the receiver of uploads. Calls BLOCKIO, LOWLVLIO, UTILS and
// the DOS file services.
#pragma once
#include <cstdint>

// Transport calls: one-line forwards into LOWLVLIO.
bool SerialConnect(uint16_t portid, uint16_t speed, int unused);
void SerialCloseConnection(void);
bool SerialConnected(void);
void SerialSendFlush(void);
int SerialSendChar(uint8_t byte);    // TimedSendChar with 5000 ms

struct ffblk;
// Starts the search of a directory listing; name is the client path of the
// directory (with its leading backslash, without a trailing one but for a
// drive root). 0 with *found telling whether ff holds a first entry (an
// existing, empty drive root has none), or the errno value that tells why
// the directory cannot be read: on DOS every other directory has its "."
// entry, so a search that finds nothing at all has failed.
int ListSearchStart(const char* name, ffblk* ff, bool* found);

// SerialSendFile's results.
// SEND_DECLINED: the client ended the stream on purpose ('I' in place of
// its start byte or an acknowledgement), as a reader does that has what it
// wanted.
enum { SEND_DONE = 0, SEND_STOPPED = 1, SEND_FAILED = 2, SEND_DECLINED = 4 };
// SerialReceiveFile's results, besides the status letters RB_ABORT, RB_RECVERR,
// RB_CRCERR and RB_TIMEOUT of the block receive.
enum { RECV_DONE = 0, RECV_STOPPED = 1, RECV_NO_START = 3, RECV_WRITE_FAILED = 5 };

// Body bytes acknowledged by the last SerialSendFile or SerialReceiveFile.
extern uint32_t transfer_bytes;
// Sender: SEND_DONE when everything was sent and acknowledged.
int SerialSendFile(int handle, const char* name, uint8_t* buffer, uint32_t start, bool sizeonly);
// The answer of CHECKSUM: waits for the client's start byte, reads length
// bytes from handle (positioned at the range's start) in BufferSize pieces,
// polling the keyboard between them, and sends one block with the CRC-32,
// length, size and date. SEND_DONE once the block was acknowledged.
int SerialSendChecksum(int handle, uint8_t* buffer, uint32_t length, uint32_t size, const char* date);
// The receiver sets the date of the size block on the file; false leaves the
// date the host gives it. Written by the command loop before each upload.
extern bool ReceiveSetsDate;
// Receiver: RECV_DONE when everything was received and stored.
int SerialReceiveFile(int handle, const char* name, uint8_t* buffer, uint32_t start);
// True for 'A'..'Z', the client's command letters.
bool IsCommand(uint8_t code);
