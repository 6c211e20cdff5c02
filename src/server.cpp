// server: the program's run, the command loop that receives, logs, dispatches
// and answers the client's commands, the command handlers, CopyFile, and the
// console hooks of the core.
//
// Calls: INITSER (start-up, settings, services), SERTRANS (transport calls,
// sender, receiver), BLOCKIO (ReceiveNextBlock), UTILS, GUI_UTIL (LOG, keys),
// and the DOS file services.
//
// Divisions: state, console hooks, helpers, file-management handlers,
// transfer handlers, dispatch and the loop, access rules, CopyFile, the
// program's run.
#include "server.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

#include "platform/conio.h"
#include "platform/dosfs.h"
#include "platform/nls.h"
#include "blockio.h"
#include "gui_util.h"
#include "host.h"
#include "initser.h"
#include "sertrans.h"
#include "utils.h"
#include "wire/protocol.h"

// ---- state ------------------------------------------------------------------

bool looprunning = false;       // set when the port is open; cleared by ABORT, the close command, the loop's end
char renamefromname[ARG_HOST_MAX + 1] = "";  // whole argument of the last accepted RENFR; written only by RENFR

namespace {


char arg[ARG_HOST_MAX + 1];     // the current command's argument as a host name, terminated where its body ended
char argtail[ARG_MAX_BODY + 1]; // the body after the argument's NUL (CHECKSUM's length), kept apart from the name's conversion
uint32_t argtaillen;            // bytes in argtail, 0..ARG_MAX_BODY - 1
uint8_t code;                   // command letter (or receiver status) of the current block
uint8_t reply;                  // reply byte of the current block; 'U' until a handler sets it
char* argvalue;                 // SETATTR, SETTIME: the value after the argument's TAB, which is cut there; else null
std::string argvaluetext;       // argvalue's text, kept apart: expanding a service name moves the path's end over it
uint8_t* transfer;              // the transfer buffer, BufferSize bytes while the loop runs
uint32_t restartpos;            // restart offset for the next command, 0 = from the start
bool overwrite;                 // OVERWRITE given for the next command

} // namespace

// ---- console hooks ----------------------------------------------------------

void ShowStatus(const char* text)
{
    // The texts are fixed messages; "%s" keeps a stray per-cent sign from being
    // read as a conversion.
    LOG(5, &dbg_win, 0, 0, "%s", text);
}

bool MessageLoop(void)
{
    if (!kbhit())
        return false;
    return Process_Key() != 0;
}

bool UserAbort(void) { return MessageLoop(); }

void UpdateLastOp(const char* prefix, const char* name)
{
    size_t n = strlen(name);
    if (n <= 32)
        LOG(1, &stat_win, 1, Stat_Rows().last_op, "%s %s", prefix, name);
    else
        LOG(1, &stat_win, 1, Stat_Rows().last_op, "%s %7.7s...%22.22s", prefix, name, name + n - 22);
}

void ShowName(const char* name) {}

void AddCommandToHistory(bool success, const char* tag, const char* argtext) {}

// ---- helpers ----------------------------------------------------------------

namespace {

// The local path: the argument from its second character. An argument of
// fewer than two characters has none (its second byte is the terminator or
// lies past it).
const char* LocalPath(const char* a)
{
    return (a[0] != '\0' && a[1] != '\0') ? a + 1 : "";
}

// Form tests on a client path: a backslash, a drive letter, a colon, and with
// needRootSlash a backslash after the colon. Short-circuiting never reads past
// the terminator.
bool HasDriveForm(const char* a, bool needRootSlash)
{
    if (a[0] != '\\' || a[1] == '\0' || a[2] != ':')
        return false;
    return !needRootSlash || a[3] == '\\';
}

bool EqualNoCase(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        char ca = *a, cb = *b;
        if (ca >= 'a' && ca <= 'z') ca = char(ca - 'a' + 'A');
        if (cb >= 'a' && cb <= 'z') cb = char(cb - 'a' + 'A');
        if (ca != cb) return false;
        if (ca == '\0') return true;
    }
}

