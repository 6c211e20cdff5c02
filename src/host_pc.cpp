// host_pc: the host hooks of the server over the stand-in PC's host side.
// Built with main.cpp and linked into the test programs, which start the
// server's modules without main().
#include "src/host.h"

#include <memory>

#include "pc/conio.h"
#include "pc/dosfs.h"
#include "pc/line.h"
#include "pc/machine.h"
#include "pc/nls.h"
#include "pc/notify.h"

namespace {

bool OpenLine(int port, const char* spec, const LineSettings& settings, std::string* error)
{
    pc::LineOptions options;
    options.listen_idle_ns = settings.listen_idle_ms * 1000000;
    options.pty_group = settings.pty_group;
    options.pty_mode = settings.pty_mode;
    std::unique_ptr<pc::Line> line = pc::open_line(spec, error, options);
    if (!line)
        return false;
    pc::attach_line(port, std::move(line));
    return true;
}

std::string LineDescription(int port)
{
    pc::Line* line = pc::com_line(port);
    return line ? line->describe() : std::string();
}

std::vector<std::string> LineFiles(int port)
{
    pc::Line* line = pc::com_line(port);
    return line ? line->host_files() : std::vector<std::string>();
}

} // namespace

const HostHooks Host = {
    [] { return pc::console_mode() == pc::ConsoleMode::Log; },
    pc::console_log_line,
    pc::console_shutdown,
    OpenLine,
    LineDescription,
    LineFiles,
    [](char letter, const char* dir, std::string* error) { return pc::dosfs_map_drive(letter, dir, error); },
    pc::dosfs_unmap_all,
    [](const char* path) { pc::dosfs_never_serve(path); },
    [](const char* name, std::string* error) { return pc::nls_select(name, error); },
    pc::notify_ready,
};
