// The mount's requests, the parts that need no server.
//   Paths: a path of the mount to the remote path it names, as one table,
//              none (an unlinked file) included.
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

TEST(MountErrno, EachFailureHasOneErrno)
{
    struct Case {
        Fail fail;
        int want;
        bool line_broke;
    } cases[] = {
        {Fail::None, 0, false},
        {Fail::Failed, -ENOENT, false},   // 'U': what the request says it means
        {Fail::Refused, -EACCES, false},
        {Fail::Usage, -ENAMETOOLONG, false},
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
        EXPECT_EQ(errno_for(st, ENOENT), c.want) << static_cast<int>(c.fail);
        EXPECT_EQ(line_trouble(st), c.line_broke) << static_cast<int>(c.fail);
    }
    Status u;
    u.fail = Fail::Failed;
    EXPECT_EQ(errno_for(u, EEXIST), -EEXIST);
}

} // namespace
