// server: the program's entry, the command loop with its handlers, the
// console hooks of the core, and CopyFile.
#pragma once
#include <cstdint>

constexpr uint32_t ARG_MAX_BODY = 259;  // the largest command body the loop accepts
constexpr uint32_t ARG_HOST_MAX = 3 * ARG_MAX_BODY;  // that argument as a host name: a wire byte is at most 3 of UTF-8

extern bool looprunning;            // true while the command loop runs
extern char renamefromname[ARG_HOST_MAX + 1];  // argument of the last accepted RENFR, whole, as a host name

// The five steps of the program's run; main() of the host calls it.
int Server_Main(int argc, char* argv[]);
void MainReceiveFunction(void);
int CopyFile(const char* source, const char* target, int failIfExists, uint8_t* buffer);
// The first read-only drive ([Access]) whose files a call on this local path
// (C:\DIR) could change, or 0 for none.
char ReadOnlyDriveOf(const char* path);

// Console hooks of the core.
void ShowStatus(const char* text);
bool MessageLoop(void);
bool UserAbort(void);
void UpdateLastOp(const char* prefix, const char* name);
void ShowName(const char* name);
void AddCommandToHistory(bool success, const char* tag, const char* arg);
