// SERTRANS: the transport calls of the command loop, the sender of listings
// and files (SerialSendFile), the sender of a checksum (SerialSendChecksum)
// and the receiver of uploads (SerialReceiveFile).
// A stream is a size block, body blocks numbered 0, 1, 2 ... and an
// end-of-file block, each answered by one byte before the next goes. Calls
// BLOCKIO, LOWLVLIO, UTILS, the DOS file services, the drive and services
// tables, UpdatePercentBar, LOG and the console hooks of the core.
//
// Divisions: transport calls, listing lines, sender, checksum sender,
// receiver.
#include "sertrans.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "platform/dosfs.h"
#include "platform/nls.h"
#include "blockio.h"
#include "gui_util.h"
#include "initser.h"
#include "lowlvlio.h"
#include "server.h"
#include "utils.h"
#include "wire/protocol.h"

uint32_t transfer_bytes;         // written by the sender and the receiver as blocks are acknowledged
bool ReceiveSetsDate = true;     // the receiver sets a size block's date on the file; written by the command loop

// ---- transport calls --------------------------------------------------------

bool SerialConnect(uint16_t portid, uint16_t speed, int unused)
{
    return ConnectToPort(portid, speed);
}

void SerialCloseConnection(void)
{
    ClosePorts();
}

bool SerialConnected(void)
{
    return Connected();
}

void SerialSendFlush(void)
{
    ClearOutputBuffer();
}

int SerialSendChar(uint8_t byte)
{
    return TimedSendChar(byte, 5000);
}

bool IsCommand(uint8_t code)
{
    return code >= 'A' && code <= 'Z';
}

// ---- listing lines ----------------------------------------------------------

