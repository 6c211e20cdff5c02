// LOWLVLIO: the timed byte link. Owns the one serial port, opens and closes
// it, and moves byte runs under time limits in milliseconds (negative: none),
// serving the keyboard while it waits. Calls only the comm port operations.
#pragma once
#include <cstdint>
#include "hdl/ser_itf.h"

extern HCOMM hSerialPort;       // the open port, or null; set by ConnectToPort, cleared by ClosePorts

// The long pauses of the repeat schedules (block resend, receive time-out) go
// through here: delay() itself, unless a test puts in a recorder that runs the
// schedule without the real seconds.
extern void (*LinkPause)(unsigned ms);

// Result codes of the timed operations.
enum {
    LL_OK = 0,        // everything moved
    LL_USERSTOP = 1,  // the operator asked to stop while the call waited
    LL_RXFAIL = 2,    // receive: not connected, port failure, or time ran out
    LL_TXFAIL = 3,    // send: not connected, port failure, or time ran out
};

bool ConnectToPort(uint16_t portid, uint16_t speed);
void ClosePorts(void);
bool Connected(void);
int TimedSendBytes(const uint8_t* buf, uint16_t count, int32_t timeout);
int TimedReceiveBytes(uint8_t* buf, uint32_t* count, int32_t timeout);
int TimedSendChar(uint8_t byte, int16_t timeout);
int TimedReceiveChar(uint8_t* byte, int32_t timeout);
// The receives that follow take n bytes of one block in all (0: the caller
// does not know how many will come). The line is told how many are still on
// their way, so that it waits for the last of them and no longer.
void ExpectBytes(uint32_t n);
void ClearInputBuffer(void);
void ClearOutputBuffer(void);