// True when [Access] Disable= names the command.
bool IsDisabled(uint8_t c)
{
    return c != 0 && strchr(DisabledCmds, c) != nullptr;
}

// A path that begins with a service's name stands for the directory the
// service names, in every path command: "\DOCS\A.TXT" is "\C:\DOCS\A.TXT"
// when DOCS=C:\DOCS. The name matches without regard to letter case, as a
// drive's names do. False when the result would not fit in size bytes.
bool ExpandService(char* a, size_t size)
{
    if (a[0] != '\\')
        return true;
    size_t n = strcspn(a + 1, "\\");
    for (uint16_t i = 0; i < Serv_num; ++i) {
        if (n == 0 || strlen(service[i].name) != n || strncasecmp(a + 1, service[i].name, n) != 0)
            continue;
        std::string full = std::string("\\") + service[i].path + (a + 1 + n);
        if (full.size() >= size)
            return false;
        memcpy(a, full.c_str(), full.size() + 1);
        return true;
    }
    return true;
}

// The close name in the argument's last component ends the server.
bool IsCloseCommand()
{
    const char* last = strrchr(arg, '\\');
    last = last ? last + 1 : arg;
    return CloseCmd[0] != '\0' && EqualNoCase(last, CloseCmd);
}

void SendReply() { SerialSendChar(reply); }

// A name that does not convert, as the log can show it: bytes past ASCII as \xNN.
std::string EscapedName(const char* name)
{
    std::string out;
    for (const char* p = name; *p; ++p) {
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02X", unsigned(uint8_t(*p)));
        out += uint8_t(*p) < 0x80 ? std::string(1, *p) : std::string(hex);
    }
    return out;
}

// How a stream ended, for the transfer's closing line: the sender's and the
// receiver's results agree on done and stopped; the receiver's ABORT status
// is the operator's stop too.
static_assert(int(SEND_DONE) == int(RECV_DONE) && int(SEND_STOPPED) == int(RECV_STOPPED) &&
                  int(SEND_DECLINED) != int(RECV_NO_START) && int(SEND_DECLINED) != int(RECV_WRITE_FAILED),
              "one outcome per result");
const char* Outcome(int result)
{
    if (result == SEND_DONE)
        return "completed";
    if (result == SEND_DECLINED)
        return "stopped by the client";
    return (result == SEND_STOPPED || result == RB_ABORT) ? "stopped" : "failed";
}

// ---- file-management handlers -----------------------------------------------

void Cmd_Delete()
{
    UpdateLastOp("Del >", arg);
    LOG(4, &dbg_win, 0, 0, "DEL: %s", arg);
    const char* path = LocalPath(arg);
    // DOS removes only an empty directory; a file that is not there is tried
    // as a directory, and errno tells of that last attempt.
    if (dos_unlink(path) == 0 || dos_rmdir(path) == 0)
        reply = ANS_ESC;
    else
        LOG(2, &dbg_win, 0, 0, "DEL: %s Failed! errno=%d ", arg, errno);
    SendReply();
}

void Cmd_Mkdir()
{
    if (IsCloseCommand()) {
        // The close name ends the server instead of making a directory.
        SerialSendChar(ANS_REFUSED);
        looprunning = false;
        return;
    }
    UpdateLastOp("Mkdir >", arg);
    if (HasDriveForm(arg, false)) {
        if (dos_mkdir(LocalPath(arg)) == 0)
            reply = ANS_ESC;
        else
            LOG(2, &dbg_win, 0, 0, "MKDIR: %s Failed! errno=%d", arg, errno);
    }
    SendReply();
}

void Cmd_RenameFrom()
{
    if (HasDriveForm(arg, true)) {
        // Kept whole: a cut name would rename a different file than the one named.
        utils::strlcpy(renamefromname, arg, sizeof renamefromname);
        reply = ANS_ESC;
    }
    SendReply();
}

