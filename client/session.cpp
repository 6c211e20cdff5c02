// session: the client's side of the command and stream exchanges.
// Sending a block follows the server's framing: wait for one answer byte,
// wait on through '<', repeat at once after 'c', pause and repeat after
// silence, at most ten repetitions. Receiving a stream answers every block
// with ESC, a damaged one with 'c', and knows a body block that comes again
// because our ESC was lost (the sequence number just stored): it is
// acknowledged again and stored once.
//
// Divisions: the line's pace, sending, receiving, commands.
#include "client/session.h"

#include <clocale>
#include <langinfo.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace client {

namespace {

bool is_answer(int b)
{
    return b == ans::Done || b == ans::Again || b == ans::Refused || b == ans::Failed;
}

using Clock = std::chrono::steady_clock;

constexpr size_t kMinBody = 1024;        // bodies never get shorter than this
constexpr size_t kLargestBuffer = 31744; // the largest buffer a server has
constexpr size_t kBodyStep = 512;        // body lengths are multiples of this
// The server wants each run of 8192 body bytes within 5 seconds: a body is
// kept to what the line moves in 4.
constexpr double kBodySeconds = 4.0;

size_t round_body(size_t n)
{
    return std::max(kMinBody, n - n % kBodyStep);
}

} // namespace

Session::Session(Line& line, Timing timing) : line_(line), timing_(timing) { charset_.set_strict(true); }

void Session::set_upload_block(size_t bytes)
{
    upload_block_ = std::clamp<size_t>(bytes, kMinBody, kMaxBody);
    stats_.upload_block = static_cast<unsigned>(upload_block_);
}

// ---- the line's pace --------------------------------------------------------

double Session::rate() const
{
    return rate_ > 0 ? rate_ : line_.baud() / 10.0;
}

// A block of bytes took this long from the start of its sending to its
// answer (or from our answer to the end of the next block of a download):
// never less than the line needs for it, so the fastest such pace is the
// closest to the line's real rate. Pseudo-terminals and sockets do not know
// a speed, so this, not the -b value, is what sizes bodies and time limits.
void Session::note_rate(size_t bytes, Clock::duration took)
{
    double secs = std::chrono::duration<double>(took).count();
    if (bytes < kMinBody || secs <= 0)
        return;
    rate_ = std::max(rate_, static_cast<double>(bytes) / secs);
    stats_.rate = rate_;
}

// How long to wait for the answer to a block of this many bytes: the usual
// limit, and half as long again as the block takes at the line's pace, and
// the quiet time a server that refuses it as too long waits first.
int Session::answer_wait(size_t bytes) const
{
    double line_ms = 1000.0 * static_cast<double>(bytes) / rate();
    return timing_.answer_ms + timing_.drain_ms + static_cast<int>(std::min(1.5 * line_ms, 3600000.0));
}

// The longest body worth sending: what the line moves in a few seconds, no
// more than the server has shown it holds (a download's full bodies), and
// no more than a length it has refused as too long allows.
size_t Session::upload_ceiling() const
{
    size_t c = kLargestBuffer;
    if (server_buffer_)
        c = std::min(c, server_buffer_);
    if (refused_cap_)
        c = std::min(c, refused_cap_);
    c = std::min(c, static_cast<size_t>(rate() * kBodySeconds));
    return std::max(kMinBody, server_buffer_ == c ? c : round_body(c));
}

// A body was refused with 'c' (or answered 'c' late). A length the server
// has taken before was damaged on the way: it goes again as it is. A length
// never taken may be too long for the server's buffer: the next try is
// shorter, and only when that length is refused a second time does it cap
// the bodies; a damaged block early in the ramp costs nothing for long.
void Session::shorten_after_refusal(size_t len)
{
    if (len <= accepted_block_ || len <= kMinBody)
        return;
    if (suspect_block_ == len)
        refused_cap_ = std::max(accepted_block_, kMinBody);
    suspect_block_ = len;
    set_upload_block(std::max(round_body(len / 2), accepted_block_));
}

// Reads what comes for ms and gives the last answer byte among it (-1 for
// none): a server that answers after our wait is heard all the same.
int Session::watch_for_answer(int ms)
{
    int last = -1;
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0 || line_.interrupted())
            return last;
        uint8_t b;
        Io r = line_.read_byte(&b, static_cast<int>(left));
        if (r == Io::Ok && is_answer(b))
            last = b;
        else if (r != Io::Ok && r != Io::Timeout)
            return last;
    }
}

void Session::pause(int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!line_.interrupted() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 20)));
}

int Session::limited(int ms) const
{
    if (!deadline_set_)
        return ms;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    left = std::max<long long>(left, 0);
    if (ms >= 0 && ms <= left)
        return ms;
    cut_short_ = true;
    return static_cast<int>(left);
}

bool Session::past_deadline() const
{
    return deadline_set_ && (cut_short_ || Clock::now() >= deadline_);
}

Status Session::failure(Op op, const std::string& shown, Fail fail, Why why, uint8_t reply, uint64_t number,
                        uint64_t number2)
{
    Status st;
    st.fail = fail;
    st.op = op;
    st.path = shown;
    st.why = why;
    st.reply = reply;
    st.number = number;
    st.number2 = number2;
    // A failure other than the server's own answer may leave it inside a
    // stream: the next command brings it out first.
    if (fail != Fail::Failed && fail != Fail::Refused && fail != Fail::Usage)
        unsettled_ = true;
    return st;
}

Status Session::failure_over(Op op, const std::string& shown, Why why, uint64_t number, const Status& under)
{
    Status st = failure(op, shown, under.fail, why, under.reply, number);
    st.cause = std::make_shared<const Status>(under);
    return st;
}

bool Session::wire(Op op, const std::string& path, std::string* out, Status* st, size_t limit)
{
    auto n = normalize_remote(path);
    if (!n) {
        *st = failure(op, path, Fail::Usage, Why::InvalidPath);
        return false;
    }
    if (!charset_.to_wire(wire_path(*n), out)) {
        *st = failure(op, path, Fail::Usage, Why::CharsetCannotHold);
        st->text = charset_.name();
        return false;
    }
    if (out->size() > limit) {
        *st = failure(op, path, Fail::Usage, Why::PathTooLong, 0, out->size(), limit);
        return false;
    }
    return true;
}

