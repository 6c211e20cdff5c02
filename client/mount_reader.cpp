// mount_reader: the one open GET stream and what it stores.
#include "client/mount_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "client/mount_paths.h"
#include "client/transfer.h"

namespace client::mount {

namespace {

// A sequential reader gets this much ahead of what it asked for before the
// stream waits for it.
constexpr uint64_t kReadAhead = 128 * 1024;
// A stream just short of the wanted offset goes on rather than restarting.
constexpr uint64_t kSkipAhead = 32 * 1024;
// The server waits 5 s for an answer; a held stream is ended well before.
constexpr int kHoldMs = 2000;

} // namespace

// Stores what the stream brings at its position, where the cache file does
// not hold the bytes already (it may hold newer ones written here), and not
// beyond the file's end here (a file cut shorter ends there).
Sink Reader::sink(File* f)
{
    Session& s = link_.session();
    return [&s, f, this](const uint8_t* d, size_t n, std::string* err) {
        uint64_t pos = s.get_position();
        uint64_t end = std::min<uint64_t>(pos + n, f->size);
        while (pos < end) {
            uint64_t held_to = std::min(f->have.run_end(pos), end);
            if (held_to > pos) {
                pos = held_to;
                continue;
            }
            uint64_t gap_end = std::min(f->have.next_run(pos), end);
            const uint8_t* src = d + (pos - s.get_position());
            uint64_t len = gap_end - pos;
            while (len > 0) {
                ssize_t w = files_.write_at(f, src, static_cast<size_t>(len), pos);
                if (w < 0) {
                    *err = "cannot write the cache file " + f->cache_path + ": " + strerror(static_cast<int>(-w));
                    return false;
                }
                f->have.add(pos, pos + static_cast<uint64_t>(w));
                pos += static_cast<uint64_t>(w);
                src += w;
                len -= static_cast<uint64_t>(w);
            }
        }
        return true;
    };
}

int Reader::start(File* f, uint64_t offset)
{
    int r = link_.ready();
    if (r)
        return r;
    Session& s = link_.session();
    SizeInfo info;
    Status st = s.begin_get(f->remote, offset, &info);
    if (!st)
        return link_.fail(st, ENOENT);
    // The file changed on the server since the cache was filled.
    if (!f->dirty && info.size >= 0 &&
        (static_cast<uint64_t>(info.size) != f->remote_size || (!info.date.empty() && info.date != f->remote_date))) {
        s.end_get();
        files_.reset(f, static_cast<uint64_t>(info.size), info.date, info.mtime);
        if (Entry* e = dirs_.cached_entry(f->remote)) {
            e->size = f->size;
            e->date = info.date;
            e->mtime = info.mtime;
        }
        return -EAGAIN;   // the caller looks again at what it needs
    }
    file_ = s.in_get() ? f : nullptr;
    return 0;
}

void Reader::stop()
{
    Session& s = link_.session();
    if (file_ && s.in_get()) {
        Status st = s.end_get(sink(file_));
        if (!st)
            link_.fail(st, EIO);
    }
    file_ = nullptr;
}

int Reader::fetch(File* f, uint64_t a, uint64_t b)
{
    Session& s = link_.session();
    // A broken line: go on from where it got, under the transfers' policy,
    // which counts from where the stream stood when this read began.
    Resume resume(0);
    bool measured = false;
    // A read that a stream already open for this file serves comes from a
    // sequential reader: let the stream run ahead of it. A first read (head,
    // file(1), a file manager's peek) takes only what it asked for.
    bool sequential = streaming() && file_ == f;
    for (;;) {
        b = std::min(b, f->remote_size);
        uint64_t gap = f->have.first_gap(a, b);
        if (gap >= b)
            return 0;
        bool continues = streaming() && file_ == f && s.get_position() <= gap && gap - s.get_position() <= kSkipAhead;
        if (!continues) {
            int r = start(f, gap);
            if (r == -EAGAIN)
                continue;
            if (r)
                return r;
            if (!streaming()) {
                // The server's file ends before the gap: it is shorter now.
                f->remote_size = gap;
                if (!f->dirty)
                    f->size = gap;
                continue;
            }
        }
        hold_ = sequential ? b + kReadAhead : b;
        if (!std::exchange(measured, true))
            resume.restart_at(s.get_position());
        bool end = false;
        Status st = s.next_get(sink(f), &end, hold_);
        if (s.get_held())
            held_since_ = Clock::now();
        if (end)
            file_ = nullptr;
        if (!st) {
            file_ = nullptr;
            int r = link_.fail(st, EIO);
            if (!resume.again(st, s.get_position()))
                return r;
            continue;
        }
        if (end && s.get_position() < b && f->have.first_gap(a, b) < b) {
            f->remote_size = s.get_position();
            if (!f->dirty)
                f->size = f->remote_size;
        }
    }
}

void Reader::pump()
{
    if (!streaming())
        return;
    Session& s = link_.session();
    bool end = false;
    Status st = s.next_get(sink(file_), &end, hold_);
    if (s.get_held())
        held_since_ = Clock::now();
    if (!st) {
        link_.fail(st, EIO);
        file_ = nullptr;
    } else if (end) {
        file_ = nullptr;
    }
}

void Reader::tick()
{
    if (streaming() && held() && Clock::now() - held_since_ >= std::chrono::milliseconds(kHoldMs))
        stop();
}

} // namespace client::mount