// RENTO and COPYTO: '<' first, then the outcome; a single 'I' when the form
// test refuses.
void Cmd_RenameOrCopyTo()
{
    if (renamefromname[0] != '\\' || !HasDriveForm(arg, true)) {
        reply = ANS_REFUSED;
    } else if (SerialSendChar(ANS_WAIT) == 0) {
        if (code == 'T') {
            UpdateLastOp("Ren >", renamefromname);
            reply = dos_rename(LocalPath(renamefromname), LocalPath(arg)) == 0 ? ANS_ESC : ANS_REFUSED;
        } else {
            UpdateLastOp("Copy >", renamefromname);
            reply = CopyFile(LocalPath(renamefromname), LocalPath(arg), 1, transfer) ? ANS_ESC : ANS_REFUSED;
        }
    }
    SendReply();
}

void Cmd_Restart()
{
    restartpos = uint32_t(atol(arg));
    LOG(4, &dbg_win, 0, 0, "RESTART at %lu", (unsigned long)restartpos);
    SerialSendChar(ANS_ESC);
}

void Cmd_Overwrite()
{
    overwrite = true;
    LOG(4, &dbg_win, 0, 0, "Overwrite enabled");
    SerialSendChar(ANS_ESC);
}

// SETATTR and SETTIME: "\D:\path" TAB value, split before the access rules
// see the path.
char* ArgValue()
{
    return HasDriveForm(arg, true) ? argvalue : nullptr;
}

void Cmd_SetAttr()
{
    reply = ANS_REFUSED;
    if (char* value = ArgValue()) {
        unsigned attrib = unsigned(utils::atoi(value)) & 0x7F;
        ShowStatus("Change attributes");
        ShowName(arg);
        if (dos_setattr(LocalPath(arg), attrib) == 0)
            reply = ANS_ESC;
    }
    SendReply();
}

void Cmd_SetTime()
{
    reply = ANS_REFUSED;
    ftime ft{};
    char* value = ArgValue();
    if (value != nullptr && ConvertIsoDateToDateTime(value, &ft)) {
        ShowStatus("Change date/time");
        ShowName(arg);
        int h = dos_open(LocalPath(arg), DOS_RDWR);
        if (h >= 0) {
            if (dos_setftime(h, &ft) == 0)
                reply = ANS_ESC;
            dos_close(h);
        }
    }
    SendReply();
}

// ---- transfer handlers ------------------------------------------------------

void Cmd_List()
{
    bool valid = false;
    UpdateLastOp("List >", arg);
    if (strcmp(arg, "\\") == 0) {
        if (restartpos != 0)
            LOG(2, &dbg_win, 0, 0, "CMD_LIST:  Resume not supported!");
        else
            valid = true;
    } else {
        size_t len = strlen(arg);
        if (len <= 4) {
            valid = true;   // a drive root: no disk test
        } else {
            if (arg[len - 1] == '\\')
                arg[len - 1] = '\0';
            // Hidden and system directories are directories too: on this host
            // every dot-directory is hidden, and the listing shows them.
            ffblk f;
            if (dos_findfirst(LocalPath(arg), &f, FA_DIREC | FA_HIDDEN | FA_SYSTEM) == 0) {
                valid = (f.ff_attrib & FA_DIREC) != 0;
                dos_findclose(&f);
            }
        }
    }
    bool unreadable = false;
    if (valid && strcmp(arg, "\\") != 0) {
        // A directory that cannot be read is a failure, not an empty listing:
        // say so before any stream, so the client does not take it for one.
        ffblk f;
        bool found = false;
        if (int e = ListSearchStart(arg, &f, &found)) {
            LOG(2, &dbg_win, 0, 0, "LIST: %s cannot be read  errno=%d", arg, e);
            valid = false;
            unreadable = true;
        } else if (found) {
            dos_findclose(&f);
        }
    }
    if (valid) {
        LOG(4, &dbg_win, 0, 0, "LIST valid...");
        reply = ANS_ESC;
    }
    int r = SerialSendChar(reply);
    if (r == 0 && reply == ANS_ESC) {
        Transfer_Begin();
        int result = SerialSendFile(-1, arg, transfer, restartpos, false);
        Transfer_End(code, arg, transfer_bytes, Outcome(result));
    } else if (r != 0)
        LOG(2, &dbg_win, 0, 0, "LIST: Error %d", r);
    else if (!unreadable)
        LOG(2, &dbg_win, 0, 0, "LIST: Error %s not found  ", arg);
}

