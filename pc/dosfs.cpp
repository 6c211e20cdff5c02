// dosfs: DOS file services over host directories (first cut: neutral stubs).
#include "pc/dosfs.h"
#include <cerrno>

int dos_open(const char*, int) { errno = ENOSYS; return -1; }
int dos_creat(const char*, int) { errno = ENOSYS; return -1; }
int dos_close(int) { errno = EBADF; return -1; }
int dos_read(int, void*, unsigned) { errno = EBADF; return -1; }
int dos_write(int, const void*, unsigned, unsigned* written) { if (written) *written = 0; errno = EBADF; return EBADF; }
long dos_lseek(int, long, int) { errno = EBADF; return -1; }
long dos_filelength(int) { errno = EBADF; return -1; }
int dos_getftime(int, ftime*) { errno = EBADF; return -1; }
int dos_setftime(int, const ftime*) { errno = EBADF; return -1; }
int dos_unlink(const char*) { errno = ENOSYS; return -1; }
int dos_rmdir(const char*) { errno = ENOSYS; return -1; }
int dos_mkdir(const char*) { errno = ENOSYS; return -1; }
int dos_rename(const char*, const char*) { errno = ENOSYS; return -1; }
int dos_getattr(const char*, unsigned*) { errno = ENOSYS; return -1; }
int dos_setattr(const char*, unsigned) { errno = ENOSYS; return -1; }
int dos_access(const char*) { errno = ENOSYS; return -1; }
int dos_findfirst(const char*, ffblk* blk, int) { if (blk) blk->ff_reserved = nullptr; errno = ENOENT; return -1; }
int dos_findnext(ffblk*) { errno = ENOENT; return -1; }
void dos_findclose(ffblk* blk) { if (blk) blk->ff_reserved = nullptr; }

static unsigned cur_drive = 2;
static HardErrHandler hard_handler = nullptr;
void dos_setdrive(unsigned drive) { (void)drive; }
unsigned dos_getdrive() { return cur_drive; }
void harderr(HardErrHandler handler) { hard_handler = handler; }
HardErrHandler harderr_handler() { return hard_handler; }

namespace pc {
bool dosfs_map_drive(char, const std::string&, std::string* error) { if (error) *error = "not yet"; return false; }
void dosfs_unmap_all() {}
std::string dosfs_drive_dir(char) { return ""; }
}
