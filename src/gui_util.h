// GUI_UTIL: the four console windows, LOG, the operator's keys, the
// critical-error handler, and the command table. Calls the conio console,
// the BIOS keyboard and video page, and Drive_List.
#pragma once
#include <cstdint>
#include "platform/conio.h"

struct WinRec {
    int16_t left;         // left column, from 1
    int16_t top;          // top row, from 1; negative: a share of the screen height
    int16_t right;        // right column
    int16_t bottom;       // bottom row; negative: a share of the screen height
    int16_t text_color;   // 0..15 (+128 blink)
    int16_t back_color;   // 0..7
    int16_t cursor_on;    // nonzero: normal cursor while active
    int16_t framed;       // nonzero: double frame, output inside it
    int16_t frame_color;  // colour of the frame characters
    int16_t cur_x;        // saved cursor column in the output area
    int16_t cur_y;        // saved cursor row in the output area
};

extern WinRec help_win, stat_win, log_win, dbg_win;
extern WinRec* active_win;      // window receiving console output, or null
extern WinRec* prev_win;        // window active before the last Set_Win, or null
extern uint16_t ndeb;           // debug level, 1 at start; only + and - change it
extern text_info ti;            // the screen after start-up's mode change
extern int old_scrmode;         // text mode found at start
extern int16_t terminate;       // 1 once ESC was pressed; never cleared

void LOG(uint16_t level, WinRec* win, int16_t col, int16_t row, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void Set_Win(WinRec* win);
void Draw_Win(WinRec* win);
void UpdatePercentBar(uint32_t done, uint32_t length);
void Terminate_Server(void);
void Show_Help(void);           // the banner and the key help, into the active window

int Process_Key(void);
uint16_t getkey(void);
void Show_Status(void);
void List_Service(void);
int int24(int errval, int ax, int bp, int si);
// int24's answers: resume the system with Ignore or Fail, or return straight
// to the program with the failing call reporting error code 2.
enum { INT24_IGNORE = 0, INT24_FAIL = 3, INT24_RETURN_ERROR2 = 0x102 };

// The command table: 10-character names padded with blanks, then 5 NULs.
struct CmdEntry {
    char text[15];
    uint8_t code;
};
extern const CmdEntry Cmd_to_Text[22];
const char* GetCmdTxt(uint8_t code);
