// mount_writeback: changes made here reach the server when a file is
// flushed or closed. Bytes only added at the end continue the server's copy
// (after a check that it is still the copy the cache was taken from: size,
// date and checksum); anything else replaces it whole. A file that could
// not be sent waits in its cache file and is tried again, each time later.
#pragma once
#include <string>

#include "client/mount_dircache.h"
#include "client/mount_filecache.h"
#include "client/mount_link.h"
#include "client/mount_reader.h"

namespace client::mount {

class WriteBack {
public:
    WriteBack(Link& link, FileCache& files, DirCache& dirs, Reader& reader, bool read_only)
        : link_(link), files_(files), dirs_(dirs), reader_(reader), read_only_(read_only)
    {
    }

    // Sends a file changed here: 0 or a negative errno.
    int upload(File* f);
    // Before the first change here to a copy of the server's file: the
    // checksum of the server's bytes, against which an append is checked.
    int note_server_copy(File* f);
    // Whether the bytes of the server's copy that the cache holds are what
    // the server has now.
    int held_bytes_match(File* f, bool* same);
    int set_attributes(const std::string& remote, const Entry& e, unsigned attributes);
    // Sends one file whose upload failed and whose wait is over.
    void retry();
    // Sends what is still waiting and clears the cache directory; the
    // number of files that could not be sent, kept in its unsent/.
    int finish();

private:
    int server_unchanged(File* f, bool* same);

    Link& link_;
    FileCache& files_;
    DirCache& dirs_;
    Reader& reader_;
    bool read_only_;
};

} // namespace client::mount
