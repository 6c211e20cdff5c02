// drives: redirection list and CD-ROM letters of the mapped drives, from the
// host's mount table.
//
// Divisions: mount table, DOS-side calls.
#include "pc/drives.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include "pc/dosfs.h"

namespace pc {
namespace {

const char kMountInfo[] = "/proc/self/mountinfo";
std::string g_table = kMountInfo;           // mount table in use
std::unique_ptr<DriveAnswers> g_fake;       // answers of a test, or null

// Redirection list as read at index 0: DOS walks the list by index, and the
// walk must see one consistent list even if a mount changes meanwhile.
std::vector<std::pair<std::string, std::string>> g_redir;

// File systems whose files live on another machine.
const char* const kNetworkTypes[] = {
    "nfs", "nfs4", "cifs", "smb3", "smbfs", "smb", "9p", "afs", "ncpfs",
    "ceph", "glusterfs", "lustre", "davfs", "coda",
};
const char* const kNetworkFuse[] = {   // fuse.<name>: user-space clients of remote stores
    "sshfs", "glusterfs", "ceph", "cephfs", "davfs2", "s3fs", "rclone",
    "smbnetfs", "curlftpfs", "gcsfuse", "nfs",
};

bool is_network_type(const std::string& t) {
    for (const char* n : kNetworkTypes)
        if (t == n) return true;
    if (t.rfind("fuse.", 0) == 0) {
        std::string sub = t.substr(5);
        for (const char* n : kNetworkFuse)
            if (sub == n) return true;
    }
    return false;
}

bool is_cdrom_type(const std::string& t) { return t == "iso9660" || t == "udf"; }

// mountinfo writes blanks, tabs, newlines and backslashes in paths as \ooo.
std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 3 < s.size() &&
            s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' &&
            s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// True when dir is the mount point or lies below it.
bool under(const std::string& dir, const std::string& mp) {
    if (mp == "/") return !dir.empty() && dir[0] == '/';
    return dir.compare(0, mp.size(), mp) == 0 && (dir.size() == mp.size() || dir[mp.size()] == '/');
}

std::string canonical(const std::string& dir) {
    char buf[PATH_MAX];
    if (realpath(dir.c_str(), buf)) return buf;
    return dir;
}

} // namespace

// ---- mount table ------------------------------------------------------------

MountAnswer mount_of(const std::string& host_dir) {
    MountAnswer ans;
    std::ifstream in(g_table);
    if (!in || host_dir.empty()) return ans;
    std::string dir = canonical(host_dir);
    size_t best = 0;
    bool found = false;
    std::string line;
    // Fields: id parent major:minor root mount-point options [optional...] - type source super-options
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string id, parent, dev, root, mp, opts, f;
        if (!(ls >> id >> parent >> dev >> root >> mp >> opts)) continue;
        while (ls >> f && f != "-") {}
        if (f != "-") continue;
        std::string type, source;
        if (!(ls >> type)) continue;
        ls >> source;
        mp = unescape(mp);
        if (!under(dir, mp)) continue;
        // The longest mount point holding the directory wins; of equal ones the
        // later, which is mounted over the earlier.
        if (!found || mp.size() >= best) {
            found = true;
            best = mp.size();
            ans.fstype = type;
            ans.source = unescape(source);
        }
    }
    if (!found) return MountAnswer{};
    ans.kind = is_network_type(ans.fstype) ? MountKind::Network
             : is_cdrom_type(ans.fstype)   ? MountKind::CdRom
                                            : MountKind::Local;
    return ans;
}

void drives_set_mount_table(const std::string& path) { g_table = path.empty() ? kMountInfo : path; }

void drives_fake(const DriveAnswers* answers) {
    g_fake = answers ? std::make_unique<DriveAnswers>(*answers) : nullptr;
}

} // namespace pc

// ---- DOS-side calls ---------------------------------------------------------

using pc::MountKind;

namespace {

std::vector<std::pair<std::string, std::string>> read_redirections() {
    if (pc::g_fake) return pc::g_fake->redirections;
    std::vector<std::pair<std::string, std::string>> list;
    for (char c = 'A'; c <= 'Z'; c++) {
        std::string dir = pc::dosfs_drive_dir(c);
        if (dir.empty()) continue;
        pc::MountAnswer m = pc::mount_of(dir);
        if (m.kind == MountKind::Network) list.push_back({std::string(1, c) + ":", m.source});
    }
    return list;
}

std::string read_cdroms() {
    if (pc::g_fake) return pc::g_fake->cdroms;
    std::string letters;
    for (char c = 'A'; c <= 'Z'; c++) {
        std::string dir = pc::dosfs_drive_dir(c);
        if (!dir.empty() && pc::mount_of(dir).kind == MountKind::CdRom) letters += c;
    }
    return letters;
}

void copy127(char* dst, const std::string& s) {
    size_t n = s.size() < 127 ? s.size() : 127;
    memcpy(dst, s.data(), n);
    dst[n] = 0;
}

} // namespace

int dos_get_redirection(unsigned index, char* local, char* network) {
    if (index == 0) pc::g_redir = read_redirections();
    if (index >= pc::g_redir.size()) return 18;
    copy127(local, pc::g_redir[index].first);
    copy127(network, pc::g_redir[index].second);
    return 0;
}

void cdrom_install_check(unsigned* count, unsigned* first) {
    std::string l = read_cdroms();
    *count = unsigned(l.size());
    *first = l.empty() ? 0 : unsigned(l[0] - 'A');
}

unsigned cdrom_drive_letters(uint8_t* units) {
    std::string l = read_cdroms();
    unsigned n = 0;
    for (char c : l)
        if (c >= 'A' && c <= 'Z' && n < 26) units[n++] = uint8_t(c - 'A');
    return n;
}
