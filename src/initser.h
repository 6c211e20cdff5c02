// INITSER: start-up (settings, screen, services table, critical-error hook)
// and the drive list.
#pragma once
#include <cstdint>

struct ServiceRec {
    char name[17];      // alias, up to 16 characters, upper case
    char path[79];      // directory, up to 78 characters, upper case
};

extern char dump_file[80];          // DumpFile, as written
extern char PortName[6];            // Port as the file writes it
extern int16_t PortId;              // index into portnames/portIds, 0..3
extern int16_t portspeed;           // units of 100 baud
extern uint16_t BufferSize;         // 1024..31744
extern char CloseCmd[10];           // close name, empty: none
extern const char* const portnames[4];
extern const uint16_t portIds[4];
extern const char* const speednames[7];
extern const int16_t speedvalues[7];
extern ServiceRec* service;         // Serv_num entries, never freed
extern uint16_t Serv_num;

// [Access]: what the client may do. Each is written by start-up only.
extern uint32_t ReadOnlyDrives;     // ReadOnly=: bit n set for drive 'A' + n
extern char DisabledCmds[16];       // Disable=: the command letters refused, NUL-terminated
extern bool PublicListener;         // the line listens on an address other machines reach
// True for a [Ports] line "listen:HOST:PORT" whose HOST is not a loopback address.
bool ListensPublicly(const char* spec);

enum { DRIVE_PRESENT = 1, DRIVE_NETWORK = 2, DRIVE_CDROM = 4 };
extern uint8_t drive_char[26];      // flags for A..Z

void Init_Server(int argc, char* argv[]);
// The start-up screen: the text mode of ScreenMode (1 MONO, 2 BW80, 3 C80,
// others C4350), the four windows in their colours, the banner with the key
// help, and the settings (PortName, portspeed, BufferSize, ndeb) in the
// status window; the log window is left active.
void Draw_Screen(long mode);
void Drive_List(void);
void FindCDDrives(void);