namespace {

constexpr int32_t ANSWER_MS = 5000;     // every answer byte, and the start byte
constexpr uint16_t LIST_FILL = 762;     // a listing body takes no new line from this length on
constexpr int SEARCH_ALL = FA_RDONLY | FA_HIDDEN | FA_SYSTEM | FA_LABEL | FA_DIREC | FA_ARCH;
constexpr size_t PATTERN_MAX = ARG_HOST_MAX + 8;   // search pattern: a whole argument and "\*.*"

ftime unpack_ftime(uint16_t time, uint16_t date)
{
    ftime ft{};
    ft.ft_tsec = time & 0x1F;
    ft.ft_min = (time >> 5) & 0x3F;
    ft.ft_hour = (time >> 11) & 0x1F;
    ft.ft_day = date & 0x1F;
    ft.ft_month = (date >> 5) & 0x0F;
    ft.ft_year = (date >> 9) & 0x7F;
    return ft;
}

// Whether the client can name the entry back: a name with a control
// character (TAB and CR LF would break the line format too) or a backslash
// (which marks a directory) cannot be given to GET, DELETE or RENFR, nor a
// client path that would not fit a command's argument.
bool name_servable(const char* dir, const char* name)
{
    for (const char* p = name; *p; p++)
        if (uint8_t(*p) < 0x20 || *p == 0x7F || *p == '\\')
            return false;
    size_t dirlen = strlen(dir);
    bool sep = dirlen == 0 || dir[dirlen - 1] != '\\';
    // "\" dir "\" name and the NUL a client sends with it
    return 1 + dirlen + (sep ? 1 : 0) + strlen(name) + 1 <= ARG_MAX_BODY;
}

// The name as a log line can show it: control characters become "?".
const char* loggable(const char* name, char* out, size_t size)
{
    size_t i = 0;
    for (; name[i] && i + 1 < size; i++)
        out[i] = uint8_t(name[i]) < 0x20 || name[i] == 0x7F ? '?' : name[i];
    out[i] = 0;
    return out;
}

// Appends one listing line for the entry at body + *len when it fits in room
// bytes; returns false (nothing appended) when it does not.
bool append_list_line(uint8_t* body, uint16_t* len, uint16_t room, const ffblk* ff, const char* wirename)
{
    char date[15];
    ftime ft = unpack_ftime(ff->ff_ftime, ff->ff_fdate);
    CreateIsoDateString(&ft, date);
    bool dir = (ff->ff_attrib & FA_DIREC) != 0;
    std::string line = wire::listing_line(wirename, dir, dir ? 0ul : (unsigned long)ff->ff_fsize, date,
                                          unsigned(ff->ff_attrib));
    if (line.size() >= sizeof ff->ff_name + 48 || *len + line.size() > room)
        return false;
    memcpy(body + *len, line.data(), line.size());
    *len = uint16_t(*len + line.size());
    return true;
}

// A root listing line of a read-only directory: name (with its backslash),
// size 0, the date of dir (1980-01-01 when it has none to give), and the
// read-only bit beside the directory bit, as a client shows a read-only
// directory.
std::string read_only_root_line(const std::string& name, const char* dir)
{
    ftime ft{};
    ft.ft_month = 1;
    ft.ft_day = 1;
    dos_getdate(dir, &ft);
    char date[15];
    CreateIsoDateString(&ft, date);
    return std::string(name) + "\t0\t" + date + "\t" + std::to_string(unsigned(FA_DIREC | FA_RDONLY)) + "\r\n";
}

// The root listing: "X:\" for each present drive, then "ALIAS\" for each
// service, all in one body. A read-only drive ([Access]), and a service that
// leads into one, has a whole listing line instead (read_only_root_line).
// Lines that would not fit the transfer buffer are left out (with a
// message), so a huge services table cuts the listing rather than
// overrunning the buffer.
uint16_t build_root_listing(uint8_t* body, uint16_t room)
{
    uint16_t len = 0;
    unsigned dropped = 0;
    auto add = [&](const std::string& line) {
        if (len + line.size() > room)
            return false;
        memcpy(body + len, line.data(), line.size());
        len = uint16_t(len + line.size());
        return true;
    };
    for (int i = 0; i < 26; i++) {
        if (!drive_char[i])
            continue;
        char root[4] = {char('A' + i), ':', '\\', '\0'};
        std::string line = ReadOnlyDrives & (1u << i) ? read_only_root_line(root, root)
                                                       : std::string(root) + "\r\n";
        if (!add(line))
            dropped++;
    }
    for (uint16_t i = 0; service && i < Serv_num; i++) {
        char alias[sizeof service[i].name * 3];
        snprintf(alias, sizeof alias, "%.*s", int(sizeof service[i].name - 1), service[i].name);
        if (nls_to_wire(alias, alias, sizeof alias) != 0) {
            LOG(4, &dbg_win, 0, 0, "LIST: service %s left out, %s cannot hold its name", service[i].name,
                nls_charset_name());
            continue;
        }
        std::string name = std::string(alias) + "\\";
        std::string line = ReadOnlyDriveOf(service[i].path) ? read_only_root_line(name, service[i].path) : name + "\r\n";
        if (!add(line))
            dropped++;
    }
    if (dropped)
        LOG(2, &dbg_win, 0, 0, "Root listing: %u entries do not fit the buffer", dropped);
    return len;
}

} // namespace

int ListSearchStart(const char* name, ffblk* ff, bool* found)
{
    // The whole directory path: a cut one would list another directory.
    const char* dir = name[0] ? name + 1 : name;
    size_t n = strlen(dir);
    char pattern[PATTERN_MAX];
    *found = false;
    ff->ff_reserved = nullptr;
    if (n + 5 > sizeof pattern)
        return ENAMETOOLONG;
    memcpy(pattern, dir, n + 1);
    strcatbackslash(pattern);
    size_t dirlen = strlen(pattern);
    strcat(pattern, "*.*");
    if (dos_findfirst(pattern, ff, SEARCH_ALL) == 0) {
        *found = true;
        return 0;
    }
    int e = errno;
    pattern[dirlen] = 0;
    if (e == ENOENT && dos_access(pattern) == 0)
        return 0;               // a drive root with no entry at all
    return e ? e : ENOENT;
}

