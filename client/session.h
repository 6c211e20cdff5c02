// session: one call per command of the server, over an open line.
// Remote paths are DOS paths in the user's form (C:\DOC\A.TXT, c:/doc/a.txt,
// a service name); the session writes them in the wire form. Every call
// returns a Status whose message names the command, the path and what went
// wrong: the server's reply ('U' failed, 'I' refused), a time-out, or a
// damaged line. Transfers stream through callbacks, so that callers can put
// the data anywhere (a file, memory, a mounted file system's cache).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client/line.h"
#include "client/protocol.h"
#include "wire/charset.h"

namespace client {

enum class Fail {
    None,
    Failed,       // the server answered 'U'
    Refused,      // the server answered 'I'
    Timeout,      // no answer in time
    Damaged,      // blocks kept arriving damaged, or out of sequence
    Closed,       // the line went away
    Local,        // a local file or callback failed
    Interrupted,  // the user stopped it
    Protocol,     // the server answered something the protocol does not allow here
    Usage,        // a bad argument (a path too long for the server, for instance)
};

struct Status {
    Fail fail = Fail::None;
    std::string message;   // one line, without a trailing newline
    uint8_t reply = 0;     // the server's reply byte when there was one

    bool ok() const { return fail == Fail::None; }
    explicit operator bool() const { return ok(); }
};

// Receives a run of downloaded bytes; false (with *error set) stops the transfer.
using Sink = std::function<bool(const uint8_t* data, size_t count, std::string* error)>;
// Fills up to max bytes of an upload; returns the count, 0 at the end, -1 on failure.
using Source = std::function<long(uint8_t* data, size_t max, std::string* error)>;
// Bytes done so far and the whole length (0 when it is not known).
using Progress = std::function<void(uint64_t done, uint64_t total)>;

// Time limits and repetition. The defaults mirror the server's own framing
// so that both ends' pauses fit together; tests shorten them.
struct Timing {
    int answer_ms = wire::limits::kSendMs;          // for an answer byte, plus the time the block takes on the line
    int wait_ms = wire::limits::kClientWaitMs;      // for the final answer after '<' (a long copy); negative: none
    int block_ms = wire::limits::kStreamBlockMs;    // for the next block of a stream (the server resends after about 10 s)
    int idle_ms = wire::limits::kIdleMs;            // for the next byte inside a block
    int start_ms = wire::limits::kStartMs;          // for the server's start byte 'w' of an upload
    int pause1_ms = wire::limits::kPause1Ms;        // after a send without answer: pause, clear the input,
    int pause2_ms = wire::limits::kPause2Ms;        //   pause again, then repeat
    int drain_ms = wire::limits::kDrainMs;          // quiet time that ends the draining of a damaged block
    int retries = wire::limits::kRetries;           // repetitions of a block after 'c' or silence
    int connect_ms = wire::limits::kConnectMs;      // for the whole of connecting, '<' and repetitions included; 0: none
};

struct Stats {
    unsigned blocks_sent = 0;
    unsigned blocks_resent = 0;       // after 'c' or silence
    unsigned blocks_received = 0;
    unsigned damaged_received = 0;    // answered 'c'
    unsigned repeats_recognised = 0;  // a body block again after our lost acknowledgement
    unsigned upload_block = 0;        // the body length uploads use now
    unsigned upload_ceiling = 0;      // the longest body uploads may grow to now
    double rate = 0;                  // bytes per second the line has shown (0: not measured yet)
};

// One session owns its line; calls are made one at a time (a caller with
// several threads serialises them).
class Session {
public:
    explicit Session(Line& line, Timing timing = {});

    Line& line() { return line_; }
    // Names on the wire in wire_name (UTF-8, CP850, ...), here in the
    // locale's character set; false with *error when it is not known.
    // Until then both are UTF-8.
    bool set_charset(const std::string& wire_name, std::string* error);
    const std::string& charset_name() const { return charset_.name(); }
    // The conversion itself, for a caller that measures names in the server's bytes.
    wire::Charset& charset() { return charset_; }
    const Stats& stats() const { return stats_; }
    Timing& timing() { return timing_; }

