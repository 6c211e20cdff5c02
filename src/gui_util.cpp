// GUI_UTIL (stub until the module lands).
#include "src/gui_util.h"
WinRec help_win = {1, 1, 80, 6, 16, 1, 0, 1, 7, 0, 0};
WinRec stat_win = {40, 7, 80, -60, 0, 4, 0, 1, 0, 0, 0};
WinRec log_win = {1, 7, 39, -60, 9, 0, 1, 1, 7, 0, 0};
WinRec dbg_win = {1, -61, 80, -100, 9, 0, 1, 1, 7, 0, 0};
WinRec* active_win = nullptr;
WinRec* prev_win = nullptr;
uint16_t ndeb = 1;
text_info ti;
int old_scrmode = C80;
int16_t terminate = 0;
void LOG(uint16_t, WinRec*, int16_t, int16_t, const char*, ...) {}
void Set_Win(WinRec*) {}
void Draw_Win(WinRec*) {}
void UpdatePercentBar(uint32_t, uint32_t) {}
void Terminate_Server(void) {}
void Show_Help(void) {}
int Process_Key(void) { return terminate; }
uint16_t getkey(void) { return 0; }
void Show_Status(void) {}
void List_Service(void) {}
int int24(int, int, int, int) { return 3; }
const CmdEntry Cmd_to_Text[22] = {};
const char* GetCmdTxt(uint8_t) { return Cmd_to_Text[21].text; }
