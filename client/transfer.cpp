// transfer: listings looked into, masks, and transfers that survive a
// broken line.
//
// Divisions: entries and masks, a broken line, resumable transfers.
#include "client/transfer.h"

#include <algorithm>

#include "client/printable.h"

namespace client {

// ---- entries and masks ------------------------------------------------------

Status find_entry(Session& s, const std::string& path, Entry* entry)
{
    // The entry is found by listing the parent directory and looking for the last part of the path
    // in it. *entry is written only on success.
    Status st;
    st.op = Op::Stat;
    st.path = path;
    auto n = normalize_remote(path);
    // An empty normalized path is the root, which has no parent whose listing could show it.
    if (!n || n->empty()) {
        st.fail = Fail::Local;
        st.why = Why::NotRemoteEntry;
        return st;
    }
    std::vector<Entry> entries;
    Status ls = s.list(remote_parent(*n), &entries);
    if (!ls.ok())
        return ls;
    const Entry* found = entry_named(entries, remote_basename(*n));
    if (!found) {
        st.fail = Fail::Failed;
        st.why = Why::NotFound;
        st.path = *n;
        return st;
    }
    *entry = *found;
    return {};
}

// Builds the report for a name that has no form in the local character set. The path shows its
// bytes in printable form, and text names the character set used on the wire.
Status left_out_name(Op op, const std::string& dir, const Entry& e, const Session& s)
{
    Status st;
    st.fail = Fail::Local;
    st.op = op;
    st.path = remote_join(dir, printable_bytes(e.name));
    st.why = Why::LeftOut;
    st.text = s.charset_name();
    return st;
}

Status expand_mask(Session& s, Op op, const std::string& path, bool dirs, std::vector<std::string>* paths,
                   const std::function<void(const Status&)>& left_out, unsigned* left_out_count)
{
    std::string base = remote_basename(path);
    // A plain name passes through without asking the server, so it may turn out not to exist.
    if (!is_mask(base)) {
        paths->push_back(path);
        return {};
    }
    std::string dir = remote_parent(path);
    std::vector<Entry> entries;
    Status st = s.list(dir, &entries);
    if (!st.ok())
        return st;
    // The caller may collect several masks in one list. Only what is added from here on counts as
    // a match and is sorted; earlier paths keep their places.
    size_t before = paths->size();
    unsigned skipped = 0;
    for (const Entry& e : entries) {
        if (e.name == "." || e.name == ".." || (e.attributes & attr::Label) || (e.directory && !dirs))
            continue;
        if (!mask_match(base, e.name))
            continue;
        if (e.unconverted) {
            if (left_out)
                left_out(left_out_name(op, dir, e, s));
            ++skipped;
            continue;
        }
        paths->push_back(remote_join(dir, e.name));
    }
    // Added to the caller's count, not stored over it, so that it can run across several masks.
    if (left_out_count)
        *left_out_count += skipped;
    if (paths->size() == before) {
        Status none;
        none.fail = Fail::Local;
        none.op = op;
        none.path = path;
        // Tells a mask that matched nothing from one whose matches were all left out.
        none.why = skipped ? Why::AllLeftOut : Why::NoMatch;
        return none;
    }
    std::sort(paths->begin() + static_cast<long>(before), paths->end());
    return {};
}

// ---- a broken line ----------------------------------------------------------

bool line_broke(const Status& st)
{
    // Has no default, so that a compiler can warn when a new Fail value is not sorted into either
    // group.
    switch (st.fail) {
    case Fail::Timeout:
    case Fail::Damaged:
    case Fail::Closed:
    case Fail::Protocol:
        return true;
    case Fail::None:
    case Fail::Failed:
    case Fail::Refused:
    case Fail::Local:
    case Fail::Interrupted:
    case Fail::Usage:
        break;
    }
    return false;
}

bool resumable(const Status& st)
{
    // Narrower than line_broke: after Closed or Protocol the transfer is not repeated over the
    // same session.
    return st.fail == Fail::Timeout || st.fail == Fail::Damaged;
}

// ---- resumable transfers ----------------------------------------------------

bool Resume::again(const Status& st, uint64_t at)
{
    // Each new attempt needs progress beyond the last one. From 0, a time-out at 4096 may go on,
    // but a second failure still at 4096 ends it. spend() comes last, so it is reached only when
    // the other conditions hold.
    if (!resumable(st) || at <= last_ || !spend())
        return false;
    last_ = at;
    return true;
}

Status get_resuming(Session& s, const std::string& path, uint64_t offset, const Sink& sink, SizeInfo* info,
                    const Progress& progress)
{
    uint64_t at = offset;
    Sink counted = [&](const uint8_t* d, size_t n, std::string* err) {
        if (!sink(d, n, err))
            return false;
        // Counted only after the sink has taken the bytes, so a repeat starts exactly behind them:
        // from 1000, with 500 taken before a time-out, the next get asks for 1500.
        at += n;
        return true;
    };
    Status st = s.get(path, offset, counted, info, progress);
    Resume resume(offset);
    while (resume.again(st, at))
        st = s.get(path, at, counted, info, progress);
    return st;
}

Status put_resuming(Session& s, const std::string& path, uint64_t offset, bool overwrite, uint64_t size,
                    const std::string& date, const Source& source, const PutHooks& hooks, const Progress& progress,
                    uint64_t* kept_below)
{
    Status st = s.put(path, offset, overwrite, size, date, source, progress);
    Resume resume(offset);
    uint64_t kept = offset;
    for (;;) {
        // Applies to an offset the caller gave as well as to one reached by resuming. With offset
        // 0 a 'U' is final, so this cannot go round for ever.
        if (offset > 0 && st.fail == Fail::Failed) {
            // The server will not continue its copy there: the whole file.
            if (!resume.spend() || (hooks.whole && !hooks.whole()) || !hooks.seek(0))
                break;
            offset = kept = 0;
            // Progress is measured from 0 again; otherwise a break below the old offset would
            // count as none.
            resume.restart_at(0);
            st = s.put(path, 0, true, size, date, source, progress);
            continue;
        }
        // The server keeps what it stored: go on from its size.
        if (!resumable(st) || (hooks.before && !hooks.before()))
            break;
        SizeInfo info;
        // A negative size must be caught before the cast makes it huge. A remote file longer than
        // the source cannot be continued from it.
        if (!s.get_size(path, &info).ok() || info.size < 0 || static_cast<uint64_t>(info.size) > size)
            break;
        uint64_t at = static_cast<uint64_t>(info.size);
        if (!resume.again(st, at) || !hooks.seek(at))
            break;
        // With 6144 of 10000 bytes stored, the source has been moved to 6144 and the upload goes
        // on there, without overwrite, which would replace the stored part.
        offset = at;
        st = s.put(path, offset, false, size, date, source, progress);
    }
    // Below this offset the remote bytes were there before the call and were not sent by it. It
    // stays at the caller's offset through resumes, drops to 0 once the whole file is sent, and is
    // reported after failures too.
    if (kept_below)
        *kept_below = kept;
    return st;
}

} // namespace client
