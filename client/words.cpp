// words: every sentence the client shows for a result, in one place.
//
// Divisions: reply bytes, operations, reasons.
#include "client/words.h"

#include <cstdio>
#include <cstring>

namespace client {

// ---- reply bytes ------------------------------------------------------------

std::string reply_name(int b)
{
    // Tested ahead of the ranges below, so that this byte gets a word of its own and never reaches
    // the quoted or the hex form.
    if (b == ans::Done)
        return "ESC";
    // Printable ASCII is shown as the character in quotes: 0x55 gives 'U'. DEL (0x7F) is kept out
    // and falls through to the hex form. Building a std::string first makes each + a
    // concatenation; a bare literal plus a char would be pointer arithmetic.
    if (b >= 0x20 && b < 0x7F)
        return std::string("'") + static_cast<char>(b) + "'";
    // This must come before the hex form: the mask there would turn -1 into 0xFF, which reads like
    // a byte the server really sent. Zero is not caught here and shows as 0x00.
    if (b < 0)
        return "none";
    // The mask limits the output to two digits, so the text takes five bytes with its terminator
    // and cannot be cut off. A control byte such as 7 gives 0x07.
    char buf[16];
    snprintf(buf, sizeof buf, "0x%02X", b & 0xFF);
    return buf;
}

// ---- operations -------------------------------------------------------------

const char* op_name(Op op)
{
    // There is no default case, so a compiler with switch warnings on can point at an Op that was
    // added without a word here. The words are literals, so callers may keep the pointer.
    switch (op) {
    // The empty word matters to describe(), which tests for it to leave out the space before the
    // path.
    case Op::None: return "";
    case Op::Connect: return "connect";
    case Op::Bye: return "bye";
    case Op::Restart: return "restart";
    case Op::Overwrite: return "overwrite";
    case Op::List: return "ls";
    case Op::Cd: return "cd";
    case Op::Stat: return "stat";
    case Op::Get: return "get";
    case Op::Put: return "put";
    case Op::Sum: return "sum";
    case Op::Rm: return "rm";
    case Op::Mkdir: return "mkdir";
    case Op::Mv: return "mv";
    case Op::Cp: return "cp";
    case Op::Attrib: return "attrib";
    case Op::Touch: return "touch";
    }
    return "";
}

// ---- reasons ----------------------------------------------------------------

namespace {

const char* piece_name(Piece p)
{
    switch (p) {
    case Piece::Command: return "command";
    case Piece::SizeBlock: return "size block";
    case Piece::DataBlock: return "data block";
    case Piece::EofBlock: return "end-of-file block";
    }
    // A value outside the enumerators still gets a noun, so the sentences built around it stay
    // readable.
    return "block";
}

// Closes a recursion: describe() calls why_words(), which comes back here for the reasons that
// wrap another failure. The inner failure brings its own operation and path along. The depth is
// the length of the chain of causes, so a chain must end and not lead back to itself. Without a
// cause the text is empty.
std::string under(const Status& st)
{
    return st.cause ? describe(*st.cause) : std::string();
}

// Gives the reason alone; describe() puts the operation and the paths in front. What number,
// number2 and text mean depends on why: a count, a size, an errno value, a flag, a name or a whole
// sentence. Code that sets a why must therefore fill the fields its case reads, and a change to a
// case here has to be matched where that why is set.
std::string why_words(const Status& st)
{
    using std::to_string;
    // Prepared for every reason, used or not. Cases that take number as a flag, an errno value or
    // a byte read st.number itself instead of this decimal text.
    const std::string n = to_string(st.number), n2 = to_string(st.number2);
    const std::string reply = reply_name(st.reply);
    const std::string piece = piece_name(st.piece);
    // The listings' explanations name the reply byte behind them, when there was one.
    const std::string letter = st.show_reply && st.reply ? " (" + reply + ")" : "";
    switch (st.why) {
    case Why::None: return "";
    case Why::Interrupted: return "interrupted";
    case Why::LineLost: return "the line was lost";
    case Why::NoDataTaken: return "time-out: the line takes no data (flow control held?)";
    case Why::BlockForAnswer: return "the server sent a block instead of answering the " + piece;
    case Why::PieceDamaged: return "damaged line: the " + piece + " arrived damaged " + n + " times";
    case Why::PieceUnanswered: return "time-out: no answer to the " + piece + " after " + n + " tries";
    case Why::StartByteLost: return "cannot send the start byte";
    case Why::DeclineLost: return "cannot decline the listing";
    case Why::DamagedInRow: return "damaged line: " + n + " damaged blocks in a row";
    // number is the block that came and number2 the one expected: 7 and 5 give "body block 7 came
    // where 5 was due".
    case Why::OutOfSequence: return "damaged line: body block " + n + " came where " + n2 + " was due";
    case Why::NoSizeBlock: return "time-out: no size block from the server";
    case Why::NoData: return "time-out: no data from the server";
    case Why::NoChecksumReply: return "time-out: no checksum from the server";
    case Why::NoUploadStart: return "time-out: the server did not start the upload";
    case Why::ReopenFailed: return "the line was lost, and opening it again failed: " + st.text;
    // number is in seconds here, but in milliseconds for ConnectLimit just below.
    case Why::LostUntil: return "the line was lost; it is tried again in " + n + " s";
    case Why::ConnectLimit: {
        char secs[32];
        // Dividing as double keeps the fraction, and %g drops trailing zeros: 2500 shows as 2.5
        // and 3000 as 3.
        snprintf(secs, sizeof secs, "%g", static_cast<double>(st.number) / 1000.0);
        return std::string("time-out: no answer from the server within ") + secs +
               " s (--timeout SECONDS waits longer)";
    }
    case Why::NoServer: return "time-out: no server answers on this line";
    case Why::AmongStray: return "the answer came among stray bytes (the rest of an unfinished download?)";
    case Why::ByeUnanswered: return "time-out: no answer (the server may have ended all the same)";
    case Why::ByeRefused: return "the server refused the command (it may be disabled there) (" + reply + ")";
    case Why::Answered: return "the server answered " + reply;
    case Why::RefusedByServer: return "refused by the server (" + reply + ")";
    // The byte travels in number here, not in reply, so it needs its own call: 85 shows as 'U',
    // where n would say 85.
    case Why::SentForStart: return "the server sent " + reply_name(static_cast<int>(st.number)) + " in place of 'w'";
    case Why::UnreadableSize: return "the server sent a size block that cannot be read";
    case Why::NoSizeAnnounced: return "the server announced no size for the file";
    case Why::NoSizeFirst: return "the stream did not begin with a size block";
    case Why::MoreThanAnnounced: return "the server sent more than the " + n + " bytes it announced";
    // number is what arrived and number2 what was announced; swapped, the sentence would claim the
    // opposite.
    case Why::EndedEarly: return "the file ended after " + n + " of the " + n2 + " bytes the server announced";
    case Why::NotStreamBlocks: return "the server sends blocks that are not part of a stream";
    case Why::BadListing: return st.text;
    case Why::UnreadableChecksum: return "the server sent a checksum that cannot be read";
    case Why::UploadStopped: return "the server stopped the upload: its disk may be full or the file not writable";
    case Why::ChecksumStopped: return "stopped on the server";
    case Why::ChecksumUnread: return "the server could not read the file";
    case Why::ListFailed: return "not found, or not a directory ('U')";
    case Why::StatFailed: return "not found, or not a file ('U')";
    case Why::GetFailed: return "not found, not a file, or cannot be opened ('U')";
    case Why::Exists: return "the file exists (overwrite with -f, continue with -c) ('I')";
    case Why::PositionFailed: return "cannot open or position the remote file ('U')";
    case Why::CreateFailed: return "cannot create the file ('U')";
    case Why::NoChecksumCommand:
        // number is a flag here: nonzero adds the reply letter to the sentence.
        return st.number ? "the server has no CHECKSUM command ('I')" : "the server has no CHECKSUM command";
    case Why::SumFailed: return "not found, not a file, or checking is disabled on the server ('U')";
    case Why::NotRemoved: return "not removed: missing, or a directory that is not empty ('U')";
    case Why::NotMade: return "not made: it exists, or its parent is missing ('U')";
    case Why::MkdirRefused: return "refused by the server (" + reply + "); the name may be its close name, which ends it";
    // A nonzero number is the length of the source and adds the hint about the limit; zero leaves
    // the hint out. The parentheses around the conditional are needed because + binds tighter than
    // ?:.
    case Why::SourceNotTaken:
        // A server built for a real PC kept only kOldRenameFrom characters
        // of the source; one that still does refuses a longer one.
        return "the server did not take the source (" + reply + ")" +
               (st.number ? "; a server that keeps at most " + to_string(kOldRenameFrom) +
                                " characters of a rename source refuses this one of " + n
                          : "");
    case Why::NotRenamed: return "not renamed: the target exists, the source is missing, or another drive ('I')";
    case Why::NotCopied: return "not copied: the target exists, or the source cannot be read ('I')";
    case Why::AttribNotChanged: return "attributes not changed (" + reply + ")";
    case Why::DateNotChanged: return "date not changed: missing, read-only, or a directory (" + reply + ")";
    case Why::InvalidPath: return "not a valid remote path";
    case Why::CharsetCannotHold: return "the name has characters that " + st.text + " cannot hold";
    case Why::PathTooLong: return "path too long for the server (" + n + " of at most " + n2 + " characters)";
    case Why::OffsetTooLarge: return "offset beyond 4 GiB";
    case Why::MkdirWhere: return "a directory is made on a drive or a service (C:\\NAME)";
    case Why::BothPaths: return "both paths must name a file on a drive or a service (C:\\NAME)";
    case Why::NotAnEntry: return "not a file on a drive or a service (C:\\NAME)";
    // The years are the reach of a DOS date, whose 7-bit year counts from 1980: 1980 + 127 = 2107.
    case Why::BadDate: return "'" + st.text + "' is not a date YYYYMMDDhhmmss from 1980 to 2107";
    // The cause is described whole, so with number 4096 and a Restart refused with 'U' the reason
    // reads "cannot start at 4096: restart: refused by the server ('U')".
    case Why::CannotStartAt: return "cannot start at " + n + ": " + under(st);
    case Why::CannotContinueAt: return "cannot continue at " + n + ": " + under(st);
    case Why::CannotOverwrite: return "cannot ask to overwrite: " + under(st);
    // In this case and the next, number holds the longer file's size, so local and remote change
    // places between the two.
    case Why::LocalLonger: return "the local file (" + n + " bytes) is longer than the remote one (" + n2 + " bytes)";
    case Why::RemoteLonger: return "the remote file (" + n + " bytes) is longer than the local one (" + n2 + " bytes)";
    // Words supplied in text win over the general sentence, and stand alone without a prefix.
    case Why::SinkFailed: return st.text.empty() ? "the data could not be stored" : st.text;
    case Why::SourceFailed: return st.text.empty() ? "the local file cannot be read" : st.text;
    case Why::Local: return st.text;
    // number must hold the errno value saved when the call failed, since errno itself may have
    // changed by now. The text from strerror is copied into the result at once, before another
    // call can overwrite it.
    case Why::CannotRead: return "cannot read " + st.text + ": " + strerror(static_cast<int>(st.number));
    case Why::CannotWrite: return "cannot write " + st.text + ": " + strerror(static_cast<int>(st.number));
    case Why::CannotMake: return "cannot make " + st.text + ": " + strerror(static_cast<int>(st.number));
    case Why::NotRegular: return st.text + " is not a regular file";
    case Why::LocalTooLarge: return st.text + " is larger than the 4 GiB the protocol can carry";
    case Why::SystemError: return strerror(static_cast<int>(st.number));
    case Why::StdinNeedsFile: return "standard input goes to a remote file (C:\\NAME)";
    case Why::StdinToDirectory: return "is a directory; standard input needs a file name";
    case Why::NotRemotePath: return "not a remote path";
    case Why::RemoteNeedsEntry: return "the remote path must name a drive or a service (C:\\..., NAME\\...)";
    case Why::NotRemoteEntry: return "not a remote file or directory";
    case Why::NotFound: return "not found";
    case Why::NoMatch: return "no match";
    case Why::AllLeftOut: return "every name it matches was left out";
    case Why::LeftOut:
        return "left out: the name is not " + st.text + " text in the local character set (is --charset right?)";
    case Why::NamesLeftOut: return n + (st.number == 1 ? " name" : " names") + " left out (see above)";
    case Why::NoSuchDrive: return "no such drive " + st.text;
    case Why::NotADirectory: return "not a directory";
    // number counts the failures, while the cause carries just the first: "3 items failed (first:
    // get C:\A.TXT: not found)".
    case Why::ItemsFailed:
        return n + (st.number == 1 ? " item" : " items") + " failed (first: " + under(st) + ")";
    // The std::string in front is required: the literal and the conditional are both plain char
    // pointers, which cannot be added.
    case Why::CopyDiffers:
        return std::string("the copy ") + (st.number ? "still " : "") +
               "differs from the server's file (checksums differ)";
    case Why::ServerCopyDiffers: return "the server's copy still differs from the local file (checksums differ)";
    // From here on letter may follow the sentence. It brings its own leading space and is empty
    // unless show_reply is set and reply is nonzero, so both "no such file" and "no such file
    // ('U')" come out well formed.
    case Why::CommandRefused: return "the server refused the command (it may be disabled there)" + letter;
    case Why::DriveReadOnly: return "drive " + st.text + " is read-only on the server" + letter;
    case Why::NoSuchFolder: return (st.text.empty() ? "no such folder" : "no such folder " + st.text) + letter;
    case Why::NoSuchFile: return "no such file" + letter;
    case Why::AlreadyThere: return "it exists already" + letter;
    case Why::IsDirectoryUseR: return "is a directory (use -r)" + letter;
    case Why::IsDirectory: return "is a directory" + letter;
    case Why::TooLarge: return "too large for the protocol (4 GiB or more)" + letter;
    case Why::NotEmpty: return "directory not empty" + letter;
    case Why::ReadOnlyFolder: return "read-only folder" + letter;
    case Why::ReadOnlyFile: return "read-only file" + letter;
    }
    return "";
}

} // namespace

std::string describe(const Status& st)
{
    // Success ends here, before why is looked at.
    if (st.ok())
        return "";
    std::string why = why_words(st);
    // With neither operation nor path there is nothing to put before a colon. This is the way the
    // text from in_words() comes back unchanged, and an empty text stays empty instead of turning
    // into a lone ": ".
    if (st.op == Op::None && st.path.empty())
        return why;
    std::string head = op_name(st.op);
    // A path without an operation gets no leading space: "C:\A.TXT: not found".
    if (!st.path.empty())
        head += (head.empty() ? "" : " ") + st.path;
    // Operations with two paths name both: "mv C:\A.TXT C:\B.TXT: " and then the reason.
    if (!st.target.empty())
        head += " " + st.target;
    return head + ": " + why;
}

Status in_words(Fail fail, const std::string& text)
{
    Status st;
    st.fail = fail;
    // Local is the reason whose case returns text with nothing added. Operation and path are left
    // unset on purpose of the same result: setting either would make describe() put a head in
    // front.
    st.why = Why::Local;
    st.text = text;
    return st;
}

} // namespace client