namespace {

// ---- sender -----------------------------------------------------------------

// The result of a block send that was not acknowledged.
int not_acked(uint8_t outcome, const char* message)
{
    ShowStatus(message);
    if (outcome == ANS_REFUSED)
        return SEND_DECLINED;
    return outcome == SB_USERSTOP ? SEND_STOPPED : SEND_FAILED;
}

} // namespace

int SerialSendFile(int handle, const char* name, uint8_t* buffer, uint32_t start, bool sizeonly)
{
    transfer_bytes = 0;
    bool download = handle != -1;
    bool root = !download && strcmp(name, "\\") == 0;
    uint32_t length = 0xFFFFFFFFu;      // announced size; all bits set for a listing
    char sizetext[32];
    ffblk ff{};
    bool more = false;                  // the directory search still holds an entry

    if (download) {
        long flen = dos_filelength(handle);
        if (flen < 0 || uint64_t(flen) > 0xFFFFFFFFull) {
            // The stream announces 32 bits; the GET handler refuses larger files.
            LOG(2, &dbg_win, 0, 0, "Cannot announce the file's length  errno=%d", errno);
            return SEND_FAILED;
        }
        length = uint32_t(flen);
        snprintf(sizetext, sizeof sizetext, "%lu", (unsigned long)length);
        ftime ft;
        if (dos_getftime(handle, &ft) == 0) {
            size_t n = strlen(sizetext);
            sizetext[n] = '\t';
            CreateIsoDateString(&ft, sizetext + n + 1);
        }
    } else {
        strcpy(sizetext, "-1");
        if (!root) {
            // The LIST handler found the directory readable; it may have gone since.
            if (int e = ListSearchStart(name, &ff, &more)) {
                LOG(2, &dbg_win, 0, 0, "LIST: %s cannot be read  errno=%d", name, e);
                return SEND_FAILED;
            }
        }
    }

    // Every return from here on passes through done(), which ends a search left open.
    auto done = [&](int result) {
        if (more)
            dos_findclose(&ff);
        return result;
    };

    uint8_t b = 0;
    int r = TimedReceiveChar(&b, ANSWER_MS);
    if (r != LL_OK) {
        ShowStatus("Initial byte timeout!");
        return done(r == LL_USERSTOP ? SEND_STOPPED : SEND_FAILED);
    }
    if (b != ANS_START) {
        ShowStatus("Initial byte receive error!");
        return done(b == ANS_REFUSED ? SEND_DECLINED : SEND_FAILED);
    }

    uint8_t out = SendNextBlockRetry10(BLK_SIZE, reinterpret_cast<const uint8_t*>(sizetext),
                                       uint16_t(strlen(sizetext) + 1), 0);
    if (out != ANS_ESC)
        return done(not_acked(out, "Size block not acknowledged!"));
    if (sizeonly)
        return done(SEND_DONE);

    // The directory as the client names it, which a listed name must fit behind.
    char wiredir[ARG_HOST_MAX + 1] = "";
    if (!download && !root && nls_to_wire(name + 1, wiredir, sizeof wiredir) != 0)
        snprintf(wiredir, sizeof wiredir, "%s", name + 1);

    uint32_t pos = start;
    uint8_t seq = 0;
    while (pos < length) {
        if (MessageLoop())
            return done(SEND_STOPPED);

        uint16_t len = 0;
        if (download) {
            uint32_t left = length - pos;
            len = left < BufferSize ? uint16_t(left) : BufferSize;
            int got = dos_read(handle, buffer, len);
            if (got != int(len)) {
                ShowStatus("ReadFile failed!");
                return done(SEND_FAILED);
            }
        } else if (root) {
            len = build_root_listing(buffer, BufferSize);
            pos = length;
        } else {
            while (more && len < LIST_FILL) {
                const char* nm = ff.ff_name;
                char shown[sizeof ff.ff_name];
                // On the wire the name is in the client's character set.
                char wirename[sizeof ff.ff_name];
                if (strcmp(nm, ".") != 0 && strcmp(nm, "..") != 0) {
                    if (nls_to_wire(nm, wirename, sizeof wirename) != 0) {
                        LOG(4, &dbg_win, 0, 0, "LIST: %s left out, %s cannot hold its name",
                            loggable(nm, shown, sizeof shown), nls_charset_name());
                    } else if (!name_servable(wiredir, wirename)) {
                        LOG(4, &dbg_win, 0, 0, "LIST: %s left out, it cannot be named back",
                            loggable(nm, shown, sizeof shown));
                    } else if (!append_list_line(buffer, &len, BufferSize, &ff, wirename)) {
                        if (len > 0)
                            break;      // the next block starts with this entry
                        LOG(4, &dbg_win, 0, 0, "LIST: %s left out, its line is too long",
                            loggable(nm, shown, sizeof shown));
                    }
                }
                more = dos_findnext(&ff) == 0;
                if (!more && errno != ENOENT) {
                    // A read that failed part way: no end-of-file block, so the
                    // client cannot take what came for the whole directory.
                    LOG(2, &dbg_win, 0, 0, "LIST: reading %s failed  errno=%d", name, errno);
                    return done(SEND_FAILED);
                }
            }
            if (!more)
                pos = length;
        }

        out = SendNextBlockRetry10(BLK_BODY, buffer, len, seq);
        if (out != ANS_ESC)
            return done(not_acked(out, "Body block not acknowledged!"));
        seq++;
        transfer_bytes += len;
        if (download) {
            pos += len;
            UpdatePercentBar(pos, length);
        }
        if (UserAbort())
            return done(SEND_STOPPED);
    }

    out = SendNextBlockRetry10(BLK_EOF, nullptr, 0, 0);
    if (out != ANS_ESC)
        return done(not_acked(out, "End of file block not acknowledged!"));
    return done(SEND_DONE);
}