    // CONNECT: a round trip that also brings a server out of a transfer that
    // an earlier client left unfinished. It fails once timing().connect_ms
    // have passed, whatever the server sends meanwhile.
    Status connect();
    // The next connect() counts its limit from t (when the line began to
    // open), not from its own start.
    void connect_from(std::chrono::steady_clock::time_point t) { connect_from_ = t; }
    // ABORT: ends the server.
    Status abort_server();

    // LIST of a directory; "" or "\" lists the drives and services.
    Status list(const std::string& path, std::vector<Entry>* entries);
    // Whether path is a directory, without its listing: LIST, and the stream
    // declined once the server has answered it ('U': not a directory, or
    // not there). *dir false on any failure too.
    Status is_directory(const std::string& path, bool* dir);
    // GETSIZE: the size and date of a file.
    Status get_size(const std::string& path, SizeInfo* info);
    // GET from offset (RESTART first when it is not 0). info gets the size
    // block: the whole file's size and its date.
    Status get(const std::string& path, uint64_t offset, const Sink& sink, SizeInfo* info,
               const Progress& progress = {});
    // GET of at most length bytes from offset: once they have come, the
    // server's sender is stopped with 'I' and the call succeeds. For reading
    // a range of a file, as a mounted file system does.
    Status get_range(const std::string& path, uint64_t offset, uint64_t length, const Sink& sink, SizeInfo* info);

    // A GET taken block by block, for a reader that wants the bytes as they
    // are asked for (a mounted file system). begin_get sends the command and
    // takes the size block. next_get receives one block into sink; it
    // answers the block at once while the stream's position is below
    // hold_at, and otherwise leaves the server waiting for the answer, which
    // the next call gives. *end once the stream is over. end_get stops the
    // server's sender: at once when it waits for our answer, after taking
    // the block on its way into sink otherwise. A failed call ends the
    // stream; no other command may be sent while one is open.
    Status begin_get(const std::string& path, uint64_t offset, SizeInfo* info);
    Status next_get(const Sink& sink, bool* end, uint64_t hold_at = UINT64_MAX);
    Status end_get(const Sink& sink = {});
    bool in_get() const { return incoming_.open; }
    // True while the server waits for the answer to a block we hold.
    bool get_held() const { return incoming_.open && incoming_.held; }
    // Where the open stream stands: the offset of its next byte.
    uint64_t get_position() const { return incoming_.done; }
    // SEND: size is the whole file's length, date its 14-digit date (may be
    // empty). offset not 0 continues the remote file there (RESTART);
    // overwrite replaces an existing file (OVERWRITE).
    Status put(const std::string& path, uint64_t offset, bool overwrite, uint64_t size, const std::string& date,
               const Source& source, const Progress& progress = {});

    // CHECKSUM: the CRC-32 of length bytes of a file from offset (RESTART
    // first when it is not 0); UINT64_MAX for the rest of the file. A server
    // that does not know the command answers 'I': the call fails with
    // Fail::Refused, and every later one fails so without asking again
    // (checksums_missing()). 'U': the file cannot be read, or the command is
    // disabled there (Fail::Failed).
    Status checksum(const std::string& path, uint64_t offset, uint64_t length, ChecksumInfo* info);
    bool checksums_missing() const { return no_checksum_; }
    // True the first time it is called: for saying once that the server
    // cannot check files.
    bool first_unchecked() { return !std::exchange(told_unchecked_, true); }

    Status remove(const std::string& path);
    Status mkdir(const std::string& path);
    Status rename(const std::string& from, const std::string& to);
    Status copy(const std::string& from, const std::string& to);
    Status set_attributes(const std::string& path, unsigned attributes);
    Status set_date(const std::string& path, const std::string& date);

    // The two modifiers; each applies to the very next command only.
    Status restart(uint64_t offset);
    Status overwrite();

