// INITSER: the server's start-up and the drive list. Reads the configuration
// with GETINI (once, into memory), warns of what in it the server does not
// know, fills the settings and the services table, recreates the dump file,
// maps the drive letters and opens the host line behind the configured port,
// reads the access rules, lays out the screen through GUI_UTIL, and lists the
// drives through the DOS drive calls, the network redirector and the CD-ROM
// extension. Configuration errors go to standard error and end the program with
// status 1.
//
// Divisions: settings and tables, helpers, known keys, host additions,
// start-up, drive list.
#include "initser.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/conio.h"
#include "platform/dosfs.h"
#include "platform/drives.h"
#include "platform/nls.h"
#include "getini.h"
#include "gui_util.h"
#include "host.h"
#include "wire/protocol.h"

// ---- settings and tables ----------------------------------------------------

char dump_file[80] = "";            // Settings/DumpFile, at most 77 characters; "" until start-up
char PortName[6] = "";              // Settings/Port as written, at most 4 characters; "" until start-up
int16_t PortId = 0;                 // index of PortName in portnames, 0..3
int16_t portspeed = 1152;           // Settings/Baudrate in units of 100 baud (speedvalues)
uint16_t BufferSize = 31744;        // Settings/BufferSize, 1024..31744 bytes
char CloseCmd[10] = "";             // Settings/CloseCmd, at most 8 characters; "" none
const char* const portnames[4] = {"COM1", "COM2", "COM3", "COM4"};
const uint16_t portIds[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};      // UART base I/O addresses
const char* const speednames[7] = {"115200", "57600", "38400", "19200", "9600", "4800", "2400"};
const int16_t speedvalues[7] = {1152, 576, 384, 192, 96, 48, 24};
ServiceRec* service = nullptr;      // Serv_num entries from [Services], written by start-up only
uint16_t Serv_num = 0;              // entries in service
uint8_t drive_char[26] = {};        // DRIVE_* flags for A..Z, rebuilt by every Drive_List
uint32_t ReadOnlyDrives = 0;        // [Access] ReadOnly=, a bit per drive letter
char DisabledCmds[16] = "";         // [Access] Disable=, command letters
bool PublicListener = false;        // [Ports] listen: on an address that is not loopback

enum {
    SERV_LIST_SIZE = 512,           // key names of [Services] (and of [Drives])
    SERV_PATH_SIZE = 80,            // a service path: at most 78 characters
    LINE_SPEC_SIZE = 256,           // a [Ports] value
    DRIVE_DIR_SIZE = 200,           // a [Drives] value
    TX_QUEUE = 2048,                // transmit ring of the timed link
    BLOCK_HEADER = 8,               // bytes of a block header, queued before the body
    BODY_LIMIT_MS = 5000,           // the framing's limit for a body to leave the line
    TICK_MS = 55,                   // the clock's step: a limit may end this much early
};

// ---- helpers ----------------------------------------------------------------

// The run-time library's atol: blanks skipped, an optional sign, digits up to
// the first other character, no digits 0; a 32-bit long wraps as it would.
static long AtoL(const char* s)
{
    while (isspace((unsigned char)*s)) s++;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = *s++ == '-';
    uint32_t v = 0;
    while (*s >= '0' && *s <= '9') v = v * 10u + (uint32_t)(*s++ - '0');
    if (neg) v = 0u - v;
    return (long)(int32_t)v;
}

static void StrUpr(char* s)
{
    for (; *s; s++) *s = (char)toupper((unsigned char)*s);
}

static char inifile[PATH_MAX];     // the configuration file; written once by Init_Server

