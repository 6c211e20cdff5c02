// INITSER: start-up and the drive list (first version: the settings' defaults).
#include "src/initser.h"

char dump_file[80] = "";
char PortName[6] = "";
int16_t PortId = 0;
int16_t portspeed = 1152;
uint16_t BufferSize = 31744;
char CloseCmd[10] = "";
const char* const portnames[4] = {"COM1", "COM2", "COM3", "COM4"};
const uint16_t portIds[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
const char* const speednames[7] = {"115200", "57600", "38400", "19200", "9600", "4800", "2400"};
const int16_t speedvalues[7] = {1152, 576, 384, 192, 96, 48, 24};
ServiceRec* service = nullptr;
uint16_t Serv_num = 0;
uint8_t drive_char[26] = {};

void Init_Server(int, char*[]) {}
void Drive_List(void) {}
void FindCDDrives(void) {}
