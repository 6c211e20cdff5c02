// dosfs: the cost of the DOS file services on a host directory. Reports;
// asserts nothing.
//   dosfs_bench [--smoke] [ENTRIES]
// Figures: a directory listing through findfirst/findnext (entries per
// second, mask 0x3F as the sender asks), a name looked up exactly and one
// only in another letter case (the second reads the whole directory), and
// dos_write in transfer-buffer pieces (MB/s, into the page cache).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pc/dosfs.h"

namespace {

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int rm_entry(const char* p, const struct stat*, int, struct FTW*) { return remove(p); }

}  // namespace

int main(int argc, char** argv) {
    unsigned entries = 10000;
    size_t write_mb = 64;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--smoke")) {
            entries = 500;
            write_mb = 2;
        } else {
            entries = unsigned(strtoul(argv[i], nullptr, 10));
        }
    }
    char tmpl[] = "/tmp/dosfs_bench.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string base = tmpl;
    std::string dir = base + "/big";
    mkdir(dir.c_str(), 0755);
    for (unsigned i = 0; i < entries; i++) {
        std::string p = dir + "/File_" + std::to_string(i) + ".dat";
        int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd >= 0) close(fd);
    }
    std::string err;
    if (!pc::dosfs_map_drive('C', base, &err)) {
        fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }

    // Listing.
    unsigned listed = 0;
    double t0 = now();
    ffblk f;
    for (int r = dos_findfirst("C:\\big\\*.*", &f, 0x3F); r == 0; r = dos_findnext(&f)) listed++;
    double t_list = now() - t0;

    // Lookups: the exact name, then the same name in capitals.
    const int rounds = 200;
    t0 = now();
    for (int i = 0; i < rounds; i++) dos_access(("C:\\big\\File_" + std::to_string(i) + ".dat").c_str());
    double t_exact = (now() - t0) / rounds;
    t0 = now();
    for (int i = 0; i < rounds; i++) dos_access(("C:\\BIG\\FILE_" + std::to_string(i) + ".DAT").c_str());
    double t_folded = (now() - t0) / rounds;

    // Writes in pieces of the largest transfer buffer.
    std::vector<char> buf(31744, 'x');
    int h = dos_creat("C:\\out.bin", 0);
    size_t total = write_mb << 20, done = 0;
    t0 = now();
    while (h >= 0 && done < total) {
        unsigned w = 0;
        if (dos_write(h, buf.data(), unsigned(buf.size()), &w) != 0 || w == 0) break;
        done += w;
    }
    double t_write = now() - t0;
    if (h >= 0) dos_close(h);

    pc::dosfs_unmap_all();
    nftw(base.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);

    printf("dosfs listing of %u entries: %.0f entries/s\n", listed, listed / t_list);
    printf("dosfs lookup in %u entries, exact / other case: %.1f us / %.1f us\n", entries,
           t_exact * 1e6, t_folded * 1e6);
    printf("dosfs write %zu MiB in 31744-byte pieces: %.0f MB/s\n", done >> 20, done / t_write / 1e6);
    return 0;
}
