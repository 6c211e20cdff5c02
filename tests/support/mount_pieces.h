// mount_pieces: the mount's pieces over one session, wired to each other as
// the mount wires them (an open stream stopped before every command, the
// reader letting go of a file the cache drops or resets), for tests that
// drive the pieces without FUSE. Header-only: the programs that include it
// link the client library.
#pragma once
#include <utility>

#include "client/mount_dircache.h"
#include "client/mount_filecache.h"
#include "client/mount_link.h"
#include "client/mount_reader.h"
#include "client/mount_writeback.h"

namespace testing_mount {

struct Pieces {
    // src may call into the pieces (link.ready(), files.unsent_in()): it is
    // called only once they are built.
    Pieces(client::Session& s, client::mount::DirSource src)
        : link(s, true), dirs(600, std::move(src)), reader(link, files, dirs), wb(link, files, dirs, reader, false)
    {
        link.set_before_command([this] { reader.stop(); });
        files.let_go = [this](client::mount::File* f) {
            if (reader.streams(f))
                reader.stop();
        };
    }

    client::mount::Link link;
    client::mount::FileCache files;
    client::mount::DirCache dirs;
    client::mount::Reader reader;
    client::mount::WriteBack wb;
};

} // namespace testing_mount
