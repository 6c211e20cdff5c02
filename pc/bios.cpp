// bios: the keyboard (int 16h) and the video pages (int 10h function 05h).
// The keyboard buffer is filled from the terminal (screen mode) and from
// signals (both modes), by an event source that the bus pumps, so that the
// idle wait sleeps on the terminal and the signal descriptor together with
// the lines. Terminal input is decoded into BIOS keys: character code in the
// low byte, scan code in the high byte; function and cursor keys have no
// character code, as on the PC. Page 1 is the command shell's: the painter
// leaves the terminal to it, and page 0 takes it back.
//
// Divisions: key buffer, terminal decoder, signals, event source, keyboard
// start and stop, int 16h, video pages and the shell.
#include "pc/bios.h"
#include "pc/bus.h"
#include "pc/console_host.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace {

// ---- key buffer -------------------------------------------------------------

constexpr uint16_t KEY_ESC = 0x011B;
constexpr uint16_t KEY_NO_CHAR = 0xFF00;   // a key that has no character and no PC scan code
constexpr size_t KEYBUF_SIZE = 64;         // more than the BIOS's 15: a paste is not cut short

uint16_t keybuf[KEYBUF_SIZE];
size_t key_head = 0, key_count = 0;

void push_key(uint16_t key)
{
    if (key_count == KEYBUF_SIZE)
        return;                            // full: the key is lost, as on the PC
    keybuf[(key_head + key_count) % KEYBUF_SIZE] = key;
    ++key_count;
}

uint16_t pop_key()
{
    uint16_t key = keybuf[key_head];
    key_head = (key_head + 1) % KEYBUF_SIZE;
    --key_count;
    return key;
}

// ---- terminal decoder -------------------------------------------------------

// Scan codes of the US layout for the printable characters.
uint8_t ascii_scan[128];

struct ScanTableInit {
    ScanTableInit()
    {
        struct Row { const char* plain; const char* shifted; uint8_t first; };
        static const Row rows[] = {
            {"1234567890-=", "!@#$%^&*()_+", 0x02},
            {"qwertyuiop[]", "QWERTYUIOP{}", 0x10},
            {"asdfghjkl;'`", "ASDFGHJKL:\"~", 0x1E},
            {"\\zxcvbnm,./", "|ZXCVBNM<>?", 0x2B},
        };
        for (const Row& r : rows)
            for (size_t i = 0; r.plain[i]; ++i) {
                ascii_scan[uint8_t(r.plain[i])] = uint8_t(r.first + i);
                ascii_scan[uint8_t(r.shifted[i])] = uint8_t(r.first + i);
            }
        ascii_scan[uint8_t(' ')] = 0x39;
    }
} scan_table_init;

uint16_t ascii_key(uint8_t b)
{
    switch (b) {
    case 0x1B: return KEY_ESC;
    case '\r': return 0x1C0D;
    case '\n': return 0x1C0A;
    case '\t': return 0x0F09;
    case 0x7F:
    case '\b': return 0x0E08;
    case 0: return 0x0300;                 // Ctrl-@
    default: break;
    }
    if (b < 0x20)                          // Ctrl and a letter
        return uint16_t(ascii_scan['a' + b - 1] << 8 | b);
    return uint16_t(ascii_scan[b & 0x7F] << 8 | b);
}

// A terminal's cursor and function keys after ESC [ (CSI).
uint16_t csi_key(const std::string& params, uint8_t final)
{
    switch (final) {
    case 'A': return 0x4800;               // up
    case 'B': return 0x5000;               // down
    case 'C': return 0x4D00;               // right
    case 'D': return 0x4B00;               // left
    case 'E': return 0x4C00;               // keypad 5
    case 'H': return 0x4700;               // home
    case 'F': return 0x4F00;               // end
    case 'Z': return 0x0F00;               // shift-tab
    case 'P': case 'Q': case 'R': case 'S': return uint16_t((0x3B + final - 'P') << 8); // F1-F4
    case '~': break;
    default: return KEY_NO_CHAR;
    }
    int n = atoi(params.c_str());          // the key number before any ";modifier"
    switch (n) {
    case 1: case 7: return 0x4700;
    case 2: return 0x5200;                 // insert
    case 3: return 0x5300;                 // delete
    case 4: case 8: return 0x4F00;
    case 5: return 0x4900;                 // page up
    case 6: return 0x5100;                 // page down
    case 23: return 0x8500;                // F11
    case 24: return 0x8600;                // F12
    default: break;
    }
    if (n >= 11 && n <= 15)
        return uint16_t((0x3B + n - 11) << 8);  // F1-F5
    if (n >= 17 && n <= 21)
        return uint16_t((0x40 + n - 17) << 8);  // F6-F10
    return KEY_NO_CHAR;
}