// ---- checksum sender --------------------------------------------------------

namespace {

constexpr uint32_t CHECKSUM_SIGN_MS = 1000;   // a '<' at least this often while the sum is worked out

} // namespace

int SerialSendChecksum(int handle, uint8_t* buffer, uint32_t length, uint32_t size, const char* date)
{
    transfer_bytes = 0;
    uint8_t b = 0;
    int r = TimedReceiveChar(&b, ANSWER_MS);
    if (r != LL_OK) {
        ShowStatus("Initial byte timeout!");
        return r == LL_USERSTOP ? SEND_STOPPED : SEND_FAILED;
    }
    if (b != ANS_START) {
        ShowStatus("Initial byte receive error!");
        return SEND_FAILED;
    }

    // The client waits for the block with no notion of the disk's pace: a
    // '<' now and then tells it the server is still at work, and 'I' or 'U'
    // in place of the block that it was stopped or could not read on.
    uint32_t crc = Crc32CalcBlock(nullptr, 0, 0);
    uint32_t done = 0;
    uint32_t signed_at = GetTickCount();
    while (done < length) {
        if (MessageLoop()) {
            TimedSendChar(ANS_REFUSED, ANSWER_MS);
            return SEND_STOPPED;
        }
        uint32_t left = length - done;
        uint16_t len = left < BufferSize ? uint16_t(left) : BufferSize;
        if (dos_read(handle, buffer, len) != int(len)) {
            LOG(2, &dbg_win, 0, 0, "CHECKSUM: read failed  errno=%d", errno);
            TimedSendChar(ANS_FAILED, ANSWER_MS);
            return SEND_FAILED;
        }
        crc = Crc32CalcBlock(buffer, len, crc);
        done += len;
        transfer_bytes = done;
        UpdatePercentBar(done, length);
        uint32_t now = GetTickCount();
        if (now - signed_at >= CHECKSUM_SIGN_MS || now < signed_at) {   // the tick count restarts at midnight
            if (TimedSendChar(ANS_WAIT, ANSWER_MS) != LL_OK)
                return SEND_FAILED;
            signed_at = now;
        }
    }

    // CRC TAB range length TAB file size TAB date, as text like a size block.
    char text[64];
    snprintf(text, sizeof text, "%08lx\t%lu\t%lu\t%s", (unsigned long)crc, (unsigned long)length,
             (unsigned long)size, date);
    LOG(4, &dbg_win, 0, 0, "CHECKSUM: %s", text);
    uint8_t out = SendNextBlockRetry10(BLK_CHECKSUM, reinterpret_cast<const uint8_t*>(text),
                                       uint16_t(strlen(text) + 1), 0);
    if (out != ANS_ESC)
        return not_acked(out, "Checksum block not acknowledged!");
    return SEND_DONE;
}

