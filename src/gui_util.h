// GUI_UTIL: the four console windows, LOG, the operator's keys, the
// critical-error handler, and the command table. Calls the conio console,
// the BIOS keyboard and video page, and Drive_List.
#pragma once
#include <array>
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

// Shows a message when level is at most ndeb: level 0 at every debug level,
// 1 status lines, 2 errors (a warning's text begins with "Warning"), 4
// information, 5 trace.
void LOG(uint16_t level, WinRec* win, int16_t col, int16_t row, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void Set_Win(WinRec* win);
void Draw_Win(WinRec* win);
void UpdatePercentBar(uint32_t done, uint32_t length);
// A listing, download or upload: Transfer_Begin before its stream,
// Transfer_End after it with the body bytes moved and how it ended
// ("completed", "stopped" or "failed"). In log mode the percentage is then
// shown at most every 10 % and 10 s (whichever comes later), and the end is
// one line with the command, the path, the bytes, the seconds and the rate.
void Transfer_Begin(void);
void Transfer_End(uint8_t code, const char* name, uint32_t bytes, const char* outcome);
// The loop's state line ("Status: Ready..." or "Status: Processing...") at its
// row of the status window, at every debug level; while the operator's end
// request stands on that same row, the request stays shown instead.
void UpdateStatusLine(const char* text);

// Rows of the status window's output area for the lines that change while the
// server runs. The 43- and 50-row screens have 17 and 22 rows there; the
// 25-row screen has 7, so its lines move up and the end request shares the
// state line's row.
struct StatRows {
    int16_t last_op;        // the last operation
    int16_t percent;        // "Completed: N%"
    int16_t status;         // "Status: Ready..." / "Status: Processing..."
    int16_t end_request;    // the standing end request
};
const StatRows& Stat_Rows(void);
enum { DEBUG_LEVEL_ROW = 4, DEBUG_LEVEL_TOP = 5 };  // + stops at the highest level in use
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
extern const std::array<CmdEntry, 23> Cmd_to_Text;
const char* GetCmdTxt(uint8_t code);