// After ESC O (SS3): cursor and F1-F4 keys, and the keypad in application mode.
uint16_t ss3_key(uint8_t final)
{
    switch (final) {
    case 'A': case 'B': case 'C': case 'D': case 'H': case 'F':
    case 'P': case 'Q': case 'R': case 'S':
        return csi_key(std::string(), final);
    case 'M': return 0xE00D;               // keypad enter
    case 'k': return 0x4E2B;               // keypad +
    case 'm': return 0x4A2D;               // keypad -
    case 'j': return 0x372A;               // keypad *
    case 'o': return 0xE02F;               // keypad /
    default: break;
    }
    if (final >= 'p' && final <= 'y')       // keypad digits
        return uint16_t('0' + final - 'p');
    return KEY_NO_CHAR;
}

// A character typed in UTF-8: its code page 437 code where it has one.
uint16_t unicode_key(uint32_t cp)
{
    uint8_t code = cp >= 0x80 ? pc::cp437_code(cp) : 0;
    return code ? uint16_t(code) : KEY_NO_CHAR;
}

enum class DecState { Ground, Esc, Csi, Ss3, CsiBracket, Utf8 };

struct Decoder {
    DecState state = DecState::Ground;
    int64_t since = 0;          // when the current escape or sequence began
    std::string params;         // parameter bytes of a CSI sequence
    uint32_t cp = 0;            // UTF-8 code point being assembled
    int utf8_left = 0;          // continuation bytes still to come
};
Decoder dec;

constexpr int64_t SEQUENCE_LIMIT_NS = 1'000'000'000; // an unfinished sequence is dropped after this

void decoder_tick(int64_t now)
{
    if (dec.state == DecState::Esc && now - dec.since >= pc::ESC_PAUSE_NS) {
        push_key(KEY_ESC);      // nothing followed: the ESC key itself
        dec.state = DecState::Ground;
    } else if (dec.state != DecState::Ground && dec.state != DecState::Esc &&
               now - dec.since >= SEQUENCE_LIMIT_NS) {
        dec.state = DecState::Ground;
    }
}

void decoder_deadline(int64_t* deadline)
{
    if (dec.state == DecState::Ground)
        return;
    int64_t due = dec.since + (dec.state == DecState::Esc ? pc::ESC_PAUSE_NS : SEQUENCE_LIMIT_NS);
    if (due < *deadline)
        *deadline = due;
}

void decode_byte(uint8_t b, int64_t now)
{
    for (;;) {
        switch (dec.state) {
        case DecState::Ground:
            if (b == 0x1B) {
                dec.state = DecState::Esc;
                dec.since = now;
            } else if (b >= 0xC2 && b <= 0xF4) {
                dec.state = DecState::Utf8;
                dec.since = now;
                dec.utf8_left = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
                dec.cp = b & (b >= 0xF0 ? 0x07 : b >= 0xE0 ? 0x0F : 0x1F);
            } else if (b >= 0x80) {
                push_key(KEY_NO_CHAR);
            } else {
                push_key(ascii_key(b));
            }
            return;
        case DecState::Utf8:
            if ((b & 0xC0) == 0x80) {
                dec.cp = dec.cp << 6 | (b & 0x3F);
                if (--dec.utf8_left == 0) {
                    push_key(unicode_key(dec.cp));
                    dec.state = DecState::Ground;
                }
                return;
            }
            push_key(KEY_NO_CHAR);          // broken sequence; the byte starts anew
            dec.state = DecState::Ground;
            continue;
        case DecState::Esc:
            if (b == '[') {
                dec.state = DecState::Csi;
                dec.params.clear();
            } else if (b == 'O') {
                dec.state = DecState::Ss3;
            } else if (b == 0x1B) {
                push_key(KEY_ESC);          // ESC ESC: the first stands alone
                dec.since = now;
            } else {
                // Alt and a key: the PC gives no character code for it.
                push_key(b < 0x80 && ascii_scan[b] ? uint16_t(ascii_scan[b] << 8) : KEY_NO_CHAR);
                dec.state = DecState::Ground;
            }
            return;
        case DecState::Csi:
            if (b == '[' && dec.params.empty()) {
                dec.state = DecState::CsiBracket;   // Linux console F1-F5: ESC [ [ A..E
                return;
            }
            if (b >= 0x30 && b <= 0x3F) {
                if (dec.params.size() < 16)
                    dec.params += char(b);
                return;
            }
            if (b >= 0x20 && b <= 0x2F)
                return;                     // intermediate bytes
            if (b >= 0x40 && b <= 0x7E) {
                push_key(csi_key(dec.params, b));
                dec.state = DecState::Ground;
                return;
            }
            dec.state = DecState::Ground;   // not a sequence after all
            continue;
        case DecState::Ss3:
            if (b >= 0x40 && b <= 0x7E) {
                push_key(ss3_key(b));
                dec.state = DecState::Ground;
                return;
            }
            dec.state = DecState::Ground;
            continue;
        case DecState::CsiBracket:
            push_key(b >= 'A' && b <= 'E' ? uint16_t((0x3B + b - 'A') << 8) : KEY_NO_CHAR);
            dec.state = DecState::Ground;
            return;
        }
    }
}

