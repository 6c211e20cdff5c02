// mount_reader: the one open GET stream. A read fills the range it needs
// into the cache file; the stream stays open while reads go on in sequence,
// runs a little ahead of them and then holds, skips ahead over a short gap,
// and starts again elsewhere for a read it cannot serve. A held stream is
// ended well before the server gives up waiting.
#pragma once
#include <cstdint>

#include "client/mount_dircache.h"
#include "client/mount_filecache.h"
#include "client/mount_link.h"

namespace client::mount {

class Reader {
public:
    Reader(Link& link, FileCache& files, DirCache& dirs) : link_(link), files_(files), dirs_(dirs) {}

    bool streaming() const { return file_ && link_.session().in_get(); }
    bool held() const { return link_.session().get_held(); }
    bool streams(const File* f) const { return file_ == f; }
    // Makes the cache hold [a, b) of the server's file: 0 or a negative errno.
    int fetch(File* f, uint64_t a, uint64_t b);
    // Ends the open stream, keeping what it brings on the way.
    void stop();
    // Takes what the line has for the stream, between requests.
    void pump();
    // Ends a stream held for too long.
    void tick();

private:
    Sink sink(File* f);
    int start(File* f, uint64_t offset);

    Link& link_;
    FileCache& files_;
    DirCache& dirs_;
    File* file_ = nullptr;   // whose bytes the open stream brings
    uint64_t hold_ = 0;      // the stream waits once it gets here
    Clock::time_point held_since_{};
};

} // namespace client::mount
