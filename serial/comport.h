// comport: the Telnet side of a console server's serial port (RFC 854/855
// negotiation, BINARY, SUPPRESS-GO-AHEAD and the COM-PORT option of RFC
// 2217), as a codec without any I/O, shared by the server's host line and the
// client. The caller hands it what the peer sent and sends what it queues.
//
// Data is binary both ways: every 0xFF data byte goes out doubled and comes in
// undoubled; nothing the peer sends as a command is ever taken for data.
// Options other than ours are refused (WONT/DONT) once, as RFC 854 asks;
// other commands (NOP, GA, AYT, ...) are ignored.
//
// Divisions: the protocol's numbers, the codec.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace telnet {

// ---- the protocol's numbers -------------------------------------------------

enum : uint8_t {
    SE = 240, NOP = 241, DM = 242, BRK = 243, IP = 244, AO = 245, AYT = 246, EC = 247, EL = 248,
    GA = 249, SB = 250, WILL = 251, WONT = 252, DO = 253, DONT = 254, IAC = 255,
};
enum : uint8_t {
    OPT_BINARY = 0,
    OPT_SGA = 3,          // suppress go-ahead
    OPT_COM_PORT = 44,
};
// COM-PORT commands from us; the peer's answers carry the same code plus SERVER_REPLY.
enum : uint8_t {
    CP_SET_BAUDRATE = 1,
    CP_SET_DATASIZE = 2,
    CP_SET_PARITY = 3,
    CP_SET_STOPSIZE = 4,
    CP_SET_CONTROL = 5,
    CP_NOTIFY_LINESTATE = 6,
    CP_NOTIFY_MODEMSTATE = 7,
    CP_FLOWCONTROL_SUSPEND = 8,
    CP_FLOWCONTROL_RESUME = 9,
    CP_SET_LINESTATE_MASK = 10,
    CP_SET_MODEMSTATE_MASK = 11,
    CP_PURGE_DATA = 12,
    CP_SERVER_REPLY = 100,
};
enum : uint8_t { PARITY_NONE = 1, PARITY_ODD = 2, PARITY_EVEN = 3, PARITY_MARK = 4, PARITY_SPACE = 5 };
enum : uint8_t { STOPSIZE_1 = 1, STOPSIZE_2 = 2, STOPSIZE_15 = 3 };
enum : uint8_t {
    CONTROL_FLOW_NONE = 1,
    CONTROL_FLOW_HARDWARE = 3,
    CONTROL_BREAK_ON = 5,
    CONTROL_BREAK_OFF = 6,
    CONTROL_DTR_ON = 8,
    CONTROL_DTR_OFF = 9,
    CONTROL_RTS_ON = 11,
    CONTROL_RTS_OFF = 12,
};
enum : uint8_t { PURGE_RX = 1, PURGE_TX = 2, PURGE_BOTH = 3 };   // the far port's buffers
// Modem and line state bits: the layout of a 16550's MSR and LSR.
enum : uint8_t { MODEM_CTS = 0x10, MODEM_DSR = 0x20, MODEM_RI = 0x40, MODEM_DCD = 0x80 };
enum : uint8_t {
    LINESTATE_OVERRUN = 0x02, LINESTATE_PARITY = 0x04, LINESTATE_FRAMING = 0x08, LINESTATE_BREAK = 0x10,
    LINESTATE_ERRORS = LINESTATE_OVERRUN | LINESTATE_PARITY | LINESTATE_FRAMING | LINESTATE_BREAK,
};

// ---- the codec --------------------------------------------------------------

class ComPort {
public:
    // A new connection: the state of the last is forgotten and our offers
    // (WILL and DO BINARY and SGA, WILL COM-PORT) are queued. We speak first,
    // so a peer that waits for its client to begin is served too.
    void start();

    // Decodes what the peer sent (n bytes at in) into data at out, which may
    // be in itself; returns the number of data bytes. *used gets the number
    // of input bytes taken: all of them, except that decoding stops right
    // after a line-state notice with an error, so that the caller can place
    // the error (line_errors()) between the data before and after it.
    size_t receive(const uint8_t* in, size_t n, uint8_t* out, size_t* used);

    // Appends one data byte for the peer, doubled when it is 0xFF.
    void send(uint8_t byte)
    {
        if (byte == IAC)
            out_ += char(IAC);
        out_ += char(byte);
    }
    // The port's settings. Each is sent once and again at start() while
    // it stands; a value that equals the last one sent is not repeated.
    void set_baud(uint32_t baud);
    void set_datasize(uint8_t bits);
    void set_parity(uint8_t parity);
    void set_stopsize(uint8_t stopsize);
    void set_flow(uint8_t control);          // CONTROL_FLOW_*
    void set_dtr(bool on);
    void set_rts(bool on);
    void set_break(bool on);
    // Asks the far port to drop what it holds (PURGE_*). Not repeated at start().
    void purge(uint8_t which);
    // Which modem lines the peer should report changes of (MODEM_* bits).
    void set_modemstate_mask(uint8_t mask);

    // Bytes for the peer: answers, commands and data, in order. The caller
    // sends them and erases what went.
    std::string& output() { return out_; }

    // What the peer has told us.
    bool com_port() const { return peer_com_port_; }     // it agreed to the COM-PORT option
    bool modem_known() const { return modem_known_; }    // it has reported the modem lines
    uint8_t modem_state() const { return modem_; }       // MODEM_* bits, while modem_known()
    uint32_t peer_baud() const { return peer_baud_; }    // the speed it answered (0: none yet)
    // The line errors (LINESTATE_ERRORS bits) reported since the last call.
    uint8_t line_errors()
    {
        uint8_t e = line_errors_;
        line_errors_ = 0;
        return e;
    }

private:
    enum class In : uint8_t { Data, Iac, Will, Wont, Do, Dont, Sb, SbIac };
    enum Setting : uint8_t { S_BAUD, S_DATASIZE, S_PARITY, S_STOPSIZE, S_FLOW, S_DTR, S_RTS, S_BREAK, S_MASK, S_COUNT };
    void command(uint8_t cmd, uint8_t opt);
    void subnegotiation();
    void send_setting(Setting s);
    void set(Setting s, uint32_t value);
    void negotiate(uint8_t verb, uint8_t opt)
    {
        out_ += char(IAC);
        out_ += char(verb);
        out_ += char(opt);
    }
    void subcommand(uint8_t code, const uint8_t* value, size_t n);

    std::string out_;                  // for the peer, not yet taken by the caller
    In in_ = In::Data;                 // where the decoder is in a command
    uint8_t sb_[16];                   // a subnegotiation's bytes (option, code, value)
    size_t sb_len_ = 0;                // ...so far; longer ones are cut (and mean nothing to us)
    bool sb_long_ = false;             // the subnegotiation was longer than sb_
    // An option's state on one side (RFC 1143): off, on, or asked for and
    // not yet answered. Ours: BINARY, SGA, COM-PORT; the peer's: BINARY, SGA.
    enum class Q : uint8_t { No, Yes, WantYes };
    Q us_[3] = {};                     // our side of BINARY, SGA, COM-PORT
    Q him_[2] = {};                    // the peer's side of BINARY, SGA
    bool refused_[2][256] = {};        // WONT ([0]) or DONT ([1]) already sent for an option we do not do
    bool peer_com_port_ = false;
    bool modem_known_ = false;
    uint8_t modem_ = 0;
    uint8_t line_errors_ = 0;
    uint32_t peer_baud_ = 0;
    uint32_t value_[S_COUNT] = {};     // a setting's value
    bool given_[S_COUNT] = {};         // ...when one was given
};

} // namespace telnet