// GET and GETSIZE share one handler; only GET shows the last operation.
void Cmd_Get()
{
    if (code == 'G')
        UpdateLastOp("Get >", arg);
    int h = -1;
    if (strcmp(arg, "\\") == 0) {
        LOG(2, &dbg_win, 0, 0, "%s is not a file!...", arg);
    } else {
        h = dos_open(LocalPath(arg), DOS_RDONLY);
        if (h >= 0 && restartpos > 0 && dos_lseek(h, long(restartpos), SEEK_SET) < 0) {
            dos_close(h);
            h = -1;
        }
        int saved = errno;
        if (h >= 0 && dos_filelength(h) > long(UINT32_MAX)) {
            // The size block announces a 32-bit length; a larger file cannot be
            // sent without lying about its size.
            LOG(2, &dbg_win, 0, 0, "GET: %s is 4 GiB or larger and cannot be sent", arg);
            dos_close(h);
            h = -1;
        } else if (h < 0) {
            LOG(2, &dbg_win, 0, 0, "GET: Failed.  errno=%d ", saved);
        } else {
            LOG(4, &dbg_win, 0, 0, "GET: valid... ");
            reply = ANS_ESC;
        }
    }
    int r = SerialSendChar(reply);
    if (r == 0 && reply == ANS_ESC) {
        ShowName(arg);
        Transfer_Begin();
        int result = SerialSendFile(h, arg, transfer, restartpos, code == 'Q');
        if (code == 'G')
            Transfer_End(code, arg, transfer_bytes, Outcome(result));
    } else if (r != 0) {
        LOG(2, &dbg_win, 0, 0, "GET: Error %d in %s ", r, arg);
    }
    if (h >= 0)
        dos_close(h);
}

void Cmd_Send()
{
    UpdateLastOp("Put >", arg);
    const char* path = LocalPath(arg);
    int h = -1;
    bool exists = dos_access(path) == 0;
    if (restartpos == 0 && !overwrite && exists) {
        LOG(2, &dbg_win, 0, 0, "PUT: File %s already exist", path);
        reply = ANS_REFUSED;
    } else if (restartpos == 0 && exists && IsDisabled('D')) {
        LOG(2, &dbg_win, 0, 0, "SEND %s refused: replacing a file needs DELETE, which is disabled on this server", arg);
    } else {
        // A restart continues an existing file; otherwise the file starts anew.
        h = restartpos != 0 ? dos_open(path, DOS_WRONLY) : dos_creat(path, 0);
        long length = h >= 0 && restartpos != 0 ? dos_filelength(h) : 0;
        if (h < 0) {
            LOG(2, &dbg_win, 0, 0, "PUT: Open/Create %s failed! errno=%d ", arg, errno);
        } else if (restartpos != 0 && (length < 0 || restartpos > uint64_t(length))) {
            // Continuing past the end would leave a hole of zeros in the file.
            LOG(2, &dbg_win, 0, 0, "PUT: restart at %lu is past the end of %s (%ld bytes)",
                (unsigned long)restartpos, arg, length);
        } else if (restartpos < uint64_t(length) && IsDisabled('D')) {
            LOG(2, &dbg_win, 0, 0, "SEND %s refused: writing over a file's bytes needs DELETE, which is "
                "disabled on this server", arg);
        } else if (restartpos != 0 && dos_lseek(h, long(restartpos), SEEK_SET) < 0) {
            LOG(2, &dbg_win, 0, 0, "PUT: Seek for restart failed! errno=%d ", errno);
        } else {
            LOG(4, &dbg_win, 0, 0, "PUT valid...");
            reply = ANS_ESC;
        }
        if (reply != ANS_ESC && h >= 0) {
            dos_close(h);
            h = -1;
        }
    }
    int r = SerialSendChar(reply);
    if (r == 0 && reply == ANS_ESC) {
        ShowName(arg);
        Transfer_Begin();
        // The size block's date is a SETTIME of its own.
        ReceiveSetsDate = !IsDisabled('I');
        int result = SerialReceiveFile(h, arg, transfer, restartpos);
        Transfer_End(code, arg, transfer_bytes, Outcome(result));
    } else if (r != 0) {
        LOG(2, &dbg_win, 0, 0, "PUT: Error %d", r);
    }
    if (h >= 0)
        dos_close(h);
}