std::string Session::shown_path(const std::string& arg)
{
    std::string local;
    return charset_.to_local(arg.substr(1), &local) ? local : arg.substr(1);
}

bool Session::set_charset(const std::string& wire_name, std::string* error)
{
    // The locale's character set; a locale that names none (C, POSIX) is
    // taken as UTF-8, as Linux file names are.
    std::string local = "UTF-8";
    if (locale_t loc = newlocale(LC_CTYPE_MASK, "", nullptr)) {
        std::string codeset = nl_langinfo_l(CODESET, loc);
        if (!codeset.empty() && codeset != "ANSI_X3.4-1968")
            local = codeset;
        freelocale(loc);
    }
    return charset_.open(wire_name, local, error);
}

// ---- sending ----------------------------------------------------------------

Session::Outcome Session::exchange(const std::vector<uint8_t>& block)
{
    Outcome o;
    ++stats_.blocks_sent;
    auto sent = Clock::now();
    // A block goes out whole even when the user stops: half a block would
    // leave the server waiting out its time limits.
    const std::atomic<bool>* flag = line_.interrupt_flag();
    line_.set_interrupt_flag(nullptr);
    Io w = line_.write_all(block.data(), block.size(), timing_.answer_ms + line_.transfer_ms(4096));
    line_.set_interrupt_flag(flag);
    if (w != Io::Ok) {
        o.fail = w == Io::Interrupted ? Fail::Interrupted : w == Io::Timeout ? Fail::Timeout : Fail::Closed;
        return o;
    }
    uint8_t b = 0;
    Io r = line_.read_byte(&b, limited(answer_wait(block.size())));
    // After '<' the final answer may take as long as the server's work, but
    // no longer than wait_ms in all, however many '<' come.
    auto waited_from = Clock::now();
    while (r == Io::Ok && b == ans::Wait) {
        int ms = timing_.wait_ms;
        if (ms >= 0) {
            auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - waited_from).count();
            ms = static_cast<int>(std::max<long long>(0, ms - spent));
        }
        r = ms == 0 && timing_.wait_ms >= 0 ? Io::Timeout : line_.read_byte(&b, limited(ms));
    }
    if (r == Io::Interrupted || r == Io::Closed || r == Io::Error) {
        o.fail = r == Io::Interrupted ? Fail::Interrupted : Fail::Closed;
        return o;
    }
    if (r == Io::Timeout)
        return o;   // no answer
    if (b == wire::kMark1) {
        // The peer began a block of its own instead of answering.
        o.answer = b;
        o.fail = Fail::Protocol;
        return o;
    }
    // Skip noise: a stray byte followed by the answer within 100 ms.
    while (!is_answer(b)) {
        o.after_noise = true;
        r = line_.read_byte(&b, wire::limits::kStrayMs);
        if (r != Io::Ok) {
            if (r == Io::Interrupted)
                o.fail = Fail::Interrupted;
            return o;
        }
    }
    o.answer = b;
    if (b == ans::Done || b == ans::Again)
        note_rate(block.size(), Clock::now() - sent);
    return o;
}

Session::Outcome Session::send_repeated(const std::vector<uint8_t>& block)
{
    Outcome o;
    for (int attempt = 0;; ++attempt) {
        o = exchange(block);
        if (o.fail != Fail::None)
            return o;
        if (o.answer >= 0 && o.answer != ans::Again)
            return o;
        if (attempt >= timing_.retries || past_deadline())
            return o;   // no pause after the last try: nothing follows it
        if (o.answer == ans::Again) {
            line_.discard_input();
        } else {
            pause(limited(timing_.pause1_ms));
            line_.discard_input();
            pause(limited(timing_.pause2_ms));
            line_.discard_input();
            if (past_deadline())
                return o;
            if (line_.interrupted()) {
                o.fail = Fail::Interrupted;
                return o;
            }
        }
        ++stats_.blocks_resent;
    }
}

Status Session::from_outcome(Op op, const std::string& shown, const Outcome& o, Piece what)
{
    Status st;
    switch (o.fail) {
    case Fail::Interrupted:
        return failure(op, shown, Fail::Interrupted, Why::Interrupted);
    case Fail::Closed:
        return failure(op, shown, Fail::Closed, Why::LineLost);
    case Fail::Timeout:
        return failure(op, shown, Fail::Timeout, Why::NoDataTaken);
    case Fail::Protocol:
        st = failure(op, shown, Fail::Protocol, Why::BlockForAnswer);
        break;
    default:
        if (o.answer == ans::Again)
            st = failure(op, shown, Fail::Damaged, Why::PieceDamaged, 0, static_cast<uint64_t>(timing_.retries + 1));
        else
            st = failure(op, shown, Fail::Timeout, Why::PieceUnanswered, 0, static_cast<uint64_t>(timing_.retries + 1));
        break;
    }
    st.piece = what;
    return st;
}

void Session::leave_stream()
{
    unsettled_ = false;
    // The server may still be inside the stream that failed: its sender
    // repeating a block that got no answer, its receiver waiting for one.
    // Answer every block that comes with 'I' until the line is quiet (within
    // what the framing takes for a block and its answer), then CONNECT, which
    // also ends a receiver that still waits.
    const std::atomic<bool>* flag = line_.interrupt_flag();
    line_.set_interrupt_flag(nullptr);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * timing_.answer_ms);
    uint8_t prev = 0, b = 0;
    while (std::chrono::steady_clock::now() < end && line_.read_byte(&b, timing_.drain_ms) == Io::Ok) {
        if (prev == wire::kMark1 && b == wire::kMark2)
            stop_stream();
        prev = b;
    }
    line_.set_interrupt_flag(flag);
    connect();
}

Status Session::command(Op op, const std::string& shown, uint8_t code, const std::string& arg, uint8_t* reply,
                        bool* clean)
{
    if (unsettled_ && code != cmd::Connect)
        leave_stream();
    Outcome o = send_repeated(build_block(code, argument(arg)));
    if (o.fail != Fail::None || o.answer < 0 || o.answer == ans::Again)
        return from_outcome(op, shown, o, Piece::Command);
    *reply = static_cast<uint8_t>(o.answer);
    if (clean)
        *clean = !o.after_noise;
    return {};
}