void decode(const char* bytes, size_t len, int64_t now)
{
    decoder_tick(now);          // an ESC whose pause ran out before these came
    for (size_t i = 0; i < len; ++i)
        decode_byte(uint8_t(bytes[i]), now);
}

// ---- signals ----------------------------------------------------------------

pc::ConsoleMode kb_mode = pc::ConsoleMode::Screen;
int sig_fd = -1;                // signalfd of the signals below
int tty_fd = -1;                // terminal input, or -1
sigset_t sig_set;               // the signals taken through sig_fd
sigset_t old_mask;              // the mask before keyboard_start
bool started = false;
termios saved_tio;              // terminal modes before keyboard_raw_terminal
bool tio_changed = false;

void signal_key(int signo)
{
    switch (signo) {
    case SIGINT:
    case SIGTERM:
        // The end of the program, not only of what runs now: ESC stays held
        // (bioskey), so the transfer ends as for ESC and then the wait for a
        // command does, and no pause on the way is waited out.
        pc::request_end();
        push_key(KEY_ESC);
        break;
    case SIGUSR1:
        push_key(0x4E2B);       // +
        break;
    case SIGUSR2:
        push_key(0x4A2D);       // -
        break;
    case SIGHUP:
        // Log mode: the drive list, after a network drive came or went. On a
        // screen the terminal has gone, and the server ends as for ESC.
        push_key(kb_mode == pc::ConsoleMode::Log ? uint16_t(0x2044) : KEY_ESC);
        break;
    case SIGWINCH:
        pc::painter_resize();
        break;
    default:
        break;
    }
}

// Reads the waiting signals; those in `drop` are taken and forgotten.
void read_signals(const sigset_t* drop)
{
    if (sig_fd < 0)
        return;
    signalfd_siginfo si;
    while (read(sig_fd, &si, sizeof si) == ssize_t(sizeof si)) {
        if (drop && sigismember(drop, int(si.ssi_signo)))
            continue;
        signal_key(int(si.ssi_signo));
    }
}

// ---- event source -----------------------------------------------------------

constexpr int64_t INPUT_CHECK_NS = 10'000'000;  // busy pumps look at the descriptors this often

class Keyboard : public pc::EventSource {
public:
    void collect(std::vector<pollfd>& fds, int64_t* deadline_ns) override
    {
        if (tty_fd >= 0)
            fds.push_back(pollfd{tty_fd, POLLIN, 0});
        if (sig_fd >= 0)
            fds.push_back(pollfd{sig_fd, POLLIN, 0});
        decoder_deadline(deadline_ns);
        pc::painter_deadline(deadline_ns);
        armed_ = true;          // the pump after this wait looks at once...
    }

    void polled(const pollfd* fds, size_t n) override
    {
        armed_ = false;         // ...unless poll() said our descriptors have nothing
        for (size_t i = 0; i < n; i++)
            if (fds[i].revents)
                armed_ = true;
        quiet_ = !armed_;
    }

