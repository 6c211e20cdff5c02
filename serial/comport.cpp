// comport: the Telnet COM-PORT codec.
//
// Divisions: starting, receiving, negotiation, subnegotiation, settings.
#include "serial/comport.h"

namespace telnet {
namespace {

// Our options in the order of ComPort::us_ and him_; -1: not ours.
int our_index(uint8_t opt)
{
    switch (opt) {
    case OPT_BINARY: return 0;
    case OPT_SGA: return 1;
    case OPT_COM_PORT: return 2;
    default: return -1;
    }
}
constexpr uint8_t kOurOptions[] = {OPT_BINARY, OPT_SGA, OPT_COM_PORT};

} // namespace

// ---- starting ---------------------------------------------------------------

void ComPort::start()
{
    out_.clear();
    in_ = In::Data;
    sb_len_ = 0;
    sb_long_ = false;
    for (auto& r : refused_)
        for (bool& b : r)
            b = false;
    peer_com_port_ = modem_known_ = false;
    modem_ = line_errors_ = 0;
    peer_baud_ = 0;
    for (int i = 0; i < 3; i++) {
        us_[i] = Q::WantYes;
        negotiate(WILL, kOurOptions[i]);
    }
    for (int i = 0; i < 2; i++) {
        him_[i] = Q::WantYes;
        negotiate(DO, kOurOptions[i]);
    }
}

// ---- receiving --------------------------------------------------------------

size_t ComPort::receive(const uint8_t* in, size_t n, uint8_t* out, size_t* used)
{
    size_t got = 0;
    size_t i = 0;
    while (i < n) {
        uint8_t b = in[i++];
        switch (in_) {
        case In::Data:
            if (b == IAC)
                in_ = In::Iac;
            else
                out[got++] = b;
            break;
        case In::Iac:
            in_ = In::Data;
            switch (b) {
            case IAC: out[got++] = IAC; break;        // a doubled 0xFF is one data byte
            case WILL: in_ = In::Will; break;
            case WONT: in_ = In::Wont; break;
            case DO: in_ = In::Do; break;
            case DONT: in_ = In::Dont; break;
            case SB:
                in_ = In::Sb;
                sb_len_ = 0;
                sb_long_ = false;
                break;
            default: break;                           // NOP, GA, DM, AYT, ...: nothing for us
            }
            break;
        case In::Will: case In::Wont: case In::Do: case In::Dont: {
            uint8_t verb = in_ == In::Will ? WILL : in_ == In::Wont ? WONT : in_ == In::Do ? DO : DONT;
            in_ = In::Data;
            command(verb, b);
            break;
        }
        case In::Sb:
            if (b == IAC) {
                in_ = In::SbIac;
                break;
            }
            if (sb_len_ < sizeof sb_)
                sb_[sb_len_++] = b;
            else
                sb_long_ = true;
            break;
        case In::SbIac:
            if (b == IAC) {                           // a doubled 0xFF inside the value
                in_ = In::Sb;
                if (sb_len_ < sizeof sb_)
                    sb_[sb_len_++] = IAC;
                else
                    sb_long_ = true;
                break;
            }
            // SE ends it; anything else is a peer that forgot the SE: the
            // subnegotiation ends there too (RFC 855), and the command is read.
            in_ = In::Data;
            if (!sb_long_)
                subnegotiation();
            if (b != SE) {
                in_ = In::Iac;
                i--;
            }
            if (line_errors_) {
                *used = i;
                return got;
            }
            break;
        }
    }
    *used = n;
    return got;
}

// ---- negotiation ------------------------------------------------------------

// RFC 1143's rules, for options we either want or refuse: an answer goes out
// only when a state changes, so two sides never loop.
void ComPort::command(uint8_t verb, uint8_t opt)
{
    int k = our_index(opt);
    bool ours = verb == DO || verb == DONT ? k >= 0 : (k >= 0 && k < 2);
    if (!ours) {
        // Options we do not do stay off: refuse a request once; a WONT or DONT
        // agrees with what is so and needs no answer.
        int which = verb == DO ? 0 : verb == WILL ? 1 : -1;
        if (which >= 0 && !refused_[which][opt]) {
            refused_[which][opt] = true;
            negotiate(which == 0 ? WONT : DONT, opt);
        }
        return;
    }
    Q& q = verb == DO || verb == DONT ? us_[k] : him_[k];
    bool on = verb == DO || verb == WILL;
    if (on) {
        if (q == Q::No)
            negotiate(verb == DO ? WILL : DO, opt);   // the peer asks: we agree
        q = Q::Yes;
    } else {
        if (q == Q::Yes)
            negotiate(verb == DONT ? WONT : DONT, opt);
        q = Q::No;
    }
    if (opt == OPT_COM_PORT && (verb == DO || verb == DONT)) {
        bool was = peer_com_port_;
        peer_com_port_ = on;
        if (on && !was)
            for (int s = 0; s < S_COUNT; s++)
                if (given_[s])
                    send_setting(Setting(s));
    }
}

// ---- subnegotiation ---------------------------------------------------------

void ComPort::subnegotiation()
{
    if (sb_len_ < 2 || sb_[0] != OPT_COM_PORT || sb_[1] <= CP_SERVER_REPLY)
        return;                                       // not for us, or a client's command
    uint8_t code = uint8_t(sb_[1] - CP_SERVER_REPLY);
    const uint8_t* v = sb_ + 2;
    size_t n = sb_len_ - 2;
    switch (code) {
    case CP_SET_BAUDRATE:
        // The speed the port really has: a peer may answer another value
        // than we asked for; we take its word and do not ask again.
        if (n >= 4)
            peer_baud_ = uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3];
        break;
    case CP_NOTIFY_MODEMSTATE:
        if (n >= 1) {
            modem_ = v[0] & (MODEM_CTS | MODEM_DSR | MODEM_RI | MODEM_DCD);
            modem_known_ = true;
        }
        break;
    case CP_NOTIFY_LINESTATE:
        if (n >= 1)
            line_errors_ |= v[0] & LINESTATE_ERRORS;
        break;
    default:
        break;                                        // the other answers tell us nothing we use
    }
}