// ---- receiving --------------------------------------------------------------

Session::Got Session::receive_block(Header* header, std::vector<uint8_t>* body, int first_ms, int first_byte)
{
    uint8_t h[kHeaderSize];
    size_t got = 0;
    Io r;
    if (first_byte >= 0) {
        h[0] = static_cast<uint8_t>(first_byte);
        r = line_.read_exact(h + 1, kHeaderSize - 1, timing_.idle_ms, timing_.idle_ms, &got);
        ++got;
    } else {
        r = line_.read_exact(h, kHeaderSize, first_ms, timing_.idle_ms, &got);
    }
    if (r == Io::Interrupted)
        return Got::Interrupted;
    if (r == Io::Closed || r == Io::Error)
        return Got::Closed;
    if (r == Io::Timeout) {
        if (got == 0)
            return Got::Silent;
        line_.drain(timing_.drain_ms, timing_.answer_ms);
        return Got::Damaged;
    }
    auto hd = parse_header(h);
    if (!hd) {
        // Stray bytes ahead of the header: move it to the front, read the rest.
        int k = find_header_start(h, kHeaderSize);
        if (k > 0) {
            std::copy(h + k, h + kHeaderSize, h);
            r = line_.read_exact(h + kHeaderSize - k, static_cast<size_t>(k), timing_.idle_ms, timing_.idle_ms);
            if (r == Io::Interrupted)
                return Got::Interrupted;
            if (r == Io::Ok)
                hd = parse_header(h);
        }
    }
    if (!hd) {
        line_.drain(timing_.drain_ms, timing_.answer_ms);
        return Got::Damaged;
    }
    body->resize(hd->body_length);
    if (hd->body_length) {
        uint8_t crc[2];
        r = line_.read_exact(body->data(), hd->body_length, timing_.idle_ms, timing_.idle_ms);
        if (r == Io::Ok)
            r = line_.read_exact(crc, 2, timing_.idle_ms, timing_.idle_ms);
        if (r == Io::Interrupted)
            return Got::Interrupted;
        if (r == Io::Closed || r == Io::Error)
            return Got::Closed;
        if (r != Io::Ok) {
            line_.drain(timing_.drain_ms, timing_.answer_ms);
            return Got::Damaged;
        }
        // The whole block came and only its body is damaged: nothing more is
        // on its way, so the sender is asked again at once, without a drain.
        if (static_cast<uint16_t>(crc[0] << 8 | crc[1]) != body_crc(body->data(), body->size()))
            return Got::Damaged;
    }
    *header = *hd;
    ++stats_.blocks_received;
    return Got::Block;
}

void Session::stop_stream(bool drain)
{
    // 'I' stops the server's sender wherever it is: as the answer to the
    // block it is sending, or to the one it waits on. It goes out also when
    // the user's interrupt is what ends the stream.
    const std::atomic<bool>* flag = line_.interrupt_flag();
    line_.set_interrupt_flag(nullptr);
    uint8_t stop = ans::Refused;
    line_.write_all(&stop, 1, 1000);
    if (drain)
        line_.drain(timing_.drain_ms, timing_.answer_ms);
    line_.set_interrupt_flag(flag);
}

Status Session::receive_stream(Op op, const std::string& shown, bool size_only, bool listing,
                               const Sink& sink, SizeInfo* info, uint64_t offset, const Progress& progress,
                               uint64_t limit)
{
    uint8_t start = ans::Start;
    Io w = line_.write_all(&start, 1, timing_.answer_ms);
    if (w != Io::Ok)
        return failure(op, shown, w == Io::Interrupted ? Fail::Interrupted : Fail::Closed, Why::StartByteLost);
    Incoming in;
    in.op = op;
    in.shown = shown;
    in.size_only = size_only;
    in.listing = listing;
    in.offset = in.done = offset;
    in.asked = Clock::now();
    in.limit = limit;
    for (;;) {
        bool end = false;
        Status st = stream_step(in, sink, info, progress, &end);
        if (!st || end)
            return st;
    }
}