// The length that may follow CHECKSUM's path after its NUL: decimal digits up
// to the next NUL or the body's end. *want stays as it is when none is given
// (no text after the NUL); false when the text is not a 32-bit number.
bool ChecksumLength(uint64_t* want)
{
    const char* p = argtail;
    const char* end = argtail + argtaillen;
    if (p >= end || *p == '\0')
        return true;
    uint64_t n = 0;
    for (; p < end && *p != '\0'; p++) {
        if (*p < '0' || *p > '9' || (n = n * 10 + uint64_t(*p - '0')) > UINT32_MAX)
            return false;
    }
    *want = n;
    return true;
}

// CHECKSUM: the CRC-32 of a range of a file. The range starts at the restart
// offset; a length may follow the path after its NUL, as decimal digits, and
// without one the range runs to the file's end. A range past the end is cut
// there (it may be empty). Reads nothing before the reply, so it comes at
// once; the sum follows as one block.
void Cmd_Checksum()
{
    UpdateLastOp("Sum >", arg);
    uint64_t want = UINT64_MAX;
    if (!ChecksumLength(&want)) {
        LOG(2, &dbg_win, 0, 0, "CHECKSUM: %s: the length is not a number of 32 bits", arg);
        SerialSendChar(ANS_REFUSED);
        return;
    }
    int h = -1;
    long size = -1;
    char date[15] = "";
    if (strcmp(arg, "\\") == 0) {
        LOG(2, &dbg_win, 0, 0, "%s is not a file!...", arg);
    } else if ((h = dos_open(LocalPath(arg), DOS_RDONLY)) < 0) {
        LOG(2, &dbg_win, 0, 0, "CHECKSUM: Failed.  errno=%d ", errno);
    } else if ((size = dos_filelength(h)) < 0 || size > long(UINT32_MAX)) {
        LOG(2, &dbg_win, 0, 0, "CHECKSUM: %s has no size of 32 bits", arg);
    } else if (restartpos < uint64_t(size) && dos_lseek(h, long(restartpos), SEEK_SET) < 0) {
        LOG(2, &dbg_win, 0, 0, "CHECKSUM: Seek failed.  errno=%d ", errno);
    } else {
        ftime ft;
        if (dos_getftime(h, &ft) == 0)
            CreateIsoDateString(&ft, date);
        reply = ANS_ESC;
    }
    uint64_t left = restartpos < uint64_t(size) ? uint64_t(size) - restartpos : 0;
    uint32_t length = uint32_t(want < left ? want : left);
    int r = SerialSendChar(reply);
    if (r == 0 && reply == ANS_ESC) {
        Transfer_Begin();
        int result = SerialSendChecksum(h, transfer, length, uint32_t(size), date);
        Transfer_End(code, arg, transfer_bytes, Outcome(result));
    } else if (r != 0) {
        LOG(2, &dbg_win, 0, 0, "CHECKSUM: Error %d in %s ", r, arg);
    }
    if (h >= 0)
        dos_close(h);
}

// ---- dispatch and the loop --------------------------------------------------

void Cmd_Abort()
{
    SerialSendChar(ANS_ESC);
    looprunning = false;
}

void Cmd_Damaged() { SerialSendChar(ANS_AGAIN); }

void Cmd_Connect()
{
    SerialSendChar(ANS_ESC);
    LOG(4, &dbg_win, 0, 0, "Connect!");
}

void Cmd_Refuse() { SerialSendChar(ANS_REFUSED); }

// A command's handler; its facts for the access rules and the carry rule are
// the protocol's command table.
struct CommandRec {
    uint8_t code;           // command letter or receiver status
    void (*handler)();
};