// ---- settings ---------------------------------------------------------------

void ComPort::subcommand(uint8_t code, const uint8_t* value, size_t n)
{
    out_ += char(IAC);
    out_ += char(SB);
    out_ += char(OPT_COM_PORT);
    out_ += char(code);
    for (size_t i = 0; i < n; i++) {
        if (value[i] == IAC)
            out_ += char(IAC);
        out_ += char(value[i]);
    }
    out_ += char(IAC);
    out_ += char(SE);
}

void ComPort::send_setting(Setting s)
{
    uint32_t v = value_[s];
    switch (s) {
    case S_BAUD: {
        uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        subcommand(CP_SET_BAUDRATE, b, 4);
        return;
    }
    case S_DATASIZE: case S_PARITY: case S_STOPSIZE: case S_MASK: {
        static constexpr uint8_t codes[S_COUNT] = {0, CP_SET_DATASIZE, CP_SET_PARITY, CP_SET_STOPSIZE,
                                                   0, 0, 0, 0, CP_SET_MODEMSTATE_MASK};
        uint8_t b = uint8_t(v);
        subcommand(codes[s], &b, 1);
        return;
    }
    case S_FLOW: case S_DTR: case S_RTS: case S_BREAK: {
        uint8_t b = uint8_t(v);
        subcommand(CP_SET_CONTROL, &b, 1);
        return;
    }
    case S_COUNT:
        return;
    }
}

void ComPort::set(Setting s, uint32_t value)
{
    if (given_[s] && value_[s] == value)
        return;
    given_[s] = true;
    value_[s] = value;
    if (peer_com_port_)
        send_setting(s);
}

void ComPort::set_baud(uint32_t baud) { set(S_BAUD, baud); }
void ComPort::set_datasize(uint8_t bits) { set(S_DATASIZE, bits); }
void ComPort::set_parity(uint8_t parity) { set(S_PARITY, parity); }
void ComPort::set_stopsize(uint8_t stopsize) { set(S_STOPSIZE, stopsize); }
void ComPort::set_flow(uint8_t control) { set(S_FLOW, control); }
void ComPort::set_dtr(bool on) { set(S_DTR, on ? CONTROL_DTR_ON : CONTROL_DTR_OFF); }
void ComPort::set_rts(bool on) { set(S_RTS, on ? CONTROL_RTS_ON : CONTROL_RTS_OFF); }
void ComPort::set_break(bool on) { set(S_BREAK, on ? CONTROL_BREAK_ON : CONTROL_BREAK_OFF); }
void ComPort::set_modemstate_mask(uint8_t mask) { set(S_MASK, mask); }

void ComPort::purge(uint8_t which)
{
    if (peer_com_port_)
        subcommand(CP_PURGE_DATA, &which, 1);
}

} // namespace telnet