Status Session::stream_step(Incoming& in, const Sink& sink, SizeInfo* info, const Progress& progress, bool* end,
                            uint64_t hold_at)
{
    const Op name = in.op;
    const std::string& shown = in.shown;
    Header hd;
    std::vector<uint8_t> body;
    auto answer = [&](uint8_t b) {
        bool ok = line_.write_all(&b, 1, timing_.answer_ms) == Io::Ok;
        in.asked = Clock::now();
        return ok;
    };
    if (in.held) {
        in.held = false;
        if (!answer(ans::Done))
            return failure(name, shown, Fail::Closed, Why::LineLost);
    }
    for (;;) {
        Got g = receive_block(&hd, &body, timing_.block_ms);
        if (g == Got::Block)
            note_rate(body.size() + kHeaderSize + 2, Clock::now() - in.asked);
        if (g == Got::Interrupted || (g == Got::Block && line_.interrupted())) {
            stop_stream();
            return failure(name, shown, Fail::Interrupted, Why::Interrupted);
        }
        if (g == Got::Closed)
            return failure(name, shown, Fail::Closed, Why::LineLost);
        if (g == Got::Silent)
            return failure(name, shown, Fail::Timeout, in.have_size ? Why::NoData : Why::NoSizeBlock);
        if (g == Got::Damaged) {
            ++stats_.damaged_received;
            if (++in.bad > timing_.retries) {
                stop_stream();
                return failure(name, shown, Fail::Damaged, Why::DamagedInRow, 0, static_cast<uint64_t>(in.bad));
            }
            answer(ans::Again);
            continue;
        }
        in.bad = 0;
        if (hd.command == cmd::Size) {
            auto si = parse_size_block(body.data(), body.size());
            if (!si) {
                stop_stream();
                return failure(name, shown, Fail::Protocol, Why::UnreadableSize);
            }
            if (!in.have_size) {
                if (info)
                    *info = *si;
                in.have_size = true;
                in.announced = si->size;
                if (!in.listing && !in.size_only && si->size < 0) {
                    stop_stream();
                    return failure(name, shown, Fail::Protocol, Why::NoSizeAnnounced);
                }
                // A continued download must not be longer than the file; a
                // range beyond the end reads as empty.
                if (!in.listing && in.limit == UINT64_MAX && si->size >= 0 &&
                    in.offset > static_cast<uint64_t>(si->size) && !in.size_only) {
                    stop_stream();
                    return failure(name, shown, Fail::Local, Why::LocalLonger, 0, in.offset,
                                   static_cast<uint64_t>(si->size));
                }
            }
            if (!answer(ans::Done))
                return failure(name, shown, Fail::Closed, Why::LineLost);
            *end = in.size_only;
            return {};
        }
        if (hd.command == cmd::Body) {
            if (in.stored_any && hd.type == static_cast<uint8_t>(in.expected - 1)) {
                ++stats_.repeats_recognised;
                if (!answer(ans::Done))
                    return failure(name, shown, Fail::Closed, Why::LineLost);
                continue;
            }
            if (hd.type != in.expected) {
                stop_stream();
                return failure(name, shown, Fail::Damaged, Why::OutOfSequence, 0, hd.type, in.expected);
            }
            // Nothing of a body past the announced size is taken: a server
            // that sends more than it said ends the transfer.
            if (in.announced >= 0 && in.done + body.size() > static_cast<uint64_t>(in.announced)) {
                stop_stream();
                return failure(name, shown, Fail::Protocol, Why::MoreThanAnnounced, 0,
                               static_cast<uint64_t>(in.announced));
            }
            std::string err;
            uint64_t room = in.limit - (in.done - in.offset);
            bool enough = body.size() >= room;
            size_t take = enough ? static_cast<size_t>(room) : body.size();
            if (sink && take > 0 && !sink(body.data(), take, &err)) {
                stop_stream();
                Status st = failure(name, shown, Fail::Local, Why::SinkFailed);
                st.text = err;
                return st;
            }
            if (enough) {
                // The caller has what it asked for: stop the sender here. It
                // waits for this answer, so nothing more is on its way.
                stop_stream(false);
                in.done += take;
                *end = true;
                return {};
            }
            in.stored_any = true;
            ++in.expected;
            in.done += body.size();
            // A body that is not the file's last is as long as the server's buffer.
            if (in.announced > 0 && in.done < static_cast<uint64_t>(in.announced))
                server_buffer_ = std::max(server_buffer_, body.size());
            if (in.done >= hold_at) {
                in.held = true;
                return {};
            }
            if (!answer(ans::Done))
                return failure(name, shown, Fail::Closed, Why::LineLost);
            if (progress && !in.listing)
                progress(in.done, info && info->size > 0 ? static_cast<uint64_t>(info->size) : 0);
            return {};
        }
        if (hd.command == cmd::Eof) {
            if (!answer(ans::Done))
                return failure(name, shown, Fail::Closed, Why::LineLost);
            *end = true;
            if (in.announced >= 0 && in.done < static_cast<uint64_t>(in.announced) && !in.size_only)
                return failure(name, shown, Fail::Protocol, Why::EndedEarly, 0, in.done,
                               static_cast<uint64_t>(in.announced));
            return {};
        }
        // Not a block of a stream: have it sent again; it may be noise.
        ++stats_.damaged_received;
        if (++in.bad > timing_.retries) {
            stop_stream();
            return failure(name, shown, Fail::Protocol, Why::NotStreamBlocks);
        }
        answer(ans::Again);
    }
}

// ---- commands ---------------------------------------------------------------

Status Session::connect()
{
    // One limit for all of it: a server that answers '<' again and again,
    // or only noise, does not hold the client for ever.
    bool outer = !deadline_set_ && timing_.connect_ms > 0;
    if (outer) {
        deadline_set_ = true;
        cut_short_ = false;
        Clock::time_point from = connect_from_ == Clock::time_point{} ? Clock::now() : connect_from_;
        deadline_ = from + std::chrono::milliseconds(timing_.connect_ms);
    }
    struct Clear {
        bool on;
        bool& flag;
        ~Clear()
        {
            if (on)
                flag = false;
        }
    } clear{outer, deadline_set_};
    connect_from_ = {};
    auto over = [&]() {
        return failure(Op::Connect, line_.describe(), Fail::Timeout, Why::ConnectLimit, 0,
                       static_cast<uint64_t>(timing_.connect_ms));
    };
    Status st;
    for (int round = 0; round < 3; ++round) {
        if (past_deadline())
            return over();
        line_.discard_input();
        uint8_t reply = 0;
        bool clean = true;
        st = command(Op::Connect, "", cmd::Connect, "", &reply, &clean);
        if (st.ok() && reply == ans::Done && clean) {
            unsettled_ = false;
            return {};
        }
        if (past_deadline())
            return over();
        if (st.fail == Fail::Timeout)
            return failure(Op::Connect, line_.describe(), Fail::Timeout, Why::NoServer);
        if (st.fail == Fail::Interrupted || st.fail == Fail::Closed)
            return st;
        if (st.ok())
            st = failure(Op::Connect, "", Fail::Protocol, clean ? Why::Answered : Why::AmongStray, reply);
        // A server still inside a transfer of an earlier client reads our
        // block as an answer, ends the transfer and answers the rest as a
        // damaged block: once the line is quiet, try again. Until then the
        // rest of the block it was sending still arrives, and the bytes in
        // it that look like answers (ESC among them) answer nothing.
        line_.drain(timing_.drain_ms * 2, limited(timing_.answer_ms));
    }
    return past_deadline() ? over() : st;
}