    // The upload body to start with (the session grows and shrinks it as
    // the line and the server allow); never below 1024.
    void set_upload_block(size_t bytes);

private:
    struct Outcome {
        int answer = -1;   // the answer byte, or -1
        Fail fail = Fail::None;
        bool after_noise = false;   // stray bytes came ahead of the answer
    };
    // Milliseconds a wait of ms may take before the connect limit (ms itself
    // when none is running; a negative ms waits for ever).
    int limited(int ms) const;
    bool past_deadline() const;
    Outcome exchange(const std::vector<uint8_t>& block);
    Outcome send_repeated(const std::vector<uint8_t>& block);
    Status command(const char* name, const std::string& shown, uint8_t code, const std::string& arg,
                   uint8_t* reply, bool* clean = nullptr);
    Status start_list(const std::string& path, std::string* arg, std::string* shown);
    Status receive_stream(const char* name, const std::string& shown, bool size_only, bool listing,
                          const Sink& sink, SizeInfo* info, uint64_t offset, const Progress& progress,
                          uint64_t limit = UINT64_MAX);
    // A stream being received.
    struct Incoming {
        bool open = false;
        const char* name = "";
        std::string shown;
        bool size_only = false, listing = false;
        uint64_t offset = 0;           // where the stream began
        uint64_t limit = UINT64_MAX;   // bytes wanted at most
        uint64_t done = 0;             // offset of the next byte
        int64_t announced = -1;        // the file's size from the size block (-1: none, or a listing)
        bool have_size = false, stored_any = false;
        uint8_t expected = 0;          // sequence number of the next body block
        int bad = 0;                   // damaged blocks in a row
        bool held = false;             // the last body block is not answered yet
        std::chrono::steady_clock::time_point asked{};   // when our last answer (or the start byte) went
    };
    // Receives until one size, body or end-of-file block has been taken; *end
    // when the stream is over. Bodies are answered at once unless the
    // position reaches hold_at.
    Status stream_step(Incoming& in, const Sink& sink, SizeInfo* info, const Progress& progress, bool* end,
                       uint64_t hold_at = UINT64_MAX);
    Status start_get(const char* name, const std::string& path, uint64_t offset, std::string* shown);
    enum class Got { Block, Damaged, Silent, Interrupted, Closed };
    // first_byte: the header's first byte, read already (-1: none).
    Got receive_block(Header* header, std::vector<uint8_t>* body, int first_ms, int first_byte = -1);
    Status rename_or_copy(bool rename, const std::string& from, const std::string& to);
    void pause(int ms);
    void stop_stream(bool drain = true);
    void leave_stream();
    Status failure(const char* name, const std::string& shown, Fail fail, const std::string& why,
                   uint8_t reply = 0);
    Status from_outcome(const char* name, const std::string& shown, const Outcome& o, const char* what);
    bool wire(const char* name, const std::string& path, std::string* out, Status* st, size_t limit = kMaxArgument - 1);
    // A wire argument ("\C:\...") as messages show it: the path in local characters.
    std::string shown_path(const std::string& arg);

    // The line's rate: measured, or until then what its baud rate says.
    double rate() const;
    void note_rate(size_t bytes, std::chrono::steady_clock::duration took);
    int answer_wait(size_t bytes) const;
    size_t upload_ceiling() const;
    void shorten_after_refusal(size_t len);
    int watch_for_answer(int ms);

    Line& line_;
    Timing timing_;
    wire::Charset charset_;      // names on the wire and here
    bool unsettled_ = false;     // a failure may have left the server in a stream (leave_stream)
    Stats stats_;
    size_t upload_block_ = 0;    // 0 until the first upload picks one
    size_t accepted_block_ = 0;  // largest body the server has taken
    size_t server_buffer_ = 0;   // largest full body of a download: the server's BufferSize (0: not seen)
    size_t suspect_block_ = 0;   // a body length refused once and never taken: too long, or damaged?
    size_t refused_cap_ = 0;     // bodies stay at most this long: one length was refused twice (0: none)
    double rate_ = 0;            // bytes per second the line has shown (0: nothing measured)
    Incoming incoming_;          // the stream of begin_get, while it is open
    bool no_checksum_ = false;   // the server answered CHECKSUM with 'I'
    bool told_unchecked_ = false;   // first_unchecked() has been called
    bool deadline_set_ = false;  // connect() runs under its limit
    mutable bool cut_short_ = false;   // a wait was shortened to that limit
    std::chrono::steady_clock::time_point connect_from_{};   // see connect_from(); cleared by connect()
    std::chrono::steady_clock::time_point deadline_{};   // when that limit ends
};

// A text for a reply byte, for messages: "'U'", "ESC", "0x07".
std::string reply_name(int byte);

} // namespace client
