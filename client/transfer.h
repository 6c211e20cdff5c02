// transfer: what the command line and the mount both build on the session's
// single calls: an entry looked up in its parent's listing, a mask expanded,
// the rule for whether a failure means the line broke, and downloads and
// uploads that go on after a broken line under one policy.
//
// Divisions: entries and masks, a broken line, resumable transfers.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/session.h"

namespace client {

// ---- entries and masks ------------------------------------------------------

// The entry a path names, from its parent's listing: the exact name, else
// one that differs only in letter case. Fails as the listing failed, or
// with Fail::Failed, Why::NotFound when the parent has no such name.
Status find_entry(Session& s, const std::string& path, Entry* entry);

// Why a listed name is left out: it is not text of the local character set.
Status left_out_name(Op op, const std::string& dir, const Entry& e, const Session& s);

// A remote path whose last name may be a mask: the path itself when it is
// none, else the paths of every entry of its directory that matches, in
// order (files, and directories too when dirs; never "." or the volume
// label). A name that is not text of the local character set is left out:
// left_out hears why, and it is counted in *left_out_count. A mask that
// matches nothing fails with Why::NoMatch (Why::AllLeftOut when every match
// was left out).
Status expand_mask(Session& s, Op op, const std::string& normalized, bool dirs, std::vector<std::string>* paths,
                   const std::function<void(const Status&)>& left_out = {}, unsigned* left_out_count = nullptr);

// ---- a broken line ----------------------------------------------------------

// The line broke when an exchange was cut off or garbled on its way:
// Fail::Timeout, Damaged, Closed and Protocol (the server's side is in a
// state we do not know, so the next command connects again first). The
// server saying no (Failed, Refused), a bad argument (Usage), a local file
// (Local) and the user's stop (Interrupted) are not a broken line.
bool line_broke(const Status& st);

// Of a broken line, what a transfer goes on after: Timeout and Damaged,
// where the line is still there. A line that went away (Closed) or a server
// that broke the protocol would fail the same way again.
bool resumable(const Status& st);

// ---- resumable transfers ----------------------------------------------------

// The one policy for going on after a broken line. A transfer continues
// from where it got, at most kTries times, and only while each try gets
// further than the one before; it has no clock of its own (each try runs
// under the session's time limits). Before a continuation the line is
// brought back to the server's command loop: the session does that by
// itself on its next command after a broken line, and the mount, which
// keeps its own state of the line, connects again through its Link first.
class Resume {
public:
    static constexpr int kTries = 5;

    explicit Resume(uint64_t at) : last_(at) {}
    // Whether to go on after st, the transfer now standing at `at`.
    bool again(const Status& st, uint64_t at);
    // A try that is not a continuation (the whole file once more) counts too.
    bool spend()
    {
        if (tries_ >= kTries)
            return false;
        ++tries_;
        return true;
    }
    void restart_at(uint64_t at) { last_ = at; }

private:
    int tries_ = 0;
    uint64_t last_;   // where the last try started
};

// GET of path from offset into sink, continued after a broken line under
// the policy. The sink sees every byte once, in order.
Status get_resuming(Session& s, const std::string& path, uint64_t offset, const Sink& sink, SizeInfo* info,
                    const Progress& progress = {});

// What an upload asks of its caller besides the bytes.
struct PutHooks {
    // Puts the source at a byte of the local file; false ends the upload.
    std::function<bool(uint64_t offset)> seek;
    // Before each continuation after a broken line; false ends the upload.
    std::function<bool()> before;
    // The server refused to continue its copy ('U' after RESTART: it is not
    // what we took it for): true sends the whole file instead (the default),
    // false ends the upload with that failure.
    std::function<bool()> whole;
};

// SEND of size bytes from source (standing at offset) to path, continued
// after a broken line from the size the server shows (GETSIZE) under the
// policy. *kept_below (when given): the server keeps its own bytes below
// this offset; 0 when it took the whole file.
Status put_resuming(Session& s, const std::string& path, uint64_t offset, bool overwrite, uint64_t size,
                    const std::string& date, const Source& source, const PutHooks& hooks,
                    const Progress& progress = {}, uint64_t* kept_below = nullptr);

} // namespace client