Status Session::abort_server()
{
    // The server closes its port right after its answer, and that answer may
    // not leave before the port goes: a line that goes away now is the
    // server ending. Nothing is repeated after silence, since a server that
    // has ended would not answer a repetition either.
    auto block = build_block(cmd::Abort, argument(""));
    Outcome o;
    for (int attempt = 0; attempt <= timing_.retries; ++attempt) {
        o = exchange(block);
        if (o.fail != Fail::None || o.answer != ans::Again)
            break;
        line_.discard_input();
    }
    if (o.fail == Fail::Closed || (o.fail == Fail::None && o.answer == ans::Done))
        return {};
    if (o.fail == Fail::None && o.answer < 0)
        return failure(Op::Bye, "", Fail::Timeout, Why::ByeUnanswered);
    if (o.fail != Fail::None || o.answer == ans::Again)
        return from_outcome(Op::Bye, "", o, Piece::Command);
    if (o.answer == ans::Failed || o.answer == ans::Refused)
        return failure(Op::Bye, "", Fail::Failed, Why::ByeRefused, static_cast<uint8_t>(o.answer));
    return failure(Op::Bye, "", Fail::Protocol, Why::Answered, static_cast<uint8_t>(o.answer));
}

Status Session::restart(uint64_t offset)
{
    if (offset > 0xFFFFFFFFull)
        return failure(Op::Restart, std::to_string(offset), Fail::Usage, Why::OffsetTooLarge);
    uint8_t reply = 0;
    Status st = command(Op::Restart, std::to_string(offset), cmd::Restart, std::to_string(offset), &reply);
    if (st && reply != ans::Done)
        return failure(Op::Restart, std::to_string(offset), reply == ans::Failed ? Fail::Failed : Fail::Refused,
                       Why::Answered, reply);
    return st;
}

Status Session::overwrite()
{
    uint8_t reply = 0;
    Status st = command(Op::Overwrite, "", cmd::Overwrite, "", &reply);
    if (st && reply != ans::Done)
        return failure(Op::Overwrite, "", reply == ans::Failed ? Fail::Failed : Fail::Refused, Why::Answered, reply);
    return st;
}

// LIST, up to the server's answer: ok when the stream is to follow.
Status Session::start_list(const std::string& path, std::string* arg, std::string* shown)
{
    Status st;
    if (!wire(Op::List, path, arg, &st))
        return st;
    *shown = *arg == "\\" ? "\\" : shown_path(*arg);
    uint8_t reply = 0;
    st = command(Op::List, *shown, cmd::List, *arg, &reply);
    if (!st)
        return st;
    if (reply == ans::Failed)
        return failure(Op::List, *shown, Fail::Failed, Why::ListFailed, reply);
    if (reply != ans::Done)
        return failure(Op::List, *shown, reply == ans::Refused ? Fail::Refused : Fail::Protocol,
                       Why::RefusedByServer, reply);
    return {};
}

Status Session::list(const std::string& path, std::vector<Entry>* entries)
{
    std::string arg, shown;
    Status st = start_list(path, &arg, &shown);
    if (!st)
        return st;
    // Parsed as it comes: a listing without end fails at its limits.
    ListingParser parser(arg == "\\");
    std::string too_much;
    Sink sink = [&](const uint8_t* d, size_t n, std::string* err) {
        if (parser.feed(std::string_view(reinterpret_cast<const char*>(d), n), err))
            return true;
        too_much = *err;
        return false;
    };
    SizeInfo info;
    st = receive_stream(Op::List, shown, false, true, sink, &info, 0, {});
    if (!too_much.empty() || (st && !parser.finish(&too_much))) {
        st = failure(Op::List, shown, Fail::Protocol, Why::BadListing);
        st.text = too_much;
        return st;
    }
    if (!st)
        return st;
    if (entries) {
        *entries = std::move(parser.entries());
        for (Entry& e : *entries) {
            std::string local;
            if (charset_.to_local(e.name, &local))
                e.name = std::move(local);
            else
                e.unconverted = true;
        }
    }
    return {};
}

Status Session::is_directory(const std::string& path, bool* dir)
{
    *dir = false;
    std::string arg, shown;
    Status st = start_list(path, &arg, &shown);
    if (st.fail == Fail::Failed)
        return {};
    if (!st)
        return st;
    // The sender waits for our start byte; any other byte ends it before it
    // has sent anything, and it goes back to its commands.
    uint8_t no = ans::Refused;
    Io w = line_.write_all(&no, 1, timing_.answer_ms);
    if (w != Io::Ok)
        return failure(Op::List, shown, w == Io::Interrupted ? Fail::Interrupted : Fail::Closed, Why::DeclineLost);
    *dir = true;
    return {};
}

Status Session::get_size(const std::string& path, SizeInfo* info)
{
    Status st;
    std::string arg;
    if (!wire(Op::Stat, path, &arg, &st))
        return st;
    std::string shown = shown_path(arg);
    uint8_t reply = 0;
    st = command(Op::Stat, shown, cmd::GetSize, arg, &reply);
    if (!st)
        return st;
    if (reply == ans::Failed)
        return failure(Op::Stat, shown, Fail::Failed, Why::StatFailed, reply);
    if (reply != ans::Done)
        return failure(Op::Stat, shown, reply == ans::Refused ? Fail::Refused : Fail::Protocol,
                       Why::RefusedByServer, reply);
    return receive_stream(Op::Stat, shown, true, false, {}, info, 0, {});
}

Status Session::start_get(Op op, const std::string& path, uint64_t offset, std::string* shown)
{
    Status st;
    std::string arg;
    if (!wire(op, path, &arg, &st))
        return st;
    *shown = shown_path(arg);
    if (offset > 0) {
        st = restart(offset);
        if (!st)
            return failure_over(op, *shown, Why::CannotStartAt, offset, st);
    }
    uint8_t reply = 0;
    st = command(op, *shown, cmd::Get, arg, &reply);
    if (!st)
        return st;
    if (reply == ans::Failed)
        return failure(op, *shown, Fail::Failed, Why::GetFailed, reply);
    if (reply != ans::Done)
        return failure(op, *shown, reply == ans::Refused ? Fail::Refused : Fail::Protocol, Why::RefusedByServer,
                       reply);
    return {};
}

Status Session::get(const std::string& path, uint64_t offset, const Sink& sink, SizeInfo* info,
                    const Progress& progress)
{
    std::string shown;
    Status st = start_get(Op::Get, path, offset, &shown);
    if (!st)
        return st;
    SizeInfo local;
    return receive_stream(Op::Get, shown, false, false, sink, info ? info : &local, offset, progress);
}

