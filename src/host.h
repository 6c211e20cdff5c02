// host: what start-up and the console need from the host machine beyond the
// platform calls: whether the console writes log lines in place of a screen,
// the host line behind the COM port ([Ports]), the host directories behind the
// drive letters ([Drives]) and the host files kept from the clients, the
// character set of names on the wire, giving the terminal back, and telling a service
// manager that the server is ready. The host's boot provides them (host_pc.cpp,
// next to main.cpp); every other file of the server reaches the machine only
// through the platform calls.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// [Settings] for the host line.
struct LineSettings {
    int64_t listen_idle_ms;     // ListenIdle: a listen: peer that passes no block this long is dropped; 0: never
    const char* pty_group;      // PtyGroup: the group of a pty:'s terminal; "": the server's own
    unsigned pty_mode;          // PtyMode: its permission bits, 0600 to 0777
};

struct HostHooks {
    bool (*log_mode)();                                   // no screen: messages become lines
    void (*log_line)(unsigned level, const char* text);   // one message in log mode
    void (*console_shutdown)();                           // gives the terminal back; idempotent
    // Opens the host line given by spec (a device path, "pty", "pty:PATH",
    // "tcp:HOST:PORT", "listen:HOST:PORT") with the settings for it and
    // connects it to COM index port 0..3. False with a one-line reason when
    // it cannot be opened.
    bool (*open_line)(int port, const char* spec, const LineSettings& settings, std::string* error);
    std::string (*line_description)(int port);            // what the line is connected to; "" for none
    std::vector<std::string> (*line_files)(int port);     // host files the line holds (a pty link and its lock)
    // Maps a drive letter 'A'..'Z' to a host directory; false with a reason.
    bool (*map_drive)(char letter, const char* host_dir, std::string* error);
    void (*unmap_drives)();
    // Keeps a host file (the configuration, the dump file, the line's files)
    // from the clients on every drive: not listed, every call refused.
    void (*never_serve)(const char* host_path);
    // Names on the wire in this character set ([Settings] Charset: UTF-8 or
    // a DOS code page); false with a reason when the server does not know it.
    bool (*set_charset)(const char* name, std::string* error);
    void (*ready)(const char* status);                    // the service manager may go on
};

extern const HostHooks Host;
