// dosfs: the DOS file services, on client-side DOS paths ("C:\DIR\FILE.TXT",
// "/" also separates) mapped onto the host directories of the drive letters.
// A path resolves only inside its drive's directory: ".." stops at the drive
// root, symlinks that lead outside are refused, an unmapped letter or a path
// without a drive fails with ENOENT. Names match without regard to letter
// case; an exact match wins. Failures return -1 (or nonzero for the find and
// date calls, as DOS compilers do) and leave the host's errno.
#pragma once
#include <cstdint>
#include <cstddef>
#include "platform/ftime.h"

// DOS file attributes.
enum {
    FA_RDONLY = 0x01, FA_HIDDEN = 0x02, FA_SYSTEM = 0x04, FA_LABEL = 0x08,
    FA_DIREC = 0x10, FA_ARCH = 0x20,
};

// The find-first / find-next record.
struct ffblk {
    char ff_name[256];      // the entry's name as stored on the host
    uint8_t ff_attrib;      // DOS attribute byte
    uint16_t ff_ftime;      // packed time word
    uint16_t ff_fdate;      // packed date word
    uint32_t ff_fsize;      // length in bytes (clamped to 0xFFFFFFFF)
    void* ff_reserved;      // search state; released by findnext at the end, or dos_findclose
};

// Open modes (the low bits of DOS function 3Dh).
enum { DOS_RDONLY = 0, DOS_WRONLY = 1, DOS_RDWR = 2 };

int dos_open(const char* path, int mode);            // 3Dh: handle, or -1
int dos_creat(const char* path, int attrib);         // 3Ch: creates or cuts to 0; handle or -1
int dos_close(int handle);                           // 3Eh: 0 or -1
int dos_read(int handle, void* buf, unsigned len);   // 3Fh: bytes read, or -1
int dos_write(int handle, const void* buf, unsigned len, unsigned* written); // raw 40h: 0 or errno-ish nonzero
long dos_lseek(int handle, long offset, int whence); // 42h: new position or -1
long dos_filelength(int handle);                     // length or -1
int dos_getftime(int handle, ftime* ft);             // 57h/0: 0 or -1
int dos_setftime(int handle, const ftime* ft);       // 57h/1: 0 or -1 (EINVAL for a date that is not real)
int dos_unlink(const char* path);                    // 41h
int dos_rmdir(const char* path);                     // 3Ah
int dos_mkdir(const char* path);                     // 39h
int dos_rename(const char* from, const char* to);    // 56h: same drive only
int dos_getattr(const char* path, unsigned* attrib); // 43h/0
int dos_setattr(const char* path, unsigned attrib);  // 43h/1
int dos_access(const char* path);                    // exists as a file or directory: 0, else -1
int dos_findfirst(const char* pattern, ffblk* blk, int attrib); // 4Eh: 0 found, -1 none
int dos_findnext(ffblk* blk);                        // 4Fh: 0 found, -1 none (search released)
void dos_findclose(ffblk* blk);                      // releases a search left open
int dos_getdate(const char* path, ftime* ft);         // a file's or directory's date (a drive root's too): 0 or -1
// The drives whose root directory the path's resolution passes through
// (bit n for drive 'A' + n): the drive it names, any drive that shares a
// directory on the walk or has its root there, and the entry itself when it
// is a directory; a symlink at the end counts both as itself and as what it
// leads to. A call on the path can change files only below these roots.
// 0, or -1 with errno when the path does not resolve; *drives then holds the
// roots met before the failure.
int dos_pathdrives(const char* path, uint32_t* drives);

// Details of the calls above that callers may rely on:
// - dos_open refuses a directory (EISDIR) and anything that is not a regular
//   file (EACCES); opening for writing, dos_creat of an existing file and
//   dos_unlink refuse a read-only file (EACCES), also for a privileged user.
// - dos_write returns 0 with *written = the bytes the host took (fewer than
//   len on a full disk, errno then tells why), or the errno value with
//   *written = 0 when nothing was written. A zero-length write does nothing.
// - dos_rename fails with EXDEV across drive letters and EEXIST when the
//   target exists (a change of letter case only is allowed).
// - A symlink that leads out of the drive (or is absolute, or loops) fails
//   every call with EXDEV (ELOOP), also those that would act on the link
//   itself; links that stay inside work as what they lead to, and deleting
//   or renaming one acts on the link.
// - dos_setattr refuses the drive root (EACCES); the hidden, system and
//   archive bits are accepted where the file system cannot store them.
// - dos_findfirst on a pattern without wildcards looks that one entry up;
//   with "*" or "?" in the last component it lists the directory, "." and
//   ".." first for a directory below the drive root (when the mask has
//   FA_DIREC). Entries that are neither files nor directories, and symlinks
//   that are refused or dangle, are not listed. Nothing matching leaves
//   ENOENT; a directory that cannot be read or searched leaves the reason
//   (EACCES, EMFILE, ...), from dos_findnext as well when a read fails.
// - The host files the server keeps from its clients (pc::dosfs_never_serve)
//   are not listed and fail every call with EACCES, under any name or hard
//   link; so does creating one of their names; the directories above them
//   cannot be renamed or given the read-only attribute.
// - A drive whose directory was deleted is opened again by its path at the
//   next call: a directory made there again is served; until then none of
//   the drive's paths exists (ENOENT).

// Current drive (0 = A:): 0Eh select, 19h read. Selecting fails (the drive
// stays) when the letter is not mapped or its directory cannot be entered.
void dos_setdrive(unsigned drive);
unsigned dos_getdrive();

// Critical-error hook (int 24h). The handler gets the error code, AX, BP, SI.
typedef int (*HardErrHandler)(int errval, int ax, int bp, int si);
void harderr(HardErrHandler handler);
HardErrHandler harderr_handler();