Status Session::get_range(const std::string& path, uint64_t offset, uint64_t length, const Sink& sink,
                          SizeInfo* info)
{
    if (length == 0)
        return get_size(path, info);
    std::string shown;
    Status st = start_get(Op::Get, path, offset, &shown);
    if (!st)
        return st;
    SizeInfo local;
    return receive_stream(Op::Get, shown, false, false, sink, info ? info : &local, offset, {}, length);
}

Status Session::begin_get(const std::string& path, uint64_t offset, SizeInfo* info)
{
    if (incoming_.open)
        end_get();
    Incoming in;
    Status st = start_get(in.op, path, offset, &in.shown);
    if (!st)
        return st;
    uint8_t start = ans::Start;
    Io w = line_.write_all(&start, 1, timing_.answer_ms);
    if (w != Io::Ok)
        return failure(in.op, in.shown, w == Io::Interrupted ? Fail::Interrupted : Fail::Closed, Why::StartByteLost);
    in.offset = in.done = offset;
    in.asked = Clock::now();
    bool end = false;
    SizeInfo local;
    st = stream_step(in, {}, info ? info : &local, {}, &end);
    if (!st)
        return st;
    if (!in.have_size)
        return failure(in.op, in.shown, Fail::Protocol, Why::NoSizeFirst);
    in.open = !end;
    incoming_ = in;
    return {};
}

Status Session::next_get(const Sink& sink, bool* end, uint64_t hold_at)
{
    *end = false;
    if (!incoming_.open) {
        *end = true;
        return {};
    }
    Status st = stream_step(incoming_, sink, nullptr, {}, end, hold_at);
    if (!st || *end)
        incoming_.open = false;
    return st;
}

Status Session::end_get(const Sink& sink)
{
    if (!incoming_.open)
        return {};
    incoming_.open = false;
    if (incoming_.held) {
        // The server waits for the answer to the block we hold: 'I' ends it.
        stop_stream(false);
        return {};
    }
    // A block is on its way: take it, then stop the sender with the answer.
    bool end = false;
    Status st = stream_step(incoming_, sink, nullptr, {}, &end, incoming_.done);
    if (st && !end)
        stop_stream(false);
    return st;
}

Status Session::put(const std::string& path, uint64_t offset, bool overwrite_it, uint64_t size,
                    const std::string& date, const Source& source, const Progress& progress)
{
    Status st;
    std::string arg;
    if (!wire(Op::Put, path, &arg, &st))
        return st;
    std::string shown = shown_path(arg);
    if (offset > 0) {
        st = restart(offset);
        if (!st)
            return failure_over(Op::Put, shown, Why::CannotContinueAt, offset, st);
    } else if (overwrite_it) {
        st = overwrite();
        if (!st)
            return failure_over(Op::Put, shown, Why::CannotOverwrite, 0, st);
    }
    uint8_t reply = 0;
    unsigned resent = stats_.blocks_resent;
    st = command(Op::Put, shown, cmd::Send, arg, &reply);
    if (st && reply == ans::Refused && stats_.blocks_resent != resent && (offset > 0 || overwrite_it)) {
        // The first SEND reached the server but its answer was lost, and the
        // repeat came without the RESTART or OVERWRITE, which serves one
        // command only: give both again.
        st = offset > 0 ? restart(offset) : overwrite();
        if (st)
            st = command(Op::Put, shown, cmd::Send, arg, &reply);
    }
    if (!st)
        return st;
    // 'I' after OVERWRITE is not about an existing file: the server will
    // not take this one (a full disk, a file it may not replace).
    if (reply == ans::Refused)
        return failure(Op::Put, shown, Fail::Refused, overwrite_it ? Why::RefusedByServer : Why::Exists, reply);
    if (reply == ans::Failed)
        return failure(Op::Put, shown, Fail::Failed, offset ? Why::PositionFailed : Why::CreateFailed, reply);
    if (reply != ans::Done)
        return failure(Op::Put, shown, Fail::Protocol, Why::Answered, reply);

    // The receiver announces itself with 'w'.
    uint8_t b = 0;
    Io r = line_.read_byte(&b, timing_.start_ms);
    if (r != Io::Ok)
        return failure(Op::Put, shown, r == Io::Interrupted ? Fail::Interrupted : Fail::Timeout,
                       r == Io::Interrupted ? Why::Interrupted : Why::NoUploadStart);
    if (b != ans::Start)
        return failure(Op::Put, shown, Fail::Protocol, Why::SentForStart, 0, b);

    auto stream_failure = [&](const Outcome& o, Piece what) -> Status {
        // The server answers a block of the stream with 'I' (or 'U') when it
        // could not store what it took: one such answer ends the upload.
        if (o.fail == Fail::None && (o.answer == ans::Refused || o.answer == ans::Failed))
            return failure(Op::Put, shown, Fail::Refused, Why::UploadStopped, static_cast<uint8_t>(o.answer));
        return from_outcome(Op::Put, shown, o, what);
    };
    // A stopped upload leaves the server's receiver waiting for a block: a
    // command block ends it, so the line is usable for the next command.
    auto end_upload = [&]() {
        const std::atomic<bool>* flag = line_.interrupt_flag();
        line_.set_interrupt_flag(nullptr);
        connect();
        line_.set_interrupt_flag(flag);
    };

    Outcome o = send_repeated(build_block(cmd::Size, format_size_block(size, date)));
    if (o.fail != Fail::None || o.answer != ans::Done)
        return stream_failure(o, Piece::SizeBlock);

    // Bodies start small and double with every one taken, up to the
    // ceiling: the server's buffer size is unknown until a download shows
    // it, and a body it cannot hold costs its whole length on the line
    // before it is refused.
    if (upload_block_ == 0)
        set_upload_block(kMinBody);
    set_upload_block(std::min(upload_block_, upload_ceiling()));
    std::vector<uint8_t> buf(upload_block_);
    size_t have = 0;       // bytes in buf not yet sent
    bool source_end = false;
    uint8_t seq = 0;
    uint64_t done = offset;
    for (;;) {
        if (!source_end && have < upload_block_) {
            if (buf.size() < upload_block_)
                buf.resize(upload_block_);
            std::string err;
            long n = source(buf.data() + have, upload_block_ - have, &err);
            if (n < 0) {
                end_upload();
                Status failed = failure(Op::Put, shown, Fail::Local, Why::SourceFailed);
                failed.text = err;
                return failed;
            }
            if (n == 0)
                source_end = true;
            have += static_cast<size_t>(n);
            if (n > 0 && have < upload_block_)
                continue;
        }
        if (have == 0)
            break;
        if (line_.interrupted()) {
            end_upload();
            return failure(Op::Put, shown, Fail::Interrupted, Why::Interrupted);
        }
        size_t len = std::min(have, upload_block_);
        int attempt = 0;
        for (;;) {
            o = exchange(build_block(cmd::Body, buf.data(), len, seq));
            if (o.fail != Fail::None)
                break;
            if (o.answer < 0) {
                // No answer in time: the server may still be reading a body
                // the line is slower for than measured, or draining one too
                // long for it. A late answer settles what became of it.
                int late = watch_for_answer(timing_.pause1_ms + timing_.pause2_ms);
                line_.discard_input();
                rate_ = rate_ > 0 ? rate_ / 2 : rate() / 2;
                stats_.rate = rate_;
                if (late == ans::Done || late == ans::Refused || late == ans::Failed) {
                    o.answer = late;
                    break;
                }
                // After a late 'c' the next try is shorter. After silence the
                // same block goes again: the server may have stored it, and
                // then takes only the identical block as its repetition.
                if (late == ans::Again)
                    shorten_after_refusal(len);
            } else if (o.answer == ans::Again) {
                line_.discard_input();
                shorten_after_refusal(len);
            } else {
                break;
            }
            len = std::min(len, upload_block_);
            if (line_.interrupted()) {
                o.fail = Fail::Interrupted;
                break;
            }
            if (attempt++ >= timing_.retries)
                break;
            ++stats_.blocks_resent;
        }
        if (o.fail != Fail::None || o.answer != ans::Done) {
            if (o.fail != Fail::Closed)
                end_upload();
            return stream_failure(o, Piece::DataBlock);
        }
        accepted_block_ = std::max(accepted_block_, len);
        if (suspect_block_ && suspect_block_ <= accepted_block_)
            suspect_block_ = 0;
        size_t ceiling = upload_ceiling();
        stats_.upload_ceiling = static_cast<unsigned>(ceiling);
        if (len == upload_block_ && upload_block_ < ceiling)
            set_upload_block(std::min(upload_block_ * 2, ceiling));
        else if (upload_block_ > ceiling)
            set_upload_block(ceiling);
        std::copy(buf.begin() + static_cast<long>(len), buf.begin() + static_cast<long>(have), buf.begin());
        have -= len;
        ++seq;
        done += len;
        if (progress)
            progress(done, size);
    }
    o = send_repeated(build_block(cmd::Eof, nullptr, 0));
    if (o.fail != Fail::None || o.answer != ans::Done)
        return stream_failure(o, Piece::EofBlock);
    return {};
}