// ---- receiver ---------------------------------------------------------------

namespace {

constexpr int RECEIVE_RETRIES = 10;     // repetitions of a failed receive
constexpr uint32_t WRITE_AT_ONCE = 16384;   // a body this long is written without buffering

// Writes count bytes; a write that the system refuses or that stores fewer
// bytes than asked (a full disk) both fail, so the upload never reports
// success for a file that lost its tail.
bool write_all(int handle, const uint8_t* data, uint32_t count)
{
    unsigned written = 0;
    if (dos_write(handle, data, count, &written) != 0) {
        LOG(2, &dbg_win, 0, 0, "Write to file failed!  errno=%d", errno);
        return false;
    }
    if (written != count) {
        LOG(2, &dbg_win, 0, 0, "Write to file short: %u of %lu bytes  errno=%d", written,
            (unsigned long)count, errno);
        return false;
    }
    return true;
}

} // namespace

namespace {

// The disk refused bodies that were acknowledged already: the client's next
// block (a body after them, or the end-of-file block) is answered 'I', the
// stop of the transfer, so the client hears at once that the upload ended
// here instead of finding every later block refused as damaged. A command
// block is answered 'c', so that it comes again, to the command loop.
void refuse_next_block(uint8_t* buffer)
{
    uint32_t n = 0;
    uint8_t type = 0;
    uint8_t res = ReceiveNextBlock(buffer, BufferSize, &n, &type);
    if (res == RB_ABORT || res == RB_RECVERR)
        return;
    TimedSendChar(IsCommand(res) ? ANS_AGAIN : ANS_REFUSED, ANSWER_MS);
}

// The receiver's loop; *buffered tells the caller what acknowledged bodies
// still wait in the buffer when it returns.
int receive_blocks(int handle, uint8_t* buffer, uint32_t start, uint32_t* pending)
{
    uint32_t& buffered = *pending;  // body bytes at the start of the buffer, not yet written
    uint32_t announced = 0;     // from the size block, for the progress only
    uint32_t pos = start;       // file position after the bytes received
    ftime date{};               // the client's date, all zero until a size block has one
    uint8_t expect = 0;         // sequence number of the next body block
    bool any_body = false;      // a body block has been accepted (so expect - 1 is real)

    for (;;) {
        int repeats = 0;
        uint8_t res;
        uint32_t n = 0;
        uint8_t type = 0;
        for (;;) {
            res = ReceiveNextBlock(buffer + buffered, BufferSize - buffered, &n, &type);
            if (IsCommand(res)) {
                // A command instead of a transfer block: the client has given up on
                // this upload.
                TimedSendChar(ANS_AGAIN, ANSWER_MS);
                return RB_CRCERR;
            }
            if (res == BLK_BODY && type != expect) {
                if (any_body && type == uint8_t(expect - 1)) {
                    // The client repeats the block it sent last: our ESC was lost.
                    // It is stored already; acknowledge it again.
                    ShowStatus("Repeated block acknowledged again");
                    TimedSendChar(ANS_ESC, ANSWER_MS);
                    repeats = 0;
                    if (MessageLoop())
                        return RECV_STOPPED;
                    continue;
                }
                res = RB_CRCERR;
            }
            if (res == RB_CRCERR) {
                ShowStatus("CRC-Error");
                ClearInputBuffer();
                TimedSendChar(ANS_AGAIN, ANSWER_MS);
            } else if (res == RB_TIMEOUT) {
                ShowStatus("Timeout!");
                LinkPause(1000);
                ClearInputBuffer();
                TimedSendChar(ANS_AGAIN, 500);
                LinkPause(2000);
                if (MessageLoop())
                    return RECV_STOPPED;
            }
            if (res == RB_CRCERR || res == RB_TIMEOUT) {
                if (repeats++ < RECEIVE_RETRIES)
                    continue;
                return res;
            }
            break;
        }
        if (res == RB_ABORT || res == RB_RECVERR)
            return res;
        if (res == BLK_BODY)
            expect++;

        if (UserAbort()) {
            TimedSendChar(ANS_REFUSED, ANSWER_MS);
            return RECV_STOPPED;
        }

        if (res == BLK_EOF) {
            if (buffered) {
                bool ok = write_all(handle, buffer, buffered);
                buffered = 0;
                if (!ok) {
                    TimedSendChar(ANS_REFUSED, ANSWER_MS);
                    return RECV_WRITE_FAILED;
                }
            }
            UpdatePercentBar(pos, announced);
            if (handle != -1 && ReceiveSetsDate && date.ft_year != 0 && dos_setftime(handle, &date) != 0)
                LOG(2, &dbg_win, 0, 0, "Setting the file's date failed!  errno=%d", errno);
            TimedSendChar(ANS_ESC, ANSWER_MS);
            return RECV_DONE;
        }
        if (res == BLK_SIZE) {
            // The text "size" or "size TAB date", ended by its NUL; a body that
            // lacks the NUL is ended here, at its last byte.
            char* text = reinterpret_cast<char*>(buffer + buffered);
            size_t room = BufferSize - buffered;
            text[n < room ? n : room - 1] = 0;
            char* tab = strchr(text, '\t');
            if (tab) {
                *tab = 0;
                ConvertIsoDateToDateTime(tab + 1, &date);
            }
            announced = uint32_t(atol(text));
            TimedSendChar(ANS_ESC, ANSWER_MS);
        } else if (res == BLK_BODY) {
            // Acknowledged first, so the client sends the next block while we write.
            TimedSendChar(ANS_ESC, ANSWER_MS);
            any_body = true;
            transfer_bytes += n;
            if (handle == -1) {
                UpdatePercentBar(0, 100);
            } else {
                if (n < WRITE_AT_ONCE && buffered + 2 * n < BufferSize) {
                    buffered += n;
                } else {
                    bool ok = write_all(handle, buffer, buffered + n);
                    buffered = 0;
                    if (!ok) {
                        refuse_next_block(buffer);
                        return RECV_WRITE_FAILED;
                    }
                }
                pos += n;
                UpdatePercentBar(pos, announced);
            }
        }
        // Any other block letter is neither answered nor stored.

        if (MessageLoop())
            return RECV_STOPPED;
    }
}

} // namespace

int SerialReceiveFile(int handle, const char* name, uint8_t* buffer, uint32_t start)
{
    transfer_bytes = 0;
    if (TimedSendChar(ANS_START, ANSWER_MS) != LL_OK)
        return RECV_NO_START;
    uint32_t buffered = 0;
    int result = receive_blocks(handle, buffer, start, &buffered);
    // However the upload ended (the line silent, the operator's stop, a lost
    // port), every body it acknowledged is a promise kept: it goes to the
    // file, so a RESTART continues from all of them. A failed write left
    // nothing buffered.
    if (buffered && handle != -1 && !write_all(handle, buffer, buffered))
        return RECV_WRITE_FAILED;
    return result;
}