// A configuration error: one line on standard error, then exit status 1. The
// terminal is given back first, in case the console had already taken it.
[[noreturn]] static void ConfigError(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void ConfigError(const char* format, ...)
{
    Host.console_shutdown();
    fflush(stdout);
    fputs("Configuration Error: ", stderr);
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputc('\n', stderr);
    fflush(stderr);
    exit(1);
}

// The largest body that leaves the line within the framing's limit at the
// given speed (units of 100 baud, 10 bits a byte): all but what the transmit
// queue holds must be on the wire in time. One clock step and the header,
// which may still sit in the queue, are kept in hand.
static uint32_t LargestBuffer(int16_t speed)
{
    uint32_t bytes_per_s = (uint32_t)speed * 100u / 10u;
    return bytes_per_s * (BODY_LIMIT_MS - TICK_MS) / 1000u + TX_QUEUE - BLOCK_HEADER;
}

// ---- known keys -------------------------------------------------------------

// The sections the server reads, and which keys each may hold. A section
// whose keys are the names of its lines' entries takes any name (and lines
// without '=' name nothing there).
enum KeyRule { KEYS_LISTED, KEYS_ANY, KEYS_ACCESS };
static const char* const SETTINGS_KEYS[] = {"Port", "Baudrate", "BufferSize", "CloseCmd", "ScreenMode",
                                            "DumpFile", "ListenIdle", "PtyGroup", "PtyMode", "Charset", nullptr};
static const char* const COLORS_KEYS[] = {"Help_text", "Help_back", "Stat_text", "Stat_back",
                                          "Log_text",  "Log_back",  "Dbg_text",  "Dbg_back", nullptr};
static const char* const PORTS_KEYS[] = {"COM1", "COM2", "COM3", "COM4", nullptr};
static const struct {
    const char* name;
    KeyRule rule;
    const char* const* keys;        // KEYS_LISTED: the keys, null-ended
} SECTIONS[] = {
    {"Settings", KEYS_LISTED, SETTINGS_KEYS}, {"Colors", KEYS_LISTED, COLORS_KEYS},
    {"Ports", KEYS_LISTED, PORTS_KEYS},       {"Services", KEYS_ANY, nullptr},
    {"Drives", KEYS_ANY, nullptr},            {"Access", KEYS_ACCESS, nullptr},
};

static int FindSection(const std::string& name)
{
    for (int i = 0; i < (int)(sizeof SECTIONS / sizeof SECTIONS[0]); i++)
        if (strcasecmp(name.c_str(), SECTIONS[i].name) == 0) return i;
    return -1;
}

static bool Listed(const char* const* keys, const std::string& key)
{
    for (; *keys; keys++)
        if (strcasecmp(key.c_str(), *keys) == 0) return true;
    return false;
}

// What the server will not read: sections and keys it does not know, lines
// outside a section or that name no key, and a key given again (the first
// counts). Each becomes one line for standard error and the log, with its
// line number; [Access] is checked by ReadAccess, where a slip is an error.
static std::vector<std::string> UnknownKeys(void)
{
    std::vector<std::string> out;
    std::map<std::string, int> seen;     // section index and key in upper case: the first line giving it
    auto warn = [&](int line, const std::string& text) {
        out.push_back(std::string(inifile) + ":" + std::to_string(line) + ": " + text);
    };
    for (const IniItem& item : IniItems()) {
        if (item.bad_header) {
            warn(item.line, "'" + item.section + "' is not a section header, the lines up to the next one are ignored");
            continue;
        }
        int sec = FindSection(item.section);
        if (item.header) {
            if (sec < 0) warn(item.line, "Unknown section [" + item.section + "], ignoring");
            continue;
        }
        if (item.section.empty()) {
            warn(item.line, "'" + item.key + "' outside any section, ignoring");
            continue;
        }
        if (sec < 0 || SECTIONS[sec].rule == KEYS_ACCESS) continue;
        std::string where = "in section [" + std::string(SECTIONS[sec].name) + "]";
        if (SECTIONS[sec].rule == KEYS_ANY && (!item.has_equals || item.key.empty())) {
            warn(item.line, "'" + item.name + "' " + where + " is not NAME=VALUE, ignoring");
            continue;
        }
        if (SECTIONS[sec].rule == KEYS_LISTED && !Listed(SECTIONS[sec].keys, item.key)) {
            warn(item.line, "Unknown key name '" + item.key + "' " + where + ", ignoring");
            continue;
        }
        std::string seen_as = std::to_string(sec) + ":" + item.key;
        for (char& c : seen_as) c = (char)toupper((unsigned char)c);
        auto first = seen.emplace(seen_as, item.line);
        if (!first.second)
            warn(item.line, "'" + item.key + "' " + where + " given again, line " + std::to_string(first.first->second) +
                                " counts");
    }
    return out;
}

// ---- host additions ---------------------------------------------------------

// The directory of the configuration file, against which relative [Drives]
// directories resolve.
static std::string ConfigDir(const char* inifile)
{
    const char* slash = strrchr(inifile, '/');
    if (!slash) return ".";
    if (slash == inifile) return "/";
    return std::string(inifile, (size_t)(slash - inifile));
}

static void MapDrive(char letter, const char* dir, const std::string& base)
{
    if (!dir[0]) ConfigError("Drive %c: has no directory", letter);
    std::string path = dir[0] == '/' ? std::string(dir) : base + "/" + dir;
    char real[PATH_MAX];
    if (!realpath(path.c_str(), real))
        ConfigError("Drive %c: %s: %s", letter, dir, strerror(errno));
    std::string why;
    if (!Host.map_drive(letter, real, &why))
        ConfigError("Drive %c: %s: %s", letter, dir, why.c_str());
}

// [Drives]: letter = host directory; without a drive line, C is the working
// directory. Returns the letters mapped, a bit per letter as ReadOnlyDrives.
static uint32_t MapDrives(const char* inifile)
{
    Host.unmap_drives();
    std::string base = ConfigDir(inifile);
    char names[SERV_LIST_SIZE];
    GetIniStr("Drives", "", "", names, sizeof names, inifile);
    if (!names[0]) {
        MapDrive('C', ".", ".");
        return 1u << ('C' - 'A');
    }
    uint32_t mapped = 0;
    for (const char* n = names; *n; n += strlen(n) + 1) {
        // The key is one letter, perhaps with a colon, perhaps with blanks
        // before the equals sign.
        size_t len = strlen(n);
        while (len > 0 && (n[len - 1] == ' ' || n[len - 1] == '\t')) len--;
        if (len == 2 && n[1] == ':') len = 1;
        if (len != 1 || !isalpha((unsigned char)n[0]) || (unsigned char)n[0] > 127)
            ConfigError("Unsupported drive %s", n);
        char letter = (char)toupper((unsigned char)n[0]);
        char dir[DRIVE_DIR_SIZE];
        GetIniStr("Drives", n, "", dir, sizeof dir, inifile);
        MapDrive(letter, dir, base);
        mapped |= 1u << (letter - 'A');
    }
    return mapped;
}

// A listen: line on an address other than loopback serves whoever reaches
// the port. Names are taken as written: only 127.x.x.x, ::1 and localhost
// count as loopback, so a doubtful name warns.
bool ListensPublicly(const char* spec)
{
    while (*spec == ' ' || *spec == '\t') spec++;
    if (strncasecmp(spec, "listen:", 7) != 0) return false;
    std::string host = spec + 7;
    if (!host.empty() && host[0] == '[')
        host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
    else
        host = host.substr(0, host.rfind(':'));
    return !(host.rfind("127.", 0) == 0 || host == "::1" || strcasecmp(host.c_str(), "localhost") == 0);
}

// [Ports]: the host line behind the configured COM port.
static void OpenPortLine(const char* inifile)
{
    char def[16];
    snprintf(def, sizeof def, "/dev/ttyS%d", PortId);
    char spec[LINE_SPEC_SIZE];
    GetIniStr("Ports", portnames[PortId], def, spec, sizeof spec, inifile);

    // ListenIdle: seconds, with up to three decimals (0.5 is half a second); 0: no limit.
    char value[24];
    GetIniStr("Settings", "ListenIdle", "300", value, sizeof value, inifile);
    size_t whole = strspn(value, "0123456789");
    bool point = value[whole] == '.';
    size_t frac = point ? strspn(value + whole + 1, "0123456789") : 0;
    if (value[whole + point + frac] || whole > 9 || frac > 3 || whole + frac == 0)
        ConfigError("[Settings] ListenIdle=%s: expected seconds, such as 300 or 0.5 (0: no limit)", value);
    char ms[4] = "000";
    memcpy(ms, value + whole + point, frac);
    LineSettings settings{strtoll(value, nullptr, 10) * 1000 + atoi(ms), "", 0};

    // PtyMode: octal permission bits; the server itself needs to read and write.
    GetIniStr("Settings", "PtyMode", "0660", value, sizeof value, inifile);
    size_t octal = strspn(value, "01234567");
    unsigned long mode = strtoul(value, nullptr, 8);
    if (!octal || value[octal] || octal > 4 || mode > 0777 || (mode & 0600) != 0600)
        ConfigError("[Settings] PtyMode=%s: expected octal permission bits from 0600 to 0777, "
                    "such as 0660 (the owner must keep read and write)", value);
    settings.pty_mode = (unsigned)mode;

    char group[64];
    GetIniStr("Settings", "PtyGroup", "", group, sizeof group, inifile);
    settings.pty_group = group;

    std::string why;
    if (!Host.open_line(PortId, spec, settings, &why))
        ConfigError("Cannot open %s=%s: %s", portnames[PortId], spec,
                    why.empty() ? "unknown reason" : why.c_str());
    PublicListener = ListensPublicly(spec);
}

// [Access]: ReadOnly= drive letters and Disable= command names, separated by
// commas or blanks. Every line of every [Access] section counts: a key given
// again adds to its list. Anything else there, or a letter that names no
// configured drive, is an error naming the line, for a slip here would leave
// a drive open that was meant to be closed.
static void ReadAccess(uint32_t drives)
{
    ReadOnlyDrives = 0;
    DisabledCmds[0] = 0;
    for (const IniItem& item : IniItems()) {
        if (item.header || item.bad_header || strcasecmp(item.section.c_str(), "Access") != 0) continue;
        bool read_only = strcasecmp(item.key.c_str(), "ReadOnly") == 0;
        if (!read_only && strcasecmp(item.key.c_str(), "Disable") != 0)
            ConfigError("%s:%d: [Access] %s: unknown key (ReadOnly or Disable)", inifile, item.line,
                        item.key.c_str());
        std::string list = item.value;
        for (char* t = strtok(list.data(), ", \t"); t; t = strtok(nullptr, ", \t")) {
            if (read_only) {
                size_t len = strlen(t);
                if (len == 2 && t[1] == ':') len = 1;
                if (len != 1 || !isalpha((unsigned char)t[0]) || (unsigned char)t[0] > 127)
                    ConfigError("%s:%d: [Access] ReadOnly=: %s is not a drive letter", inifile, item.line, t);
                uint32_t bit = 1u << (toupper((unsigned char)t[0]) - 'A');
                if (!(drives & bit))
                    ConfigError("%s:%d: [Access] ReadOnly=: %c: is not a configured drive", inifile, item.line,
                                toupper((unsigned char)t[0]));
                ReadOnlyDrives |= bit;
                continue;
            }
            const wire::Command* named = wire::command_named(t, strlen(t));
            if (!named || !(named->facts & wire::MayDisable))
                ConfigError("%s:%d: [Access] Disable=: %s is not a command that can be disabled (LIST, GET, "
                            "GETSIZE, SEND, DELETE, MKDIR, RENFR, RENTO, COPYTO, SETATTR, SETTIME, CHECKSUM, ABORT)",
                            inifile, item.line, t);
            char code = char(named->code);
            if (!strchr(DisabledCmds, code)) {
                size_t n = strlen(DisabledCmds);
                DisabledCmds[n] = code;
                DisabledCmds[n + 1] = 0;
            }
        }
    }
}

// The access rules in force, for the log window.
static void ShowAccess(void)
{
    if (ReadOnlyDrives) {
        cprintf("Read-only:");
        for (int d = 0; d < 26; d++)
            if (ReadOnlyDrives & (1u << d)) cprintf(" %c:", 'A' + d);
        cprintf("\n\r");
    }
    if (DisabledCmds[0]) {
        cprintf("Disabled:");
        for (const char* c = DisabledCmds; *c; c++) {
            const char* name = GetCmdTxt((uint8_t)*c);
            cprintf(" %.*s", (int)strcspn(name, " "), name);
        }
        cprintf("\n\r");
    }
}

// ---- start-up ---------------------------------------------------------------

void Draw_Screen(long mode)
{
    text_info t;
    gettextinfo(&t);
    old_scrmode = t.currmode;
    textmode(mode == 1 ? MONO : mode == 2 ? BW80 : mode == 3 ? C80 : C4350);
    gettextinfo(&ti);
    clrscr();
    Draw_Win(&help_win);
    Draw_Win(&stat_win);
    Draw_Win(&log_win);
    Draw_Win(&dbg_win);
    Set_Win(&help_win);
    Show_Help();
    Set_Win(&stat_win);
    int speed = 0;
    while (speed < 6 && speedvalues[speed] != portspeed) speed++;
    gotoxy(1, 1);
    cprintf("Port       : %-6sCharset: %s\r\nBaudrate   : %s\r\nBuffer Size: %d", PortName, nls_charset_name(),
            speednames[speed], BufferSize);
    gotoxy(1, 4);
    cprintf("Debug level: %d\n\r", ndeb);
    Set_Win(&log_win);
}

void Init_Server(int argc, char* argv[])
{
    // The configuration file. Under DOS its name had 80 bytes; a host path
    // may be longer, and is taken whole.
    snprintf(inifile, sizeof inifile, "%s", argc > 1 && argv[1] ? argv[1] : "server.ini");
    std::string why;
    if (!IniLoad(inifile, &why)) ConfigError("Cannot read %s: %s", inifile, why.c_str());
    std::vector<std::string> warnings = UnknownKeys();
    for (const std::string& w : warnings) fprintf(stderr, "Warning: %s\n", w.c_str());
    fflush(stderr);

    // The settings.
    GetIniStr("Settings", "DumpFile", "dump.bin", dump_file, 79, inifile);
    GetIniStr("Settings", "Port", "COM1", PortName, sizeof PortName, inifile);
    int i;
    for (i = 0; i < 4 && strcasecmp(PortName, portnames[i]) != 0; i++) {}
    if (i == 4) ConfigError("Unsupported port %s", PortName);
    PortId = (int16_t)i;

    char value[16] = "";            // a lookup that reads nothing leaves it as it is
    GetIniStr("Settings", "Baudrate", "115200", value, 10, inifile);
    int speed;
    for (speed = 0; speed < 7 && strcasecmp(value, speednames[speed]) != 0; speed++) {}
    if (speed == 7) ConfigError("Unsupported Baudrate %s", value);
    portspeed = speedvalues[speed];

    GetIniStr("Settings", "BufferSize", "32000", value, 10, inifile);
    BufferSize = (uint16_t)AtoL(value);
    if (BufferSize < 1024 || BufferSize > 31744) BufferSize = 31744;

    GetIniStr("Settings", "CloseCmd", "", CloseCmd, sizeof CloseCmd, inifile);

    // The character set of names on the wire: what a DOS-side client reads
    // them in. An unknown one would garble every name, so it stops the server.
    char charset[32] = "";
    GetIniStr("Settings", "Charset", "UTF-8", charset, sizeof charset, inifile);
    if (!Host.set_charset(charset, &why)) ConfigError("[Settings] Charset=%s: %s", charset, why.c_str());

    char screenmode[16] = "";
    GetIniStr("Settings", "ScreenMode", "4", screenmode, 15, inifile);

    // The host's drives and line, checked before the screen is touched.
    ReadAccess(MapDrives(inifile));
    OpenPortLine(inifile);

    // The dump file, emptied. Its name is kept as written: on a host that
    // tells letter cases apart, an upper-cased name would be another file.
    unlink(dump_file);
    int fd = open(dump_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) close(fd);
    // No client may read or change the server's own files where a drive
    // holds them: its configuration, this file, and the line's link and lock.
    Host.never_serve(inifile);
    Host.never_serve(dump_file);
    for (const std::string& f : Host.line_files(PortId))
        Host.never_serve(f.c_str());

    // Colours, in the order a real PC's server read them.
    struct { WinRec* win; bool back; const char* key; const char* def; } colours[] = {
        {&help_win, true, "Help_back", "1"}, {&help_win, false, "Help_text", "16"},
        {&stat_win, true, "Stat_back", "4"}, {&stat_win, false, "Stat_text", "0"},
        {&log_win, true, "Log_back", "0"},   {&log_win, false, "Log_text", "9"},
        {&dbg_win, true, "Dbg_back", "0"},   {&dbg_win, false, "Dbg_text", "9"},
    };
    for (const auto& c : colours) {
        value[0] = 0;
        GetIniStr("Colors", c.key, c.def, value, 5, inifile);
        (c.back ? c.win->back_color : c.win->text_color) = (int16_t)AtoL(value);
    }

    // The text mode, the windows and their first contents.
    Draw_Screen(AtoL(screenmode));

    // The log window, from here on the active one: where the line is,
    // whether the buffer suits the speed, and the drives.
    Set_Win(&log_win);
    std::string line = Host.line_description(PortId);
    if (!line.empty())
        cprintf("%s:\n\r%s\n\r", portnames[PortId], line.c_str());
    uint32_t largest = LargestBuffer(portspeed);
    if (BufferSize > largest)
        cprintf("Warning: Buffer Size %u fails\n\rat %s baud; at most %u works\n\r", BufferSize,
                speednames[speed], (unsigned)largest);
    ShowAccess();
    Drive_List();

    // The services table.
    char names[SERV_LIST_SIZE];
    GetIniStr("Services", "", "", names, sizeof names, inifile);
    uint16_t count = 0;
    for (const char* n = names; *n; n += strlen(n) + 1) count++;
    free(service);                  // only when start-up runs again, as in tests
    service = (ServiceRec*)calloc(count ? count : 1, sizeof(ServiceRec));
    Serv_num = service ? count : 0;
    if (!service) cprintf("No memory for the services table\n\r");
    const char* n = names;
    for (uint16_t k = 0; k < Serv_num; k++, n += strlen(n) + 1) {
        snprintf(service[k].name, sizeof service[k].name, "%.16s", n);
        StrUpr(service[k].name);
        // Read in a buffer of the lookup's size: its zero fill covers all 80
        // bytes, one more than the record's path field. The last two are
        // always zero, so the first 79 hold the whole path.
        char path[SERV_PATH_SIZE];
        GetIniStr("Services", n, "", path, sizeof path, inifile);
        memcpy(service[k].path, path, sizeof service[k].path);
        StrUpr(service[k].path);
    }

    for (const std::string& w : warnings) LOG(2, &dbg_win, 0, 0, "Warning: %s", w.c_str());

    if (PublicListener)
        LOG(2, &dbg_win, 0, 0, "Warning: %s listens on an address other machines reach: anyone who "
            "reaches the port gets the drives ([Access] limits what they may do)", portnames[PortId]);

    // Disk and device errors come back as errors from here on.
    harderr(int24);
}

// ---- drive list -------------------------------------------------------------

void Drive_List(void)
{
    memset(drive_char, 0, sizeof drive_char);
    unsigned current = dos_getdrive();
    cprintf("----- DRIVE LIST -------------\n\r");
    for (unsigned d = 0; d < 26; d++) {
        dos_setdrive(d);
        if (dos_getdrive() == d) {
            drive_char[d] |= DRIVE_PRESENT;
            cprintf("%c: ", 'A' + d);
        }
    }

    cprintf("\n\rNetwork Drives: ");
    char local[128], network[128];
    unsigned index = 0;
    while (dos_get_redirection(index, local, network) == 0) {
        index++;
        // Printers and other devices are redirected too; only "X:" is a drive.
        if (local[1] != ':' || local[0] < 'A' || local[0] > 'Z') continue;
        drive_char[local[0] - 'A'] |= DRIVE_NETWORK;
        cprintf("\n\r %c:  %s", local[0], network);
    }
    if (index == 0) cprintf("None");

    FindCDDrives();
    dos_setdrive(current);
}

void FindCDDrives(void)
{
    unsigned count = 0, first = 0;
    cdrom_install_check(&count, &first);
    cprintf("\n\rCDRom Drives: ");
    // The letters need not follow one another on the host, so they come from
    // the extension's drive letter list rather than counting up from the first.
    uint8_t units[26];
    unsigned n = count ? cdrom_drive_letters(units) : 0;
    for (unsigned k = 0; k < n; k++) {
        drive_char[units[k]] |= DRIVE_CDROM;
        cprintf("\n\r %c:", 'A' + units[k]);
    }
    if (n == 0) cprintf("None");
    cprintf("\n\r");
}
