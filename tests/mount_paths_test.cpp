// The mount's requests, the parts that need no server.
//   Paths: a path of the mount to the remote path it names, as one table,
//              none (an unlinked file) included.
//   Lengths: the longest path and name the server takes, at their edges,
//              in the server's bytes and in the local ones.
//   Errno values: every failure of a result to the errno a request returns,
//              as one table, and which failures mean the line broke.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "client/mount_paths.h"

using namespace client;
using namespace client::mount;

namespace {

TEST(MountPaths, APathOfTheMountNamesARemotePath)
{
    struct Case {
        const char* path;
        int result;
        const char* remote;
    } cases[] = {
        {"/", 0, ""},
        {"/c", 0, "C:\\"},               // a drive letter, in the server's capitals
        {"/C/DOC/A.TXT", 0, "C:\\DOC\\A.TXT"},
        {"/c/doc//a.txt/", 0, "C:\\doc\\a.txt"},   // names keep their case; empty parts go
        {"/DATA/X", 0, "DATA\\X"},       // a service alias
        {"/ab/c", 0, "ab\\c"},           // two letters are no drive
        {"/1", 0, "1"},                  // a letter only makes a drive
        {"/C/x\\y", -EINVAL, ""},        // the server's separator cannot be in a name
        {nullptr, -ENOENT, ""},          // a file unlinked while open has no path
        {"", 0, ""},                     // never from the kernel, and no reason to throw
    };
    for (const Case& c : cases) {
        std::string remote;
        EXPECT_EQ(remote_of(c.path, &remote), c.result) << (c.path ? c.path : "(null)");
        if (c.result == 0) {
            EXPECT_EQ(remote, c.remote) << (c.path ? c.path : "(null)");
        }
    }
}

TEST(MountPaths, PathsAndNamesLongerThanTheServerTakesAreRefused)
{
    const std::string dir(100, 'D');
    struct Case {
        std::string wire;        // the remote path in the server's bytes
        std::string local_name;  // its last name here
        int result;
        const char* why;
    } cases[] = {
        {"C:\\" + std::string(254, 'n'), std::string(254, 'n'), 0, "the longest name, at a drive's root"},
        {"C:\\" + std::string(255, 'n'), std::string(255, 'n'), -ENAMETOOLONG, "one more makes the path too long"},
        {"C:\\" + dir + "\\" + std::string(153, 'n'), std::string(153, 'n'), 0, "the longest path below a folder"},
        {"C:\\" + dir + "\\" + std::string(154, 'n'), std::string(154, 'n'), -ENAMETOOLONG, "a path of 258"},
        {std::string(255, 'S'), std::string(255, 'S'), -ENAMETOOLONG, "a top-level name: its path fits, the name not"},
        // Under a code page one byte on the wire may be two here, and the
        // server's disk keeps 255 bytes of UTF-8.
        {"C:\\" + std::string(127, '\x94'), std::string(127 * 2, 'x'), 0, "254 local bytes"},
        {"C:\\" + std::string(128, '\x94'), std::string(128 * 2, 'x'), -ENAMETOOLONG, "256 local bytes"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check_lengths(c.wire, c.local_name), c.result) << c.why;
}

TEST(MountErrno, EachFailureHasOneErrno)
{
    struct Case {
        Fail fail;
        int want;
        bool line_broke;
        Why why = Why::None;
        Op op = Op::None;
    } cases[] = {
        {Fail::None, 0, false},
        {Fail::Failed, -ENOENT, false},   // 'U': what the request says it means
        {Fail::Refused, -EACCES, false},
        {Fail::Refused, -EIO, false, Why::UploadStopped, Op::Put},   // its disk may be full
        {Fail::Usage, -ENAMETOOLONG, false, Why::PathTooLong},
        {Fail::Usage, -EILSEQ, false, Why::CharsetCannotHold},
        {Fail::Usage, -EINVAL, false, Why::BadDate, Op::Touch},
        {Fail::Usage, -EINVAL, false, Why::InvalidPath},
        {Fail::Interrupted, -EINTR, false},
        {Fail::Local, -EIO, false},
        {Fail::Timeout, -EIO, true},
        {Fail::Damaged, -EIO, true},
        {Fail::Closed, -EIO, true},
        {Fail::Protocol, -EIO, true},
    };
    for (const Case& c : cases) {
        Status st;
        st.fail = c.fail;
        st.why = c.why;
        st.op = c.op;
        EXPECT_EQ(errno_for(st, ENOENT), c.want) << static_cast<int>(c.fail) << " " << static_cast<int>(c.why);
        EXPECT_EQ(line_trouble(st), c.line_broke) << static_cast<int>(c.fail);
    }
    Status u;
    u.fail = Fail::Failed;
    EXPECT_EQ(errno_for(u, EEXIST), -EEXIST);
}

} // namespace