Status Session::checksum(const std::string& path, uint64_t offset, uint64_t length, ChecksumInfo* info)
{
    Status st;
    std::string arg;
    if (length != UINT64_MAX && length > 0xFFFFFFFFull)
        length = UINT64_MAX;   // no file is longer: to its end
    // A length takes up to 10 digits and a NUL behind the path.
    if (!wire(Op::Sum, path, &arg, &st, kMaxArgument - (length == UINT64_MAX ? 1 : 12)))
        return st;
    std::string shown = arg.substr(1);
    if (no_checksum_)
        return failure(Op::Sum, shown, Fail::Refused, Why::NoChecksumCommand, ans::Refused);
    if (offset > 0) {
        st = restart(offset);
        if (!st)
            return failure_over(Op::Sum, shown, Why::CannotStartAt, offset, st);
    }
    uint8_t reply = 0;
    st = command(Op::Sum, shown, cmd::Checksum, checksum_argument(arg, length), &reply);
    if (!st)
        return st;
    if (reply == ans::Refused) {
        no_checksum_ = true;
        Status refused = failure(Op::Sum, shown, Fail::Refused, Why::NoChecksumCommand, reply);
        refused.number = 1;   // said so now
        return refused;
    }
    if (reply == ans::Failed)
        return failure(Op::Sum, shown, Fail::Failed, Why::SumFailed, reply);
    if (reply != ans::Done)
        return failure(Op::Sum, shown, Fail::Protocol, Why::Answered, reply);
    uint8_t start = ans::Start;
    if (Io w = line_.write_all(&start, 1, timing_.answer_ms); w != Io::Ok)
        return failure(Op::Sum, shown, w == Io::Interrupted ? Fail::Interrupted : Fail::Closed, Why::StartByteLost);
    // The server reads the range before it answers; '<' now and then says it
    // is still at it, so the wait is for the next sign, not for the whole.
    int bad = 0;
    for (;;) {
        uint8_t b = 0;
        Io r = line_.read_byte(&b, timing_.block_ms);
        while (r == Io::Ok && b == ans::Wait)
            r = line_.read_byte(&b, timing_.block_ms);
        if (r == Io::Interrupted) {
            stop_stream();
            return failure(Op::Sum, shown, Fail::Interrupted, Why::Interrupted);
        }
        if (r == Io::Timeout)
            return failure(Op::Sum, shown, Fail::Timeout, Why::NoChecksumReply);
        if (r != Io::Ok)
            return failure(Op::Sum, shown, Fail::Closed, Why::LineLost);
        if (b == ans::Refused)
            return failure(Op::Sum, shown, Fail::Failed, Why::ChecksumStopped, b);
        if (b == ans::Failed)
            return failure(Op::Sum, shown, Fail::Failed, Why::ChecksumUnread, b);
        Header hd;
        std::vector<uint8_t> body;
        Got g = receive_block(&hd, &body, timing_.block_ms, b);
        if (g == Got::Interrupted) {
            stop_stream();
            return failure(Op::Sum, shown, Fail::Interrupted, Why::Interrupted);
        }
        if (g == Got::Closed)
            return failure(Op::Sum, shown, Fail::Closed, Why::LineLost);
        std::optional<ChecksumInfo> ci;
        if (g == Got::Block && hd.command == cmd::Checksum)
            ci = parse_checksum_block(body.data(), body.size());
        if (ci) {
            if (line_.write_all(&ans::Done, 1, timing_.answer_ms) != Io::Ok)
                return failure(Op::Sum, shown, Fail::Closed, Why::LineLost);
            *info = *ci;
            return {};
        }
        if (g == Got::Block && hd.command == cmd::Checksum) {
            stop_stream();
            return failure(Op::Sum, shown, Fail::Protocol, Why::UnreadableChecksum);
        }
        ++stats_.damaged_received;
        if (++bad > timing_.retries) {
            stop_stream();
            return failure(Op::Sum, shown, Fail::Damaged, Why::DamagedInRow, 0, static_cast<uint64_t>(bad));
        }
        uint8_t again = ans::Again;
        line_.write_all(&again, 1, timing_.answer_ms);
    }
}

