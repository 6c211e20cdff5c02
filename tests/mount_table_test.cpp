// The mount's place in the mount table, from mountinfo text.
//   Found: the id of the comdrive mount at a point, its path escaped as the
//          kernel writes it; the last of several mounts there.
//   Not found: another file system at the point, or comdrive elsewhere.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "client/mount.h"

namespace {

const char* kTable =
    "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
    "40 22 0:35 / /mnt/a rw,nosuid,nodev - fuse.comdrive comdrive:/dev/ttyS0 rw,user_id=0\n"
    "41 22 0:36 / /mnt/with\\040space rw - fuse.comdrive comdrive:pty rw\n"
    "42 22 0:37 / /mnt/tmp rw shared:5 - tmpfs tmpfs rw\n"
    "43 22 0:38 / /mnt/a rw - fuse.comdrive comdrive:/dev/ttyS1 rw\n"
    "44 22 0:39 / /mnt/back\\134slash rw - fuse.comdrive comdrive:x rw\n";

TEST(MountTable, TheIdOfTheComdriveMountAtAPoint)
{
    struct Case {
        const char* mountpoint;
        const char* id;
    } cases[] = {
        {"/mnt/a", "43"},                 // mounted over an older one: the newer
        {"/mnt/with space", "41"},        // the kernel writes a space as \040
        {"/mnt/back\\slash", "44"},
        {"/mnt/tmp", ""},                 // another file system
        {"/mnt", ""},
        {"/mnt/with\\040space", ""},      // the escaped text is not the path
    };
    for (const Case& c : cases) {
        std::istringstream in(kTable);
        EXPECT_EQ(client::mount_id(in, c.mountpoint), c.id) << c.mountpoint;
    }
}

} // namespace