const CommandRec Commands[] = {
    {'1', Cmd_Abort},           {'3', Cmd_Damaged},
    {'C', Cmd_Connect},         {'D', Cmd_Delete},
    {'M', Cmd_Mkdir},           {'F', Cmd_RenameFrom},
    {'T', Cmd_RenameOrCopyTo},  {'O', Cmd_RenameOrCopyTo},
    {'A', Cmd_SetAttr},         {'I', Cmd_SetTime},
    {'R', Cmd_Restart},         {'W', Cmd_Overwrite},
    {'L', Cmd_List},            {'G', Cmd_Get},
    {'Q', Cmd_Get},             {'S', Cmd_Send},
    {'K', Cmd_Checksum},
};

const CommandRec* FindCommand(uint8_t c)
{
    for (const CommandRec& e : Commands)
        if (e.code == c)
            return &e;
    return nullptr;
}

// ---- access rules -----------------------------------------------------------

// The command's name as the log writes it, without its padding.
std::string CmdName(uint8_t c)
{
    const char* name = GetCmdTxt(c);
    return std::string(name, strcspn(name, " "));
}

} // namespace

// The first read-only drive whose files a call on this local path could
// change, or 0 for none. The file services say which drive roots the path
// passes on the host, whatever its spelling, so a drive that shares or lies
// inside another's directory is caught as well as the drive named.
char ReadOnlyDriveOf(const char* path)
{
    uint32_t drives = 0;
    dos_pathdrives(path, &drives);   // a path that does not resolve still shows the roots it met
    uint32_t hit = drives & ReadOnlyDrives;
    for (int d = 0; d < 26; d++)
        if (hit & (1u << d))
            return char('A' + d);
    return 0;
}

namespace {

// True when the rules refuse the current command; it is then answered 'U'
// and logged. A '1' while the operator's end request stands is the
// operator's, not the client's ABORT; the close name stays the operator's too.
bool RefusedByAccess(const CommandRec* cmd)
{
    bool clients_abort = code == RB_ABORT && !terminate;
    // The argument as it came, its value after the TAB included.
    std::string shown = std::string(arg[0] ? " " : "") + arg + (argvalue ? "\t" + std::string(argvalue) : "");
    if (IsDisabled(code) && (code != RB_ABORT || clients_abort)) {
        LOG(2, &dbg_win, 0, 0, "%s%s refused: the command is disabled on this server", CmdName(code).c_str(),
            shown.c_str());
        return true;
    }
    if (cmd == nullptr || (code == 'M' && IsCloseCommand()))
        return false;
    // The very paths the handler passes to the file services.
    char drive = 0;
    if (wire::has_fact(code, wire::ChangesFrom))
        drive = ReadOnlyDriveOf(LocalPath(renamefromname));
    if (drive == 0 && wire::has_fact(code, wire::ChangesDrive))
        drive = ReadOnlyDriveOf(LocalPath(arg));
    if (drive == 0)
        return false;
    LOG(2, &dbg_win, 0, 0, "%s%s refused: drive %c: is read-only", CmdName(code).c_str(), shown.c_str(), drive);
    return true;
}

void RunHandler()
{
    const CommandRec* cmd = FindCommand(code);
    argvalue = nullptr;
    if (cmd != nullptr && wire::has_fact(code, wire::PathValue)) {
        if (char* tab = strchr(arg, '\t')) {
            *tab = '\0';
            argvaluetext = tab + 1;
            argvalue = argvaluetext.data();
        }
    }
    if (cmd != nullptr && wire::has_fact(code, wire::TakesPath) && !ExpandService(arg, sizeof arg)) {
        LOG(2, &dbg_win, 0, 0, "%s %s refused: the path is too long once its service is expanded",
            CmdName(code).c_str(), arg);
        SerialSendChar(ANS_FAILED);
        return;
    }
    if (RefusedByAccess(cmd)) {
        SerialSendChar(ANS_FAILED);
        return;
    }
    if (cmd != nullptr)
        cmd->handler();
    else
        Cmd_Refuse();   // no handler: RECVERR, TIMEOUT, stream codes, unknown letters
}

} // namespace