Status Session::remove(const std::string& path)
{
    Status st;
    std::string arg;
    if (!wire(Op::Rm, path, &arg, &st))
        return st;
    std::string shown = shown_path(arg);
    uint8_t reply = 0;
    st = command(Op::Rm, shown, cmd::Delete, arg, &reply);
    if (!st)
        return st;
    if (reply == ans::Done)
        return {};
    if (reply == ans::Failed)
        return failure(Op::Rm, shown, Fail::Failed, Why::NotRemoved, reply);
    return failure(Op::Rm, shown, Fail::Refused, Why::RefusedByServer, reply);
}

Status Session::mkdir(const std::string& path)
{
    Status st;
    std::string arg;
    if (!wire(Op::Mkdir, path, &arg, &st))
        return st;
    std::string shown = shown_path(arg);
    auto n = normalize_remote(path);
    if (!names_entry(*n))
        return failure(Op::Mkdir, shown, Fail::Usage, Why::MkdirWhere);
    uint8_t reply = 0;
    st = command(Op::Mkdir, shown, cmd::Mkdir, arg, &reply);
    if (!st)
        return st;
    if (reply == ans::Done)
        return {};
    if (reply == ans::Failed)
        return failure(Op::Mkdir, shown, Fail::Failed, Why::NotMade, reply);
    return failure(Op::Mkdir, shown, Fail::Refused, Why::MkdirRefused, reply);
}

Status Session::rename(const std::string& from, const std::string& to)
{
    return rename_or_copy(true, from, to);
}

Status Session::copy(const std::string& from, const std::string& to)
{
    return rename_or_copy(false, from, to);
}

Status Session::rename_or_copy(bool rename, const std::string& from, const std::string& to)
{
    const Op name = rename ? Op::Mv : Op::Cp;
    Status st;
    std::string src, dst;
    if (!wire(name, from, &src, &st) || !wire(name, to, &dst, &st))
        return st;
    const std::string shown = shown_path(src), shown_to = shown_path(dst);
    auto failure = [&](Op op, const std::string& path, Fail fail, Why why, uint8_t reply = 0) {
        Status f = Session::failure(op, path, fail, why, reply);
        f.target = shown_to;
        return f;
    };
    if (!names_entry(src.substr(1)) || !names_entry(dst.substr(1)))
        return failure(name, shown, Fail::Usage, Why::BothPaths);
    uint8_t reply = 0;
    st = command(name, shown, cmd::RenameFrom, src, &reply);
    if (!st)
        return st;
    if (reply != ans::Done) {
        // A server built for a real PC kept only kOldRenameFrom characters of
        // the source; one that still does refuses a longer one.
        Status f = failure(name, shown, Fail::Failed, Why::SourceNotTaken, reply);
        if (src.size() > kOldRenameFrom)
            f.number = src.size();
        return f;
    }
    // The server answers '<' first and the final byte when it is done;
    // exchange() waits through the '<'.
    st = command(name, shown, rename ? cmd::RenameTo : cmd::CopyTo, dst, &reply);
    if (!st)
        return st;
    if (reply == ans::Done)
        return {};
    if (reply == ans::Refused)
        return failure(name, shown, Fail::Refused, rename ? Why::NotRenamed : Why::NotCopied, reply);
    return failure(name, shown, Fail::Failed, Why::Answered, reply);
}

Status Session::set_attributes(const std::string& path, unsigned attributes)
{
    Status st;
    std::string arg;
    if (!wire(Op::Attrib, path, &arg, &st, kMaxArgument - 5))
        return st;
    std::string shown = shown_path(arg);
    if (!names_entry(shown))
        return failure(Op::Attrib, shown, Fail::Usage, Why::NotAnEntry);
    uint8_t reply = 0;
    st = command(Op::Attrib, shown, cmd::SetAttr, arg + "\t" + std::to_string(attributes & 0x7F), &reply);
    if (!st)
        return st;
    if (reply == ans::Done)
        return {};
    return failure(Op::Attrib, shown, reply == ans::Failed ? Fail::Failed : Fail::Refused, Why::AttribNotChanged,
                   reply);
}

Status Session::set_date(const std::string& path, const std::string& date)
{
    Status st;
    std::string arg;
    if (!wire(Op::Touch, path, &arg, &st, kMaxArgument - 16))
        return st;
    std::string shown = shown_path(arg);
    if (!valid_date(date)) {
        Status bad = failure(Op::Touch, shown, Fail::Usage, Why::BadDate);
        bad.text = date;
        return bad;
    }
    if (!names_entry(shown))
        return failure(Op::Touch, shown, Fail::Usage, Why::NotAnEntry);
    uint8_t reply = 0;
    st = command(Op::Touch, shown, cmd::SetTime, arg + "\t" + date, &reply);
    if (!st)
        return st;
    if (reply == ans::Done)
        return {};
    return failure(Op::Touch, shown, reply == ans::Failed ? Fail::Failed : Fail::Refused, Why::DateNotChanged, reply);
}

} // namespace client