    void service(int64_t now_ns) override
    {
        // The pump runs at every port access; a system call each time would
        // cost the line its speed, so busy pumps look only now and then.
        if (quiet_) {
            quiet_ = false;     // poll() has just looked for us
            last_check_ = now_ns;
        }
        if (armed_ || now_ns - last_check_ >= INPUT_CHECK_NS) {
            armed_ = false;
            last_check_ = now_ns;
            check(now_ns);
        }
        decoder_tick(now_ns);
        pc::painter_service(now_ns);
    }

private:
    void check(int64_t now_ns)
    {
        pollfd fds[2] = {{tty_fd, POLLIN, 0}, {sig_fd, POLLIN, 0}};
        if (poll(fds, 2, 0) <= 0)
            return;
        if (fds[0].revents & POLLIN) {
            char buf[256];
            ssize_t n = read(tty_fd, buf, sizeof buf);
            if (n > 0)
                decode(buf, size_t(n), now_ns);
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                tty_fd = -1;    // the terminal is gone; signals still work
        } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            tty_fd = -1;
        }
        if (fds[1].revents & POLLIN)
            read_signals(nullptr);
    }

    bool armed_ = false;        // collect() ran: the next service follows a wait
    bool quiet_ = false;        // the wait's poll() found nothing on our descriptors
    int64_t last_check_ = 0;
};

Keyboard keyboard;

int video_page = 0;             // the page shown: 0 the server's screen, 1 the shell's

} // namespace

// ---- keyboard start and stop ------------------------------------------------

namespace pc {

void keyboard_start(ConsoleMode mode)
{
    if (started)
        return;
    kb_mode = mode;
    sigemptyset(&sig_set);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGWINCH})
        sigaddset(&sig_set, s);
    sigprocmask(SIG_BLOCK, &sig_set, &old_mask);
    sig_fd = signalfd(-1, &sig_set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (mode == ConsoleMode::Screen && isatty(STDIN_FILENO))
        tty_fd = STDIN_FILENO;
    else
        tty_fd = -1;            // log mode: keys come from signals only
    bus_add_source(&keyboard);
    started = true;
}

void keyboard_raw_terminal()
{
    if (tty_fd < 0 || tio_changed || tcgetattr(STDIN_FILENO, &saved_tio) != 0)
        return;
    termios raw = saved_tio;
    raw.c_lflag &= tcflag_t(~(ICANON | ECHO));  // keys one by one, unechoed; Ctrl-C stays a signal
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0)
        tio_changed = true;
}

void keyboard_stop()
{
    if (!started)
        return;
    if (tio_changed)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_tio);
    tio_changed = false;
    bus_remove_source(&keyboard);
    if (sig_fd >= 0)
        close(sig_fd);
    sig_fd = -1;
    tty_fd = -1;
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    started = false;
}

void bios_push_key(uint16_t key) { push_key(key); }

void keyboard_feed(const char* bytes, size_t len, int64_t now_ns) { decode(bytes, len, now_ns); }

void keyboard_tick(int64_t now_ns) { decoder_tick(now_ns); }

void keyboard_clear()
{
    key_head = key_count = 0;
    dec = Decoder{};
}

} // namespace pc

// ---- int 16h ----------------------------------------------------------------

uint16_t bioskey(int cmd)
{
    switch (cmd) {
    case 0:
        for (;;) {
            pc::pump();
            if (key_count)
                return pop_key();
            if (pc::end_requested())
                return KEY_ESC;
            pc::idle_wait(-1);
        }
    case 1:
        pc::pump();
        if (key_count)
            return keybuf[key_head];
        return pc::end_requested() ? KEY_ESC : 0;
    default:
        return 0;               // shift states: none held
    }
}

// ---- video pages and the shell ----------------------------------------------

void bios_set_video_page(int page)
{
    if (page == video_page || (page != 0 && page != 1))
        return;
    video_page = page;
    if (!pc::painter_active())
        return;
    if (page == 1)
        pc::painter_suspend();
    else
        pc::painter_resume();
}

int spawn_wait(const char* path)
{
    if (path == nullptr || *path == '\0')
        return -1;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGWINCH, SIGPIPE, SIGQUIT, SIGTSTP})
        sigaddset(&defaults, s);
    // The shell gets the signals the console keeps for itself back, unblocked
    // and with their default actions.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char* argv[] = {const_cast<char*>(path), nullptr};
    pid_t pid;
    int rc = posix_spawnp(&pid, path, nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A shell with job control may leave the terminal to its own process
    // group; take it back, or the next read of the keyboard stops the server.
    if (isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) != getpgrp()) {
        struct sigaction ign = {}, old = {};
        ign.sa_handler = SIG_IGN;
        sigaction(SIGTTOU, &ign, &old);
        tcsetpgrp(STDIN_FILENO, getpgrp());
        sigaction(SIGTTOU, &old, nullptr);
    }
    // Ctrl-C typed in the shell was meant for the shell's programs.
    sigset_t drop;
    sigemptyset(&drop);
    sigaddset(&drop, SIGINT);
    read_signals(&drop);
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