void MainReceiveFunction(void)
{
    if (looprunning)
        return;
    restartpos = 0;
    overwrite = false;
    transfer = nullptr;

    SerialConnect(portIds[PortId], uint16_t(portspeed), 0);
    looprunning = true;
    if (!SerialConnected()) {
        looprunning = false;
    } else if ((transfer = static_cast<uint8_t*>(malloc(BufferSize))) == nullptr) {
        LOG(2, &dbg_win, 0, 0, "Failed to allocate %d bytes for buffer!", BufferSize);
        looprunning = false;
    }
    if (looprunning) {
        // The line is open and commands are taken from here on: a service
        // manager waiting for the server may go on.
        std::string status = std::string(portnames[PortId]) + ": " + Host.line_description(PortId);
        Host.ready(status.c_str());
    }

    while (looprunning) {
        reply = ANS_FAILED;
        UpdateStatusLine("Status: Ready...     ");
        SerialSendFlush();

        // The argument ends where the body ends: a short or missing body must
        // not leave the tail of an earlier command behind it.
        uint32_t bodylen = 0;
        arg[0] = '\0';
        code = ReceiveNextBlock(reinterpret_cast<uint8_t*>(arg), ARG_MAX_BODY, &bodylen, nullptr);
        uint32_t arglen = bodylen <= ARG_MAX_BODY ? bodylen : 0;
        arg[arglen] = '\0';
        uint32_t namelen = uint32_t(strlen(arg));
        argtaillen = namelen < arglen ? arglen - namelen - 1 : 0;
        memcpy(argtail, arg + namelen + 1, argtaillen);
        argtail[argtaillen] = '\0';
        // A command's name comes in the wire's character set; the file
        // services and the log take it as the host names it. (A receiver
        // status carries no name, and its bytes are whatever arrived.)
        bool named = code < 'A' || code > 'Z' || nls_to_host(arg, arg, sizeof arg) == 0;

        LOG(5, &dbg_win, 0, 0, "CMD: %s: %s", GetCmdTxt(code), named ? arg : EscapedName(arg).c_str());
        UpdateStatusLine("Status: Processing...");
        if (named) {
            RunHandler();
        } else {
            LOG(2, &dbg_win, 0, 0, "%s %s refused: the name is not %s", CmdName(code).c_str(), EscapedName(arg).c_str(),
                nls_charset_name());
            SerialSendChar(ANS_FAILED);
        }

        // An offset or the overwrite flag serves only the very next command; a
        // damaged block in between does not cancel it.
        if (!wire::has_fact(code, wire::KeepsCarry)) {
            if (code != wire::cmd::Restart)
                restartpos = 0;
            if (code != wire::cmd::Overwrite)
                overwrite = false;
        }
    }

    ShowStatus("Finished");
    free(transfer);
    transfer = nullptr;
    SerialCloseConnection();
    looprunning = false;
}

// ---- CopyFile ---------------------------------------------------------------

int CopyFile(const char* source, const char* target, int failIfExists, uint8_t* buffer)
{
    if (failIfExists && dos_access(target) == 0)
        return 0;
    int in = dos_open(source, DOS_RDONLY);
    if (in < 0)
        return 0;
    int out = dos_creat(target, 0);
    if (out < 0) {
        dos_close(in);
        return 0;
    }
    long remaining = dos_filelength(in);
    bool failed = remaining < 0;
    while (!failed && remaining > 0) {
        unsigned want = remaining < long(BufferSize) ? unsigned(remaining) : BufferSize;
        int got = dos_read(in, buffer, want);
        unsigned written = 0;
        if (got <= 0 || dos_write(out, buffer, unsigned(got), &written) != 0 || written != unsigned(got))
            failed = true;
        else
            remaining -= got;
    }
    dos_close(in);
    dos_close(out);
    return (!failed && remaining == 0) ? 1 : 0;
}

// ---- the program's run ------------------------------------------------------

int Server_Main(int argc, char* argv[])
{
    // Host files are never translated, so the run-time library's binary mode
    // is the only mode there is.
    Init_Server(argc, argv);
    MainReceiveFunction();
    Terminate_Server();
    return 1;
}
