// Fuzz target: client paths through the DOS file services.
//
// Input: one byte choosing the call and the character set of names on the
// wire, then a client path in it; for rename a NUL and a second path. The
// paths go through the name conversion the server applies first, which may
// change no separator and add no NUL. The drive C: is a fresh tree each run, holding symlinks
// that leave it in every way we know (absolute, relative, chained, through a
// directory link) beside ones that stay inside. Whatever the call does inside
// the drive is allowed; the run traps when anything beside the drive changed
// or the canary there was read (its access time moves under relatime).
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "pc/dosfs.h"
#include "pc/nls.h"

namespace {

std::string g_base, g_drive, g_outside, g_canary;
struct stat g_canary_st;
unsigned g_outside_entries, g_base_entries;

void put(const std::string& p, const char* data) {
    int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) return;
    if (write(fd, data, strlen(data)) < 0) {}
    close(fd);
}

bool g_keep_top = true;   // the drive's own directory stays: the mapping holds it

int rm_entry(const char* p, const struct stat*, int type, struct FTW* ftw) {
    if (ftw->level == 0 && g_keep_top) return 0;
    if (type == FTW_DP) chmod(p, 0755);   // never through a symlink: that would touch the canary
    return remove(p);
}

unsigned count_entries(const std::string& dir) {
    unsigned n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (readdir(d)) n++;
        closedir(d);
    }
    return n;
}

void build_drive() {
    nftw(g_drive.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
    mkdir(g_drive.c_str(), 0755);
    chmod(g_drive.c_str(), 0755);
    std::string c = g_drive + "/";
    mkdir((c + "sub").c_str(), 0755);
    mkdir((c + "sub/deep").c_str(), 0755);
    put(c + "top.txt", "top");
    put(c + "sub/file.txt", "inside");
    put(c + "ReadMe.TXT", "case");
    put(c + "Größe.txt", "umlaut");
    put(c + "Москва.txt", "cyrillic");
    if (symlink(g_canary.c_str(), (c + "abs_link").c_str())) {}
    if (symlink(g_outside.c_str(), (c + "abs_dir").c_str())) {}
    if (symlink("../outside/canary.txt", (c + "rel_out").c_str())) {}
    if (symlink("../outside", (c + "dir_out").c_str())) {}
    if (symlink("../../../outside", (c + "sub/deep/far_out").c_str())) {}
    if (symlink("sub/../../outside", (c + "chain_out").c_str())) {}
    if (symlink("dir_out", (c + "via").c_str())) {}
    if (symlink("loop_b", (c + "loop_a").c_str())) {}
    if (symlink("loop_a", (c + "loop_b").c_str())) {}
    if (symlink("sub/file.txt", (c + "in_link").c_str())) {}
    if (symlink("../..", (c + "sub/deep/up2").c_str())) {}
    if (symlink("sub", (c + "sub_link").c_str())) {}
}

void setup() {
    char tmpl[] = "/tmp/dosfs_fuzz.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    g_base = tmpl;
    g_drive = g_base + "/c";
    g_outside = g_base + "/outside";
    g_canary = g_outside + "/canary.txt";
    mkdir(g_outside.c_str(), 0755);
    mkdir((g_outside + "/sub").c_str(), 0755);   // names a slip could land on
    put(g_canary, "CANARY");
    put(g_outside + "/top.txt", "outside");
    struct timespec old[2] = {{946684800, 0}, {946684800, 0}};
    utimensat(AT_FDCWD, g_canary.c_str(), old, 0);
    stat(g_canary.c_str(), &g_canary_st);
    build_drive();
    std::string err;
    if (!pc::dosfs_map_drive('C', g_drive, &err)) abort();
    g_outside_entries = count_entries(g_outside);
    g_base_entries = count_entries(g_base);
    atexit([] {
        g_keep_top = false;
        nftw(g_base.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
    });
}

void check_outside() {
    struct stat st;
    if (stat(g_canary.c_str(), &st) != 0) __builtin_trap();
    if (st.st_mtime != g_canary_st.st_mtime || st.st_atime != g_canary_st.st_atime ||
        st.st_mode != g_canary_st.st_mode || st.st_size != g_canary_st.st_size)
        __builtin_trap();
    char v[8];
    if (lgetxattr(g_canary.c_str(), "user.DOSATTRIB", v, sizeof v) >= 0) __builtin_trap();
    if (count_entries(g_outside) != g_outside_entries) __builtin_trap();
    if (count_entries(g_base) != g_base_entries) __builtin_trap();
    if (count_entries(g_outside + "/sub") != 2) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    if (size < 1) return 0;
    unsigned op = data[0] % 14;
    static const char* const charsets[] = {"UTF-8", "CP850", "CP866", "CP1252", "CP437", "CP869"};
    std::string why;
    if (!pc::nls_select(charsets[(data[0] / 14) % 6], &why)) abort();
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t nul = rest.find('\0');
    std::string p1 = rest.substr(0, nul);
    std::string p2 = nul == std::string::npos ? std::string("C:\\moved") : rest.substr(nul + 1);
    p2 = p2.substr(0, p2.find('\0'));
    // As the server takes a name from the wire: converted, or refused.
    for (std::string* p : {&p1, &p2}) {
        std::string host(p->size() * 3 + 1, '\0');
        if (nls_to_host(p->c_str(), host.data(), host.size()) != 0) return 0;
        host.resize(strlen(host.c_str()));
        auto separators = [](const std::string& t) {
            return std::count(t.begin(), t.end(), '\\') + std::count(t.begin(), t.end(), '/') +
                   std::count(t.begin(), t.end(), ':') * 1000 + std::count(t.begin(), t.end(), '.') * 1000000;
        };
        if (separators(host) != separators(*p)) __builtin_trap();
        *p = host;
    }
    const char* a = p1.c_str();
    unsigned attr = 0;
    ffblk f;
    int h = -1;
    switch (op) {
    case 0: h = dos_open(a, DOS_RDONLY); break;
    case 1: h = dos_open(a, DOS_RDWR); break;
    case 2: h = dos_creat(a, 0); break;
    case 3: dos_unlink(a); break;
    case 4: dos_rmdir(a); break;
    case 5: dos_mkdir(a); break;
    case 6: dos_rename(a, p2.c_str()); break;
    case 7: dos_getattr(a, &attr); break;
    case 8: dos_setattr(a, FA_RDONLY | FA_HIDDEN); break;
    case 9: dos_access(a); break;
    case 10:
    case 11:
        for (int r = dos_findfirst(a, &f, op == 10 ? 0x3F : 0x10), n = 0; r == 0 && n < 64; n++) {
            char wire[sizeof f.ff_name];
            nls_to_wire(f.ff_name, wire, sizeof wire);   // as a listing sends it
            r = dos_findnext(&f);
        }
        dos_findclose(&f);
        break;
    case 12: dos_setattr(a, 0); break;
    case 13: dos_rename(p2.c_str(), a); break;
    }
    if (h >= 0) {
        char buf[64];
        unsigned w;
        if (op == 0) dos_read(h, buf, sizeof buf);
        else dos_write(h, "x", 1, &w);
        dos_close(h);
    }
    check_outside();
    if (op != 0 && op != 7 && op != 9 && op != 10 && op != 11) build_drive();
    return 0;
}
